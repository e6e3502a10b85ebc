#include "sfu/rtc_media.h"

#include "rtc/stun_servers.h"
#include "sfu/offer.h"
#include "sfu/rtc_upstream.h"

namespace nimbrel::sfu {

namespace {

// The hub's handle on one camera. The upstream itself is shared with its
// packet task, which may outlive this handle by the end of one packet.
class RtcUpstreamMedia final : public UpstreamMedia {
 public:
  explicit RtcUpstreamMedia(std::shared_ptr<RtcUpstream> up) : up_(std::move(up)) {}
  ~RtcUpstreamMedia() override { up_->close(); }

  boost::asio::awaitable<Result<std::string>> offer() override {
    co_return co_await offerWithCandidates(up_->pc());
  }
  Result<> acceptAnswer(const std::string& sdp) override { return up_->pc()->setRemoteAnswer(sdp); }
  bool live() override { return up_->hubTrack() != nullptr; }
  Result<std::unique_ptr<DownstreamMedia>> subscribe() override { return up_->subscribe(); }
  void close() override { up_->close(); }
  Result<CodecInfo> codec() override { return up_->codec(); }
  TapHandle addTap(TapListener listener) override { return up_->addTap(std::move(listener)); }
  void requestKeyframe() override { up_->requestKeyframe(); }

 private:
  std::shared_ptr<RtcUpstream> up_;
};

}  // namespace

MediaFactory rtcMediaFactory(rtc::Settings settings) {
  // The first phone should not find the STUN names still unresolved.
  rtc::StunServers::get().prefetch(settings.stunUrls);
  return [settings](const std::string&,
                    UpstreamEvents events) -> Result<std::unique_ptr<UpstreamMedia>> {
    auto up = newUpstream(settings, std::move(events));
    if (!up) return std::move(up).error();
    return std::unique_ptr<UpstreamMedia>(std::make_unique<RtcUpstreamMedia>(std::move(*up)));
  };
}

}  // namespace nimbrel::sfu
