// How long the hub holds a media packet: from its arrival on the socket (the
// kernel's receive timestamp) to the return of the last send of its copies.
// Measured only when the environment variable NIMBREL_HOLD_STATS names a
// file: the cumulative histogram is written there about once a second (by
// replacing the file), for the load generator. Otherwise nothing is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel::rtc::hold_stats {

bool enabled();
// Network thread only.
void record(std::chrono::nanoseconds held);

// The file's content: one "<µs> <count>" line per non-empty bucket, where
// <µs> is the bucket's lower bound. kBucketUs wide; the last bucket holds
// everything from kLastBucketUs up.
inline constexpr uint32_t kBucketUs = 10;
inline constexpr uint32_t kLastBucketUs = 50'000;

struct Histogram {
  std::vector<uint64_t> counts = std::vector<uint64_t>(kLastBucketUs / kBucketUs + 1);
  uint64_t total() const;
  // The bucket's upper bound that covers fraction `q` of the packets.
  uint32_t percentileUs(double q) const;
  uint32_t maxUs() const;
  std::string format() const;
  static std::optional<Histogram> parse(const std::string& text);
  // this - earlier, bucket by bucket.
  Histogram since(const Histogram& earlier) const;
};

}  // namespace nimbrel::rtc::hold_stats
