// Keeps one quick tunnel up: QUIC first, then HTTP/2, growing pauses after
// failures, an immediate reconnection after a drop.
#include "base/log.h"
#include "tunnel/tunnel.h"

namespace nimbrel::tunnel {
namespace {

constexpr Duration kFirstPause = std::chrono::seconds(2);
// The pause doubles while below this: 2, 4, 8, 16, 32, 64, 64, … seconds.
constexpr Duration kPauseCeiling = std::chrono::seconds(60);

}  // namespace

Manager::Manager(ManagerConfig config) : cfg_(std::move(config)) {}

Manager::~Manager() {
  stop();
  wait();
}

void Manager::start() {
  std::lock_guard lock(threadMu_);
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { loop(); });
}

void Manager::wait() {
  std::lock_guard lock(threadMu_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Manager::stop() {
  if (once_.claim()) quit_.raise();
  std::lock_guard lock(mu_);
  if (attempt_) attempt_->raise();
  if (wake_) wake_->raise();
  if (cur_) cur_->stop();
}

bool Manager::stopped() const {
  return quit_.raised();
}

bool Manager::sleep(Duration d) {
  Duration wait = cfg_.adjustPause ? cfg_.adjustPause(d) : d;
  return !quit_.waitFor(wait);
}

void Manager::report(const std::string& url, const std::string& note) {
  if (!url.empty()) {
    logf("túnel listo: %s", url.c_str());
  } else {
    logf("túnel: %s", note.c_str());
  }
  if (cfg_.onChange) cfg_.onChange(url, note);
}

Result<TunnelPtr> Manager::connect() {
  auto attempt = [&](const std::vector<std::string>& extra, Duration limit) {
    QuickOptions options{cfg_.domain, makeSignal()};
    {
      std::lock_guard lock(mu_);
      attempt_ = options.cancel;
    }
    // stop() raises quit before it looks at attempt_, so one of the two sees
    // the other.
    if (stopped()) options.cancel->raise();
    Result<TunnelPtr> r = startQuick(cfg_.exe, cfg_.target, extra, limit, options);
    std::lock_guard lock(mu_);
    attempt_.reset();
    return r;
  };
  Result<TunnelPtr> quic = attempt({}, cfg_.quicWait);
  if (quic || quic.error().is("stopped")) return quic;
  Result<TunnelPtr> http2 = attempt({"--protocol", "http2"}, cfg_.http2Wait);
  if (http2 || http2.error().is("stopped")) return http2;
  return Error("QUIC: " + quic.error().message() + "; HTTP/2: " + http2.error().message());
}

void Manager::loop() {
  Duration pause = kFirstPause;
  while (!stopped()) {
    report("", kNoteConnecting);
    Result<TunnelPtr> t = connect();
    if (!t) {
      // A start given up because of stop() is not a failure worth a note.
      if (t.error().is("stopped")) return;
      report("", std::string(kNoteUnavailable) + t.error().message() + kNoteRetrying);
      if (!sleep(pause)) return;
      if (pause < kPauseCeiling) pause *= 2;
      continue;
    }
    TunnelPtr tunnel = *t;
    auto wake = makeSignal();
    {
      std::lock_guard lock(mu_);
      cur_ = tunnel;
      wake_ = wake;
    }
    report(tunnel->url(), "");
    tunnel->done()->onRaise([wake] { wake->raise(); });
    if (!stopped()) wake->wait();
    {
      std::lock_guard lock(mu_);
      wake_.reset();
    }
    if (stopped()) {
      tunnel->stop();
      return;
    }
    report("", kNoteDropped);
    tunnel->stop();
    pause = kFirstPause;
  }
}

}  // namespace nimbrel::tunnel
