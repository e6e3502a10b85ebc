/*
 * Exercises the PLI generator on its own and the default interceptor chain built from a registry,
 * driving both with explicit time points and reading back what they emit through a RecordingSink.
 * Streams are bound first, then packets go in through onRtpReceived, onRtpSent or onRtcpReceived,
 * and tick moves time forward so timers fire. The sink's parsed RTCP and its resent RTP packets
 * are the only output checked.
 */
#include <gtest/gtest.h>

#include "rtc/default_interceptors.h"
#include "rtc/pli.h"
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

// One PLI goes out at bind, and ticks every 20 ms add three more; after unbind a tick at 20 s
// sends nothing, so the total stays at four.
TEST(PliGenerator, OnceAtBindThenEveryThreeSeconds) {
  RecordingSink sink;
  PliGenerator pli(sink.env(), 3s);
  pli.bindRemoteStream(videoStream(kMedia, {{"nack", ""}, {"nack", "pli"}}), t0);
  ASSERT_EQ(sink.sent<PictureLossIndication>().size(), 1u);
  // Ticks every 20 ms for 10 s: PLIs at 3 s, 6 s and 9 s.
  std::vector<TimePoint> when;
  for (auto t = t0; t <= t0 + 10s; t += 20ms) {
    size_t before = sink.rtcp.size();
    pli.tick(t);
    if (sink.rtcp.size() > before) when.push_back(t);
  }
  EXPECT_EQ(when, (std::vector<TimePoint>{t0 + 3s, t0 + 6s, t0 + 9s}));
  for (const auto& p : sink.sent<PictureLossIndication>()) {
    EXPECT_EQ(p.mediaSsrc, kMedia);
    // 0xAAAA0001 is the default sender SSRC that RecordingSink::env puts into the environment.
    EXPECT_EQ(p.senderSsrc, 0xAAAA0001u);
  }
  pli.unbindRemoteStream(kMedia);
  pli.tick(t0 + 20s);
  EXPECT_EQ(sink.sent<PictureLossIndication>().size(), 4u);
}

TEST(PliGenerator, NoneWithoutNackPli) {
  // Only the pair ("nack", "pli") enables PLIs; plain nack, other feedback types and a bare "pli"
  // entry produce nothing even after 10 s.
  for (auto fb : {std::vector<RtcpFeedback>{},
                  {{"nack", ""}},
                  {{"ccm", "fir"}, {"goog-remb", ""}},
                  {{"pli", ""}}}) {
    RecordingSink sink;
    PliGenerator pli(sink.env(), 3s);
    pli.bindRemoteStream(videoStream(kMedia, fb), t0);
    pli.tick(t0 + 10s);
    EXPECT_TRUE(sink.rtcp.empty());
  }
}

TEST(InterceptorChain, ApplicationRtcpIsCheckedAndSent) {
  RecordingSink sink;
  auto chain = defaultInterceptors().build(sink.env());
  std::vector<uint8_t> pli(12);
  ASSERT_EQ(writePli(pli, 0, kMedia), 12u);
  EXPECT_TRUE(chain->writeRtcp(pli, t0));
  ASSERT_EQ(sink.rtcp.size(), 1u);
  EXPECT_EQ(sink.rtcp[0], pli);

  // A malformed packet is refused with the "invalid-rtcp" error and never reaches the sink, so the
  // count stays at one.
  std::vector<uint8_t> bad = {0x81, 0xce, 0x00, 0x09};
  auto r = chain->writeRtcp(bad, t0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "paquete RTCP inválido");
  EXPECT_TRUE(r.error().is("invalid-rtcp"));
  EXPECT_EQ(sink.rtcp.size(), 1u);
}

// The default chain plus the PLI generator on a receiving connection: a
// stream negotiated like Chromium's gets PLI at bind, NACK for a gap, TWCC
// feedback and a receiver report.
TEST(InterceptorChain, DefaultChainOnAReceivingConnection) {
  RecordingSink sink;
  auto registry = defaultInterceptors();
  EXPECT_EQ(registry.size(), 5u);
  // pliGenerator is not among the five defaults, so it is added here to get the PLI at bind on a
  // receiving connection.
  registry.add(pliGenerator());
  // env(7) sets sender SSRC 7, which the NACKs are checked to carry.
  auto chain = registry.build(sink.env(7));
  // The trailing 3 is the transport-cc extension id, and makeRtp below writes each packet's
  // transport-wide sequence into extension 3, which gives the TWCC feedback its input.
  StreamInfo stream = videoStream(
      kMedia,
      {{"goog-remb", ""}, {"transport-cc", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}}, 3);
  chain->bindRemoteStream(stream, t0);
  EXPECT_EQ(sink.sent<PictureLossIndication>().size(), 1u);
  // Skipping sequence 20 leaves one gap, so the NACK asks for 20 and the receiver report counts
  // one packet lost.
  for (uint16_t s = 0; s < 50; ++s) {
    if (s == 20) continue;
    auto p = makeRtp(kMedia, s, s * 90u, 100, 96, 3, s);
    chain->onRtpReceived(view(p), t0 + s * 1ms);
  }
  // Ticking through one second at the chain's tick interval lets the NACK, TWCC and receiver
  // report timers all come due.
  for (auto t = t0; t <= t0 + 1s; t += kInterceptorTickInterval) chain->tick(t);
  auto nacks = sink.sent<GenericNack>();
  ASSERT_FALSE(nacks.empty());
  EXPECT_EQ(nacks[0].pair(0).pid, 20);
  EXPECT_EQ(nacks[0].senderSsrc, 7u);
  EXPECT_FALSE(sink.sent<TransportCcFeedback>().empty());
  auto rrs = sink.sent<ReceiverReport>();
  ASSERT_EQ(rrs.size(), 1u);
  EXPECT_EQ(rrs[0].blocks[0].cumulativeLost, 1);
  for (const auto& c : sink.rtcp) EXPECT_TRUE(validRtcp(c));
}

// On a sending connection the chain answers a NACK arriving in a compound
// packet and sends sender reports.
TEST(InterceptorChain, DefaultChainOnASendingConnection) {
  RecordingSink sink;
  auto chain = defaultInterceptors().build(sink.env());
  chain->bindLocalStream(videoStream(kMedia, {{"nack", ""}, {"nack", "pli"}}), t0);
  // The tick at t0 starts the report interval, so the tick at t0 + 1 s finds a sender report due.
  chain->tick(t0);
  std::vector<std::vector<uint8_t>> sent;
  for (uint16_t s = 0; s < 30; ++s) {
    sent.push_back(makeRtp(kMedia, s, s * 3000u));
    chain->onRtpSent(view(sent.back()), t0 + s * 10ms);
  }
  std::vector<uint8_t> compound(200);
  // The receiver report and the NACK are written back to back into one buffer as a compound
  // packet, so the chain must walk past the report to reach the NACK.
  ReportBlock block{kMedia, 0, 0, 29, 0, 0, 0};
  size_t n = writeReceiverReport(compound, 9, std::span(&block, 1));
  const uint16_t lost[] = {12, 13};
  n += writeNack(std::span(compound).subspan(n), 9, kMedia, lost);
  compound.resize(n);
  chain->onRtcpReceived(compound, t0 + 400ms);
  // The NACK lists 12 and 13, so exactly those two stored packets are resent, byte for byte as
  // sent, since the stream has no RTX.
  ASSERT_EQ(sink.resent.size(), 2u);
  EXPECT_EQ(sink.resent[0], sent[12]);
  EXPECT_EQ(sink.resent[1], sent[13]);
  chain->tick(t0 + 1s);
  auto srs = sink.sent<SenderReport>();
  ASSERT_EQ(srs.size(), 1u);
  // packetCount covers all 30 packets passed to onRtpSent before the report.
  EXPECT_EQ(srs[0].info.packetCount, 30u);
}

}  // namespace
}  // namespace nimbrel::rtc
