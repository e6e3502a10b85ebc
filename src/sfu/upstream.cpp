/*
 * Wraps a camera's optional media side behind a closed flag. Each method copies the media pointer
 * under mu_ and calls it after releasing the lock, so no media call runs under the lock. After
 * close, subscribe, codec, addTap and requestKeyframe behave as if there were no media, while
 * offer and acceptAnswer still reach it.
 */
#include "sfu/upstream.h"

namespace nimbrel::sfu {

namespace {
constexpr const char* kNoVideo = "la cámara todavía no tiene video";
}

Upstream::Upstream(std::string clientID, std::shared_ptr<UpstreamMedia> media)
    : id(std::move(clientID)), media_(std::move(media)) {}

Upstream::~Upstream() {
  close();
}

bool Upstream::live() {
  std::lock_guard lock(mu_);
  return !closed_ && media_ && media_->live();
}

boost::asio::awaitable<Result<std::string>> Upstream::offer() {
  std::shared_ptr<UpstreamMedia> media;
  {
    std::lock_guard lock(mu_);
    media = media_;
  }
  if (!media) co_return Error("esta cámara no tiene conexión de video", "no-media");
  co_return co_await media->offer();
}

Result<> Upstream::acceptAnswer(const std::string& sdp) {
  std::shared_ptr<UpstreamMedia> media;
  {
    std::lock_guard lock(mu_);
    media = media_;
  }
  if (!media) return ok();  // nothing was offered, so there is nothing to apply
  return media->acceptAnswer(sdp);
}

Result<std::unique_ptr<DownstreamMedia>> Upstream::subscribe() {
  std::shared_ptr<UpstreamMedia> media;
  {
    std::lock_guard lock(mu_);
    if (!closed_) media = media_;
  }
  // live is checked first, so the layer's own subscribe is only reached with video flowing; null
  // or closed media gives the same no-video error.
  if (!media || !media->live()) return Error(kNoVideo, "no-video");
  return media->subscribe();
}

Result<CodecInfo> Upstream::codec() {
  std::shared_ptr<UpstreamMedia> media;
  {
    std::lock_guard lock(mu_);
    if (!closed_) media = media_;
  }
  if (!media) return Error(kNoVideo, "no-video");
  return media->codec();
}

TapHandle Upstream::addTap(TapListener listener) {
  std::shared_ptr<UpstreamMedia> media;
  {
    std::lock_guard lock(mu_);
    if (!closed_) media = media_;
  }
  if (media) return media->addTap(std::move(listener));
  // Without media the tap ends at once: its done signal is already raised and its removal does
  // nothing.
  auto done = makeSignal();
  done->raise();
  return TapHandle{[] {}, done};
}

void Upstream::requestKeyframe() {
  std::shared_ptr<UpstreamMedia> media;
  {
    std::lock_guard lock(mu_);
    if (!closed_) media = media_;
  }
  if (media) media->requestKeyframe();
}

void Upstream::close() {
  std::shared_ptr<UpstreamMedia> media;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Only the first close reaches the media, and it does so outside the lock.
    media = media_;
  }
  if (media) media->close();
}

bool Upstream::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace nimbrel::sfu
