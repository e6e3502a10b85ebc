// The forwarding path of one camera: SRTP unprotect of the received packet,
// the receiving interceptors, then the fan-out track writing to 3 or 10
// subscribers, each rewriting SSRC, payload type and transport-wide
// sequence number, running its sending interceptors (NACK responder copy,
// sender reports) and protecting with its own SRTP session. Reports
// forwarded packets per second on one core and heap allocations per
// forwarded packet (malloc is counted by the wrappers below). Every case runs
// once with libsrtp2 (SrtpSession) and once with our OpenSSL transform
// (SrtpTransform) doing all of the SRTP work.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "rtc/default_interceptors.h"
#include "rtc/rtp.h"
#include "rtc/srtp.h"
#include "rtc/srtp_transform.h"
#include "rtc/track.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace {
std::atomic<uint64_t> allocations{0};
}

extern "C" void* malloc(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}

namespace nimbrel::rtc {
namespace {

constexpr uint8_t kTwccId = 3;

std::vector<uint8_t> key(SrtpProfile p, uint8_t seed) {
  std::vector<uint8_t> k(srtpKeyLength(p) + srtpSaltLength(p));
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(seed * 7 + i);
  return k;
}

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
    srtp_ = Srtp::make(p, key(p, uint8_t(ssrc)), key(p, 200)).value();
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

// Protected packets as the phone sends them.
std::vector<std::vector<uint8_t>> cameraPackets(SrtpProfile p, size_t count) {
  auto sender = SrtpSession::make(p, key(p, 1), key(p, 2)).value();
  std::vector<std::vector<uint8_t>> out;
  uint8_t mid[] = {'0'};
  uint8_t tcc[2] = {0, 0};
  std::vector<uint8_t> payload(1100, 0x5A);
  for (size_t i = 0; i < count; ++i) {
    std::vector<uint8_t> buf(kMaxRtpPacketSize + kSrtpMaxTrailer);
    writeU16(tcc, uint16_t(i));
    RtpExtension exts[] = {{1, mid}, {kTwccId, tcc}};
    RtpHeader h;
    h.payloadType = 96;
    h.sequence = uint16_t(i);
    h.timestamp = uint32_t(i / 8 * 3000);
    h.ssrc = 0xC0FFEE;
    size_t n = buildRtp(buf, h, exts, payload);
    sender->protectRtp(buf.data(), n);
    buf.resize(n);
    out.push_back(std::move(buf));
  }
  return out;
}

template <class Srtp>
void Forward(benchmark::State& state) {
  const int fanout = int(state.range(0));
  const SrtpProfile profile =
      state.range(1) ? SrtpProfile::AeadAes128Gcm : SrtpProfile::Aes128CmSha1_80;
  const size_t count = 16384;
  auto packets = cameraPackets(profile, count);
  auto receiver = Srtp::make(profile, key(profile, 2), key(profile, 1)).value();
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
      receiver = Srtp::make(profile, key(profile, 2), key(profile, 1)).value();
      i = 0;
      state.ResumeTiming();
    }
    uint64_t before = allocations.load(std::memory_order_relaxed);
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
    allocs += allocations.load(std::memory_order_relaxed) - before;
    forwarded += uint64_t(fanout);
  }
  state.counters["forwarded/s"] =
      benchmark::Counter(double(forwarded), benchmark::Counter::kIsRate);
  state.counters["allocs/forwarded"] = forwarded ? double(allocs) / double(forwarded) : 0;
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void ForwardLibsrtp(benchmark::State& state) {
  Forward<SrtpSession>(state);
}
void ForwardOpenssl(benchmark::State& state) {
  Forward<SrtpTransform>(state);
}

}  // namespace

BENCHMARK(ForwardLibsrtp)
    ->ArgNames({"fanout", "gcm"})
    ->Args({3, 0})
    ->Args({3, 1})
    ->Args({10, 0})
    ->Args({10, 1});
BENCHMARK(ForwardOpenssl)
    ->ArgNames({"fanout", "gcm"})
    ->Args({3, 0})
    ->Args({3, 1})
    ->Args({10, 0})
    ->Args({10, 1});

}  // namespace nimbrel::rtc
