/*
 * Records packet hold times into one process-wide histogram of fixed-width buckets. When a target
 * file is named, a network-thread ticker rewrites that file about once a second, and only after
 * new records arrive. The Histogram helpers compute totals, percentiles and the maximum, convert
 * to and from the file's text form, and take the difference between two snapshots.
 */
#include "rtc/hold_stats.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "rtc/network_thread.h"

namespace nimbrel::rtc::hold_stats {

namespace {

const char* target() {
  // The environment is read once. An empty value counts the same as unset.
  static const char* path = [] {
    const char* p = std::getenv("NIMBREL_HOLD_STATS");
    return p && *p ? p : nullptr;
  }();
  return path;
}

struct State {
  Histogram hist;
  bool dirty = false;
  int ticks = 0;
};

// Written to a side file and renamed, so that a reader never sees half.
void write(const Histogram& h) {
  // If the stream fails, only the temporary file is affected and the target keeps its old content.
  // A failed rename is ignored.
  std::string tmp = std::string(target()) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << h.format();
    if (!out) return;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, target(), ec);
}

State& state() {
  // State is created on the first record(), which also registers the ticker. State is never freed,
  // because the ticker keeps a pointer to it.
  static State* s = [] {
    auto* st = new State();
    // The file follows about once a second, from the network thread's tick.
    constexpr int kTicksPerWrite = int(std::chrono::seconds(1) / NetworkThread::kTickInterval);
    NetworkThread::get().addTicker([st] {
      // Once enough ticks have passed, a clean histogram returns without resetting `ticks`. The
      // next record is therefore written on the very next tick.
      if (++st->ticks < kTicksPerWrite || !st->dirty) return;
      st->ticks = 0;
      st->dirty = false;
      write(st->hist);
    });
    return st;
  }();
  return *s;
}

}  // namespace

bool enabled() {
  return target() != nullptr;
}

void record(std::chrono::nanoseconds held) {
  auto& s = state();
  int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(held).count();
  if (us < 0) us = 0;
  // 123 µs lands in bucket 12. 80,000 µs is clamped into the last bucket, index 5000 of 5001.
  size_t bucket = std::min<size_t>(size_t(us) / kBucketUs, s.hist.counts.size() - 1);
  ++s.hist.counts[bucket];
  s.dirty = true;
}

uint64_t Histogram::total() const {
  uint64_t n = 0;
  for (auto c : counts) n += c;
  return n;
}

uint32_t Histogram::percentileUs(double q) const {
  uint64_t n = total();
  if (n == 0) return 0;
  // With q = 0.5 and n = 10, want is 5, so the result is the upper bound of the first bucket where
  // the running count exceeds 5.
  auto want = uint64_t(q * double(n));
  if (want >= n) want = n - 1;
  uint64_t seen = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    seen += counts[i];
    if (seen > want) return uint32_t((i + 1) * kBucketUs);
  }
  return kLastBucketUs;
}

uint32_t Histogram::maxUs() const {
  for (size_t i = counts.size(); i-- > 0;) {
    if (counts[i]) return uint32_t((i + 1) * kBucketUs);
  }
  return 0;
}

std::string Histogram::format() const {
  std::string out;
  char line[48];
  for (size_t i = 0; i < counts.size(); ++i) {
    if (!counts[i]) continue;
    std::snprintf(line, sizeof line, "%zu %llu\n", i * kBucketUs,
                  static_cast<unsigned long long>(counts[i]));
    out += line;
  }
  return out;
}

std::optional<Histogram> Histogram::parse(const std::string& text) {
  Histogram h;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long us = 0, count = 0;
    char extra = 0;
    // Trailing text makes sscanf return 3, so the whole parse fails.
    if (std::sscanf(line.c_str(), "%llu %llu %c", &us, &count, &extra) != 2) return std::nullopt;
    if (us % kBucketUs != 0 || us > kLastBucketUs) return std::nullopt;
    // A repeated bucket line overwrites the earlier one instead of adding to it.
    h.counts[us / kBucketUs] = count;
  }
  return h;
}

Histogram Histogram::since(const Histogram& earlier) const {
  Histogram d;
  for (size_t i = 0; i < counts.size(); ++i) {
    // A count that went down, such as after the file was replaced, gives 0 rather than wrapping
    // around.
    d.counts[i] = counts[i] >= earlier.counts[i] ? counts[i] - earlier.counts[i] : 0;
  }
  return d;
}

}  // namespace nimbrel::rtc::hold_stats
