// The hold-time histogram the app writes for the load generator: its text
// form round-trips, the difference of two snapshots is the window between
// them, and percentiles are bucket upper bounds.
#include "rtc/hold_stats.h"

#include <gtest/gtest.h>

namespace nimbrel::rtc::hold_stats {
namespace {

Histogram of(std::initializer_list<std::pair<uint32_t, uint64_t>> buckets) {
  Histogram h;
  for (auto [us, n] : buckets) h.counts[us / kBucketUs] += n;
  return h;
}

TEST(HoldStats, TextRoundTripsAndBadTextIsRefused) {
  auto h = of({{0, 3}, {120, 7}, {kLastBucketUs, 1}});
  EXPECT_EQ(h.format(), "0 3\n120 7\n50000 1\n");
  auto back = Histogram::parse(h.format());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->counts, h.counts);
  EXPECT_TRUE(Histogram::parse(""));
  for (const char* bad : {"15 2\n", "60000 1\n", "10 x\n", "10\n"}) {
    EXPECT_FALSE(Histogram::parse(bad)) << bad;
  }
}

TEST(HoldStats, WindowPercentilesAndMaximum) {
  auto before = of({{10, 5}});
  auto after = of({{10, 5}, {20, 90}, {300, 9}, {2000, 1}});
  auto w = after.since(before);
  EXPECT_EQ(w.total(), 100u);
  struct Case {
    double q;
    uint32_t us;
  } cases[] = {{0.0, 30},   {0.5, 30},    {0.89, 30}, {0.9, 310},
               {0.98, 310}, {0.99, 2010}, {1.0, 2010}};
  for (auto c : cases) EXPECT_EQ(w.percentileUs(c.q), c.us) << c.q;
  EXPECT_EQ(w.maxUs(), 2010u);
  EXPECT_EQ(Histogram{}.percentileUs(0.99), 0u);
  EXPECT_EQ(Histogram{}.maxUs(), 0u);
}

}  // namespace
}  // namespace nimbrel::rtc::hold_stats
