// SRTP alone on the forwarding path: one unprotect of the received packet,
// then one protect per subscriber (its own keys and SSRC), with libsrtp2
// (SrtpSession) and with our OpenSSL transform (SrtpTransform). Reports
// forwarded packets per second on one core and heap allocations per
// forwarded packet (every malloc is counted).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "forwarding_fixture.h"
#include "reference/libsrtp_session.h"
#include "rtc/rtp.h"
#include "rtc/srtp.h"
#include "rtc/srtp_transform.h"

namespace nimbrel::rtc {
namespace {

template <class Srtp>
void forward(benchmark::State& state) {
  const int fanout = int(state.range(0));
  const SrtpProfile profile = bench::profileOf(state);
  const size_t count = 16384;
  auto packets = bench::cameraPackets<Srtp>(profile, count, 3);
  auto receiver = Srtp::make(profile, bench::key(profile, 2), bench::key(profile, 1)).value();
  std::vector<std::unique_ptr<Srtp>> subs;
  for (int i = 0; i < fanout; ++i) {
    subs.push_back(
        Srtp::make(profile, bench::key(profile, uint8_t(10 + i)), bench::key(profile, 200))
            .value());
  }
  alignas(8) uint8_t rx[kMaxRtpPacketSize + kSrtpMaxTrailer];
  alignas(8) uint8_t tx[kMaxRtpPacketSize + kSrtpMaxTrailer];
  size_t i = 0;
  uint64_t forwarded = 0, allocs = 0, bytes = 0;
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
    for (int s = 0; s < fanout; ++s) {
      std::memcpy(tx, rx, len);
      writeU32(tx + 8, 1000u + 10u * uint32_t(s));
      size_t n = len;
      if (subs[size_t(s)]->protectRtp(tx, n) == SrtpStatus::Ok) bytes += n;
    }
    allocs += bench::allocations.load(std::memory_order_relaxed) - before;
    forwarded += uint64_t(fanout);
  }
  benchmark::DoNotOptimize(bytes);
  bench::report(state, forwarded, allocs);
}

void srtpLibsrtp(benchmark::State& state) {
  forward<reference::LibsrtpSession>(state);
}
void srtpOpenssl(benchmark::State& state) {
  forward<SrtpTransform>(state);
}

}  // namespace

BENCHMARK(srtpLibsrtp)->Apply(bench::forwardingCases);
BENCHMARK(srtpOpenssl)->Apply(bench::forwardingCases);

}  // namespace nimbrel::rtc
