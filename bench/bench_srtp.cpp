// SRTP alone on the forwarding path: one unprotect of the received packet,
// then one protect per subscriber (its own keys and SSRC), with libsrtp2
// (SrtpSession) and with our OpenSSL transform (SrtpTransform). Reports
// forwarded packets per second on one core and heap allocations per
// forwarded packet (malloc is counted by the wrappers below).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "rtc/rtp.h"
#include "rtc/srtp.h"
#include "rtc/srtp_transform.h"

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

std::vector<uint8_t> key(SrtpProfile p, uint8_t seed) {
  std::vector<uint8_t> k(srtpKeyLength(p) + srtpSaltLength(p));
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(seed * 7 + i);
  return k;
}

// Protected packets as the phone sends them: two header extensions and a
// 1100-byte payload.
template <class Srtp>
std::vector<std::vector<uint8_t>> cameraPackets(SrtpProfile p, size_t count) {
  auto sender = Srtp::make(p, key(p, 1), key(p, 2)).value();
  std::vector<std::vector<uint8_t>> out;
  uint8_t mid[] = {'0'};
  uint8_t tcc[2] = {0, 0};
  std::vector<uint8_t> payload(1100, 0x5A);
  for (size_t i = 0; i < count; ++i) {
    std::vector<uint8_t> buf(kMaxRtpPacketSize + kSrtpMaxTrailer);
    writeU16(tcc, uint16_t(i));
    RtpExtension exts[] = {{1, mid}, {3, tcc}};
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
  auto packets = cameraPackets<Srtp>(profile, count);
  auto receiver = Srtp::make(profile, key(profile, 2), key(profile, 1)).value();
  std::vector<std::unique_ptr<Srtp>> subs;
  for (int i = 0; i < fanout; ++i) {
    subs.push_back(Srtp::make(profile, key(profile, uint8_t(10 + i)), key(profile, 200)).value());
  }
  alignas(8) uint8_t rx[kMaxRtpPacketSize + kSrtpMaxTrailer];
  alignas(8) uint8_t tx[kMaxRtpPacketSize + kSrtpMaxTrailer];
  size_t i = 0;
  uint64_t forwarded = 0, allocs = 0, bytes = 0;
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
    for (int s = 0; s < fanout; ++s) {
      std::memcpy(tx, rx, len);
      writeU32(tx + 8, 1000u + 10u * uint32_t(s));
      size_t n = len;
      if (subs[size_t(s)]->protectRtp(tx, n) == SrtpStatus::Ok) bytes += n;
    }
    allocs += allocations.load(std::memory_order_relaxed) - before;
    forwarded += uint64_t(fanout);
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["forwarded/s"] =
      benchmark::Counter(double(forwarded), benchmark::Counter::kIsRate);
  state.counters["allocs/forwarded"] = forwarded ? double(allocs) / double(forwarded) : 0;
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void SrtpLibsrtp(benchmark::State& state) {
  Forward<SrtpSession>(state);
}
void SrtpOpenssl(benchmark::State& state) {
  Forward<SrtpTransform>(state);
}

}  // namespace

BENCHMARK(SrtpLibsrtp)
    ->ArgNames({"fanout", "gcm"})
    ->Args({3, 0})
    ->Args({3, 1})
    ->Args({10, 0})
    ->Args({10, 1});
BENCHMARK(SrtpOpenssl)
    ->ArgNames({"fanout", "gcm"})
    ->Args({3, 0})
    ->Args({3, 1})
    ->Args({10, 0})
    ->Args({10, 1});

}  // namespace nimbrel::rtc
