// Shared by the forwarding benchmarks: a count of heap allocations (every
// malloc, calloc and realloc of the process), the keys, the camera's
// protected packets, the counters each run reports and the cases it runs.
// Include from exactly one file of a benchmark program.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "rtc/rtp.h"
#include "rtc/srtp.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace nimbrel::bench {
inline std::atomic<uint64_t> allocations{0};
}  // namespace nimbrel::bench

extern "C" void* malloc(size_t n) {
  nimbrel::bench::allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
  nimbrel::bench::allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
  nimbrel::bench::allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}

namespace nimbrel::bench {

inline std::vector<uint8_t> key(rtc::SrtpProfile p, uint8_t seed) {
  std::vector<uint8_t> k(rtc::srtpKeyLength(p) + rtc::srtpSaltLength(p));
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(seed * 7 + i);
  return k;
}

// Protected packets as the phone sends them: the mid and transport-wide
// sequence extensions and a 1100-byte payload.
template <class Srtp>
std::vector<std::vector<uint8_t>> cameraPackets(rtc::SrtpProfile p, size_t count, uint8_t twccId) {
  auto sender = Srtp::make(p, key(p, 1), key(p, 2)).value();
  std::vector<std::vector<uint8_t>> out;
  uint8_t mid[] = {'0'};
  uint8_t tcc[2] = {0, 0};
  std::vector<uint8_t> payload(1100, 0x5A);
  for (size_t i = 0; i < count; ++i) {
    std::vector<uint8_t> buf(rtc::kMaxRtpPacketSize + rtc::kSrtpMaxTrailer);
    rtc::writeU16(tcc, uint16_t(i));
    rtc::RtpExtension exts[] = {{1, mid}, {twccId, tcc}};
    rtc::RtpHeader h;
    h.payloadType = 96;
    h.sequence = uint16_t(i);
    h.timestamp = uint32_t(i / 8 * 3000);
    h.ssrc = 0xC0FFEE;
    size_t n = rtc::buildRtp(buf, h, exts, payload);
    sender->protectRtp(buf.data(), n);
    buf.resize(n);
    out.push_back(std::move(buf));
  }
  return out;
}

// The profile a case names in its second argument.
inline rtc::SrtpProfile profileOf(const benchmark::State& state) {
  return state.range(1) ? rtc::SrtpProfile::AeadAes128Gcm : rtc::SrtpProfile::Aes128CmSha1_80;
}

inline void report(benchmark::State& state, uint64_t forwarded, uint64_t allocs) {
  state.counters["forwarded/s"] =
      benchmark::Counter(double(forwarded), benchmark::Counter::kIsRate);
  state.counters["allocs/forwarded"] = forwarded ? double(allocs) / double(forwarded) : 0;
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// Fan-out to 3 and to 10, each with both profiles.
inline void forwardingCases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"fanout", "gcm"})->Args({3, 0})->Args({3, 1})->Args({10, 0})->Args({10, 1});
}

}  // namespace nimbrel::bench
