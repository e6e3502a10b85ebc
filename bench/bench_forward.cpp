// The forwarding path of one camera: SRTP unprotect of the received packet,
// the receiving interceptors, then the fan-out track writing to 3 or 10
// subscribers, each rewriting SSRC, payload type and transport-wide
// sequence number, running its sending interceptors (NACK responder copy,
// sender reports) and protecting with its own SRTP session. Reports
// forwarded packets per second on one core and heap allocations per
// forwarded packet (every malloc is counted). Every case runs
// once with libsrtp2 (the reference) and once with our OpenSSL transform
// (SrtpTransform) doing all of the SRTP work.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "forwarding_fixture.h"
#include "reference/libsrtp_session.h"
#include "rtc/default_interceptors.h"
#include "rtc/rtp.h"
#include "rtc/srtp.h"
#include "rtc/srtp_transform.h"
#include "rtc/track.h"

namespace nimbrel::rtc {
namespace {

constexpr uint8_t kTwccId = 3;

struct NullRtcp : RtcpSink, RtpResendSink {
  void sendRtcp(std::span<const uint8_t>) override {}
  void resendRtp(std::span<const uint8_t>) override {}
};

StreamInfo streamInfo(uint32_t ssrc) {
  StreamInfo s;
  s.ssrc = ssrc;
  s.rtxSsrc = ssrc + 1;
  s.payloadType = 96;
  s.rtxPayloadType = 97;
  s.feedback = {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};
  s.transportCcExtensionId = kTwccId;
  return s;
}

// What one subscriber's connection does with a packet of the hub track.
template <class Srtp>
class Subscriber : public TrackSink {
 public:
  Subscriber(SrtpProfile p, uint32_t ssrc) : info_(streamInfo(ssrc)) {
    InterceptorEnv env{&null_, &null_, ssrc};
    chain_ = defaultInterceptors().build(env);
    chain_->bindLocalStream(info_, Clock::now());
    srtp_ = Srtp::make(p, bench::key(p, uint8_t(ssrc)), bench::key(p, 200)).value();
  }
  void forward(std::span<const uint8_t> packet, std::span<uint8_t> scratch) override {
    std::memcpy(scratch.data(), packet.data(), packet.size());
    auto view = RtpView::parse(scratch.first(packet.size()));
    if (!view) return;
    view->setSsrc(info_.ssrc);
    view->setPayloadType(info_.payloadType);
    view->setTransportSequence(kTwccId, twcc_++);
    chain_->onRtpSent(*view, Clock::now());
    size_t len = packet.size();
    if (srtp_->protectRtp(scratch.data(), len) == SrtpStatus::Ok) bytes_ += len;
  }
  uint64_t bytes_ = 0;

 private:
  StreamInfo info_;
  NullRtcp null_;
  std::unique_ptr<InterceptorChain> chain_;
  std::unique_ptr<Srtp> srtp_;
  uint16_t twcc_ = 0;
};

template <class Srtp>
void forward(benchmark::State& state) {
  const int fanout = int(state.range(0));
  const SrtpProfile profile = bench::profileOf(state);
  const size_t count = 16384;
  auto packets = bench::cameraPackets<reference::LibsrtpSession>(profile, count, kTwccId);
  auto receiver = Srtp::make(profile, bench::key(profile, 2), bench::key(profile, 1)).value();
  NullRtcp null;
  auto rxChain = defaultInterceptors().build(InterceptorEnv{&null, &null, 9});
  rxChain->bindRemoteStream(streamInfo(0xC0FFEE), Clock::now());
  auto track = LocalTrack::make({"video/VP8", 90000, 0, "", {}}, "t", "s").value();
  std::vector<std::shared_ptr<Subscriber<Srtp>>> subs;
  for (int i = 0; i < fanout; ++i) {
    subs.push_back(std::make_shared<Subscriber<Srtp>>(profile, uint32_t(1000 + 10 * i)));
    track->addSink(subs.back());
  }
  alignas(8) uint8_t rx[kMaxRtpPacketSize + kSrtpMaxTrailer];
  size_t i = 0;
  uint64_t forwarded = 0, allocs = 0;
  for (auto _ : state) {
    if (i == count) {
      state.PauseTiming();
      receiver = Srtp::make(profile, bench::key(profile, 2), bench::key(profile, 1)).value();
      i = 0;
      state.ResumeTiming();
    }
    uint64_t before = bench::allocations.load(std::memory_order_relaxed);
    const auto& p = packets[i++];
    std::memcpy(rx, p.data(), p.size());
    size_t len = p.size();
    if (receiver->unprotectRtp(rx, len) != SrtpStatus::Ok) {
      state.SkipWithError("unprotect");
      break;
    }
    auto view = ConstRtpView::parse(std::span<const uint8_t>(rx, len));
    rxChain->onRtpReceived(*view, Clock::now());
    (void)track->writeRtp(std::span<const uint8_t>(rx, len));
    allocs += bench::allocations.load(std::memory_order_relaxed) - before;
    forwarded += uint64_t(fanout);
  }
  bench::report(state, forwarded, allocs);
}

void forwardLibsrtp(benchmark::State& state) {
  forward<reference::LibsrtpSession>(state);
}
void forwardOpenssl(benchmark::State& state) {
  forward<SrtpTransform>(state);
}

}  // namespace

BENCHMARK(forwardLibsrtp)->Apply(bench::forwardingCases);
BENCHMARK(forwardOpenssl)->Apply(bench::forwardingCases);

}  // namespace nimbrel::rtc
