/*
 * Drives TwccFeedbackGenerator with RTP packets that carry a transport sequence extension, and
 * inspects the TransportCcFeedback it sends through RecordingSink. Fixture binds one remote stream
 * at t0 with the given feedback list and extension id. receive() builds and feeds one packet, and
 * the tests only look for feedback after calling tick(). arrivals() rebuilds absolute arrival
 * times from the reference time and the deltas, so the tests compare against the times they fed
 * in, to the resolution of the delta tick.
 */
#include <gtest/gtest.h>

#include "rtc/twcc.h"
#include "unit/rtc_packets/fakes.h"

namespace nimbrel::rtc {
namespace {

using namespace std::chrono_literals;
using testing::makeRtp;
using testing::RecordingSink;
using testing::videoStream;
using testing::view;

constexpr uint32_t kMedia = 0x1234;
constexpr uint8_t kExt = 5;
const TimePoint t0 = TimePoint(1000s);

int64_t us(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// What one feedback says: sequence number and arrival (µs), or -1 when not
// received, rebuilt from the reference time and the deltas.
std::vector<std::pair<uint16_t, int64_t>> arrivals(const TransportCcFeedback& fb) {
  std::vector<std::pair<uint16_t, int64_t>> out;
  // Deltas build on one another from the reference time. Lost packets carry no delta and leave t
  // unchanged.
  int64_t t = int64_t(fb.referenceTime) * kTwccReferenceTickUs;
  TwccReader r = fb.reader();
  TwccPacket p;
  while (r.next(p)) {
    if (p.status == TwccStatus::kNotReceived) {
      out.emplace_back(p.sequence, -1);
    } else {
      t += p.delta * kTwccDeltaTickUs;
      out.emplace_back(p.sequence, t);
    }
  }
  return out;
}

struct Fixture {
  explicit Fixture(std::vector<RtcpFeedback> fb = {{"transport-cc", ""}}, uint8_t ext = kExt)
      : twcc(sink.env()) {
    twcc.bindRemoteStream(videoStream(kMedia, std::move(fb), ext), t0);
  }
  void receive(uint16_t twccSeq, TimePoint at, uint16_t seq = 0) {
    // The RTP sequence stays at its default of 0 while only twccSeq varies, so the results depend
    // on the extension's sequence.
    auto p = makeRtp(kMedia, seq, 0, 100, 96, kExt, twccSeq);
    twcc.onRtpReceived(view(p), at, false);
  }
  RecordingSink sink;
  TwccFeedbackGenerator twcc;
};

// The reference time is in 64 ms units of the steady clock's epoch, so a t0
// of 1000 s is a whole number of them (15625).
TEST(TwccFeedback, MatchesTheArrivalPattern) {
  Fixture f;
  std::vector<std::pair<uint16_t, int64_t>> want;
  for (uint16_t s = 0; s < 10; ++s) {
    // Sequence 7 arrives at 105 ms, after 8 at 40 ms, so 8's delta from 7 is negative.
    TimePoint at = t0 + s * 5ms + (s == 7 ? 70ms : 0ms);  // 7 comes late: a large delta
    if (s == 3) {
      want.emplace_back(s, -1);
      continue;
    }
    f.receive(s, at);
    want.emplace_back(s, us(at));
  }
  f.twcc.tick(t0 + 100ms);
  auto fbs = f.sink.sent<TransportCcFeedback>();
  ASSERT_EQ(fbs.size(), 1u);
  EXPECT_EQ(fbs[0].senderSsrc, 0xAAAA0001u);
  EXPECT_EQ(fbs[0].mediaSsrc, kMedia);
  EXPECT_EQ(fbs[0].baseSequence, 0);
  EXPECT_EQ(fbs[0].statusCount, 10);
  EXPECT_EQ(fbs[0].referenceTime, 15625);
  EXPECT_EQ(arrivals(fbs[0]), want);
  TwccReader r = fbs[0].reader();
  TwccPacket p;
  bool sawLarge = false;
  while (r.next(p)) sawLarge = sawLarge || p.status == TwccStatus::kLargeDelta;
  EXPECT_TRUE(sawLarge);  // 8 arrived before 7: a negative delta
}

TEST(TwccFeedback, ContinuesFromWhereTheLastFeedbackEnded) {
  Fixture f;
  for (uint16_t s = 0; s < 5; ++s) f.receive(s, t0 + s * 1ms);
  f.twcc.tick(t0 + 100ms);
  f.receive(6, t0 + 120ms);
  // Sequence 2 was already reported, so the next feedback starts at 5: 5 is reported lost and 6
  // received.
  f.receive(2, t0 + 121ms);  // already reported as received: left out
  f.twcc.tick(t0 + 140ms);   // too soon
  EXPECT_EQ(f.sink.rtcp.size(), 1u);
  f.twcc.tick(t0 + 200ms);
  auto fbs = f.sink.sent<TransportCcFeedback>();
  ASSERT_EQ(fbs.size(), 2u);
  // The count is compared as uint8_t, so it would go from 255 back to 0.
  EXPECT_EQ(fbs[1].feedbackCount, uint8_t(fbs[0].feedbackCount + 1));
  EXPECT_EQ(arrivals(fbs[1]),
            (std::vector<std::pair<uint16_t, int64_t>>{{5, -1}, {6, us(t0 + 120ms)}}));
  f.twcc.tick(t0 + 400ms);  // nothing new: nothing sent
  EXPECT_EQ(f.sink.rtcp.size(), 2u);
}

TEST(TwccFeedback, SequenceWrapAndLongPauses) {
  Fixture f;
  f.receive(65534, t0);
  f.receive(65535, t0 + 1ms);
  f.receive(0, t0 + 2ms);
  // The 9998 ms step after sequence 0 ends the first feedback, and sequence 1 starts a second one.
  f.receive(1, t0 + 10s);  // more than a 16-bit delta after the previous one
  f.twcc.tick(t0 + 10s);
  auto fbs = f.sink.sent<TransportCcFeedback>();
  ASSERT_EQ(fbs.size(), 2u);
  EXPECT_EQ(fbs[0].baseSequence, 65534);
  EXPECT_EQ(arrivals(fbs[0]), (std::vector<std::pair<uint16_t, int64_t>>{
                                  {65534, us(t0)}, {65535, us(t0 + 1ms)}, {0, us(t0 + 2ms)}}));
  EXPECT_EQ(arrivals(fbs[1]), (std::vector<std::pair<uint16_t, int64_t>>{{1, us(t0 + 10s)}}));
}

TEST(TwccFeedback, SplitsLongRunsIntoPacketsThatFit) {
  Fixture f;
  for (uint16_t s = 0; s < 1000; ++s) f.receive(s, t0 + s * 100us);
  f.twcc.tick(t0 + 100ms);
  auto fbs = f.sink.sent<TransportCcFeedback>();
  ASSERT_EQ(fbs.size(), 3u);  // 400 + 400 + 200
  size_t total = 0;
  for (const auto& fb : fbs) total += fb.statusCount;
  EXPECT_EQ(total, 1000u);
  for (const auto& packet : f.sink.rtcp) EXPECT_LE(packet.size(), kMaxRtcpPacketSize);
  // Arrival times are reported to 250 µs.
  int64_t last = us(t0 + 99900us) / kTwccDeltaTickUs * kTwccDeltaTickUs;
  EXPECT_EQ(arrivals(fbs[2]).back(), (std::pair<uint16_t, int64_t>{999, last}));
}

TEST(TwccFeedback, OnlyWhenNegotiated) {
  struct Case {
    std::vector<RtcpFeedback> fb;
    uint8_t ext;
  };
  // No feedback types, extension id 0, and only nack: in none of these is transport-cc both
  // negotiated and mapped to an extension.
  const Case cases[] = {{{}, kExt}, {{{"transport-cc", ""}}, 0}, {{{"nack", ""}}, kExt}};
  for (const auto& c : cases) {
    Fixture f(c.fb, c.ext);
    f.receive(1, t0);
    f.twcc.tick(t0 + 1s);
    EXPECT_TRUE(f.sink.rtcp.empty());
  }
  // Packets without the extension are not counted.
  Fixture f;
  auto plain = makeRtp(kMedia, 1);
  f.twcc.onRtpReceived(view(plain), t0, false);
  f.twcc.tick(t0 + 1s);
  EXPECT_TRUE(f.sink.rtcp.empty());
}

}  // namespace
}  // namespace nimbrel::rtc
