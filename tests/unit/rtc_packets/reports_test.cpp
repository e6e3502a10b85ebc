/*
 * Tests receiver and sender report generation against hand-computed fields, using explicit time
 * points so every interval and delay is exact. ReceiverFixture binds one stream and ticks once at
 * t0 to start the interval; packets then go through onRtpReceived, and report() ticks once and
 * returns the single block of the newest receiver report. SenderReports gets a fixed NTP clock
 * through its config so the NTP and projected RTP times can be checked exactly.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "rtc/reports.h"
#include "unit/rtc_packets/fakes.h"

namespace nimbrel::rtc {
namespace {

using namespace std::chrono_literals;
using testing::makeRtp;
using testing::RecordingSink;
using testing::videoStream;
using testing::view;

constexpr uint32_t kMedia = 0x1234;
const TimePoint t0 = TimePoint(1000s);

struct ReceiverFixture {
  ReceiverFixture() : rr(sink.env()) {
    rr.bindRemoteStream(videoStream(kMedia, {}), t0);
    rr.tick(t0);  // the first report is due one interval later
  }
  // Packet `seq` with RTP time seq*90 arriving at t0 + seq ms,
  // plus `late` of extra delay: no jitter unless `late` varies.
  void receive(uint16_t seq, std::chrono::microseconds late = 0us, bool repaired = false,
               uint32_t tsBase = 0) {
    auto p = makeRtp(kMedia, seq, tsBase + seq * 90u);
    rr.onRtpReceived(view(p), t0 + seq * 1ms + late, repaired);
  }
  ReportBlock report(TimePoint at) {
    size_t before = sink.rtcp.size();
    rr.tick(at);
    EXPECT_EQ(sink.rtcp.size(), before + 1);
    auto reports = sink.sent<ReceiverReport>();
    EXPECT_FALSE(reports.empty());
    if (reports.empty()) return {};
    EXPECT_EQ(reports.back().ssrc, 0xAAAA0001u);
    EXPECT_EQ(reports.back().blocks.size(), 1u);
    return reports.back().blocks[0];
  }
  RecordingSink sink;
  ReceiverReports rr;
};

TEST(ReceiverReports, LossFractionCumulativeLostAndHighestSequence) {
  ReceiverFixture f;
  for (uint16_t s = 0; s < 100; ++s)
    if (s != 10 && (s < 20 || s > 24)) f.receive(s);
  ReportBlock b = f.report(t0 + 1s);
  EXPECT_EQ(b.ssrc, kMedia);
  EXPECT_EQ(b.fractionLost, 15);  // 6 of 100: 6 * 256 / 100 = 15.36
  EXPECT_EQ(b.cumulativeLost, 6);
  EXPECT_EQ(b.highestSequence, 99u);
  EXPECT_EQ(b.jitter, 0u);
  EXPECT_EQ(b.lastSenderReport, 0u);
  EXPECT_EQ(b.delaySinceLastSenderReport, 0u);

  // Next interval: nothing lost, and a retransmission of 10 arrives.
  for (uint16_t s = 100; s < 200; ++s) f.receive(s);
  // The repaired retransmission of 10 lowers cumulative loss from 6 to 5, and the interval got all
  // 100 new packets it expected, so fractionLost is 0.
  f.receive(10, 0us, true);
  b = f.report(t0 + 2s);
  EXPECT_EQ(b.fractionLost, 0);
  EXPECT_EQ(b.cumulativeLost, 5);
  EXPECT_EQ(b.highestSequence, 199u);
}

TEST(ReceiverReports, ExtendedHighestSequenceCountsWrapArounds) {
  ReceiverFixture f;
  // Sixteen packets from 65530 to 65545 wrap once, so the extended highest is 65536 + 9, and with
  // no gaps nothing is lost.
  for (uint32_t s = 65530; s < 65536 + 10; ++s) f.receive(uint16_t(s));
  ReportBlock b = f.report(t0 + 1s);
  EXPECT_EQ(b.highestSequence, 65536u + 9);
  EXPECT_EQ(b.cumulativeLost, 0);
}

TEST(ReceiverReports, JitterFollowsRfc3550) {
  ReceiverFixture f;
  // Packet 5 arrives 10 ms late; the others on time.
  double want = 0;
  double lastTransit = 0;
  for (uint16_t s = 0; s < 10; ++s) {
    // 10 ms at the 90 kHz clock is 900 RTP units; stepping into and out of packet 5 each add |D| =
    // 900, so J goes 0, 56.25, about 109, then decays by 1/16 per packet to about 90, above the 50
    // checked below.
    double late = s == 5 ? 900 : 0;  // RTP units
    if (s > 0) want += (std::abs(late - lastTransit) - want) / 16;
    lastTransit = late;
    f.receive(s, s == 5 ? 10000us : 0us);
  }
  ReportBlock b = f.report(t0 + 1s);
  EXPECT_NEAR(double(b.jitter), want, 1.0);
  EXPECT_GT(b.jitter, 50u);

  // A late retransmission does not count towards jitter.
  ReceiverFixture g;
  for (uint16_t s = 0; s < 10; ++s) g.receive(s);
  // The repaired copy of 3 arrives 500 ms late, yet jitter stays 0 because repaired packets are
  // left out of it.
  g.receive(3, 500ms, true);
  EXPECT_EQ(g.report(t0 + 1s).jitter, 0u);
}

TEST(ReceiverReports, JitterSurvivesTheRtpTimestampWrap) {
  ReceiverFixture f;
  // Timestamps start 4 * 90 below 0xffffffff, so packet 4 lands on the maximum and packet 5 wraps
  // to 89; jitter stays 0 only if the differences are taken modulo 2^32.
  for (uint16_t s = 0; s < 10; ++s) f.receive(s, 0us, false, 0xffffffffu - 4 * 90u);
  EXPECT_EQ(f.report(t0 + 1s).jitter, 0u);
}

TEST(ReceiverReports, LastSenderReportAndDelaySinceIt) {
  ReceiverFixture f;
  f.receive(0);
  SenderReport sr;
  sr.info.ssrc = kMedia;
  sr.info.ntpTime = 0x0000abcd12345678ULL;
  f.rr.onRtcpReceived(sr, t0 + 500ms);
  // A later sender report for another SSRC must not replace the one used in kMedia's block.
  SenderReport other;
  other.info.ssrc = kMedia + 1;
  other.info.ntpTime = 0x1111111111111111ULL;
  f.rr.onRtcpReceived(other, t0 + 600ms);
  ReportBlock b = f.report(t0 + 1s);
  // The middle 32 bits of the 64-bit NTP time are kept: 0x0000abcd12345678 gives 0xabcd1234.
  EXPECT_EQ(b.lastSenderReport, 0xabcd1234u);
  EXPECT_EQ(b.delaySinceLastSenderReport, 32768u);  // 0.5 s in 1/65536 s
}

TEST(ReceiverReports, OnlyOncePerIntervalAndOnlyWithPackets) {
  ReceiverFixture f;
  f.rr.tick(t0 + 1s);
  EXPECT_TRUE(f.sink.rtcp.empty());  // no packets yet
  f.receive(0);
  f.rr.tick(t0 + 1500ms);
  EXPECT_TRUE(f.sink.rtcp.empty());  // the last interval ended at 1 s
  f.rr.tick(t0 + 2s);
  EXPECT_EQ(f.sink.rtcp.size(), 1u);
  // 2980 ms falls short of the next one-second mark after the report at 2 s.
  f.rr.tick(t0 + 2980ms);
  EXPECT_EQ(f.sink.rtcp.size(), 1u);
  f.rr.tick(t0 + 3s);
  EXPECT_EQ(f.sink.rtcp.size(), 2u);
  f.rr.unbindRemoteStream(kMedia);
  f.rr.tick(t0 + 4s);
  EXPECT_EQ(f.sink.rtcp.size(), 2u);
}

TEST(SenderReports, CountsPacketsAndOctetsAndProjectsRtpTime) {
  RecordingSink sink;
  ReportsConfig config;
  // The fake NTP clock puts whole seconds since t0 in the upper 32 bits, so the report at t0 + 1 s
  // carries exactly 1 << 32.
  config.ntp = [](TimePoint now) {
    return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(now - t0).count()) << 32;
  };
  SenderReports sr(sink.env(), config);
  sr.bindLocalStream(videoStream(kMedia, {}), t0);
  sr.bindLocalStream(videoStream(kMedia + 1, {}), t0);  // never sends
  sr.tick(t0);
  for (uint16_t s = 0; s < 10; ++s) {
    // All ten packets carry RTP time 90000 and leave at t0 + 500 ms, so the report at t0 + 1 s
    // adds 0.5 s * 90000 Hz = 45000; octetCount is 10 * 100 payload bytes, without headers.
    auto p = makeRtp(kMedia, s, 90000, 100);
    sr.onRtpSent(view(p), t0 + 500ms);
  }
  sr.tick(t0 + 1s);
  auto reports = sink.sent<SenderReport>();
  // kMedia + 1 sent nothing, so it gets no report and only one is sent.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].info.ssrc, kMedia);
  EXPECT_EQ(reports[0].info.packetCount, 10u);
  EXPECT_EQ(reports[0].info.octetCount, 1000u);
  EXPECT_EQ(reports[0].info.ntpTime, 1ULL << 32);
  EXPECT_EQ(reports[0].info.rtpTime, 90000u + 45000u);  // half a second later
  EXPECT_EQ(reports[0].blocks.size(), 0u);
}

TEST(Ntp, ConvertsWallClockTime) {
  using namespace std::chrono;
  // NTP counts seconds from 1900 and the system clock from 1970, 2208988800 s apart; the low 32
  // bits hold the fraction, so 0.5 s is 0x80000000.
  EXPECT_EQ(toNtp(system_clock::time_point{}), 2208988800ULL << 32);
  EXPECT_EQ(toNtp(system_clock::time_point{} + 1500ms), (2208988801ULL << 32) | 0x80000000ULL);
}

}  // namespace
}  // namespace nimbrel::rtc
