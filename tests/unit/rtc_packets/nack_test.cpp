/*
 * Tests the NACK generator, which tracks received sequence numbers per bound stream and asks for
 * gaps on tick, and the NACK responder, which keeps sent packets in a history and resends those a
 * NACK names. Fixtures bind one video stream at t0 and feed packets built by makeRtp, and results
 * are read back from the RecordingSink, with asked flattening the lost numbers of every NACK in
 * send order. Both act only for streams negotiated with plain "nack" feedback.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "rtc/nack.h"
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

// forEachLost expands each packet id and bitmask pair of the NACK into single sequence numbers, in
// order.
std::vector<uint16_t> lostIn(const GenericNack& nack) {
  std::vector<uint16_t> out;
  nack.forEachLost([&](uint16_t s) { out.push_back(s); });
  return out;
}

// All sequence numbers asked for in the NACKs sent since `from`.
std::vector<uint16_t> asked(const RecordingSink& sink, size_t from = 0) {
  std::vector<uint16_t> out;
  auto nacks = sink.sent<GenericNack>();
  for (size_t i = from; i < nacks.size(); ++i) {
    auto l = lostIn(nacks[i]);
    out.insert(out.end(), l.begin(), l.end());
  }
  return out;
}

struct GeneratorFixture {
  explicit GeneratorFixture(NackGeneratorConfig config = {},
                            std::vector<RtcpFeedback> feedback = {{"nack", ""}})
      : gen(sink.env(), config) {
    gen.bindRemoteStream(videoStream(kMedia, std::move(feedback)), t0);
  }
  void receive(std::initializer_list<uint16_t> seqs, TimePoint at = t0) {
    for (uint16_t s : seqs) {
      auto p = makeRtp(kMedia, s);
      gen.onRtpReceived(view(p), at, false);
    }
  }
  RecordingSink sink;
  NackGenerator gen;
};

TEST(NackGenerator, AsksForTheGapOnTheNextTick) {
  GeneratorFixture f;
  f.receive({1, 2, 5});
  EXPECT_TRUE(f.sink.rtcp.empty());
  // Gaps are reported only on tick, not on arrival, and 3 and 4 go out together in one NACK.
  f.gen.tick(t0 + 20ms);
  auto nacks = f.sink.sent<GenericNack>();
  ASSERT_EQ(nacks.size(), 1u);
  EXPECT_EQ(nacks[0].mediaSsrc, kMedia);
  EXPECT_EQ(nacks[0].senderSsrc, 0xAAAA0001u);
  EXPECT_EQ(lostIn(nacks[0]), (std::vector<uint16_t>{3, 4}));
}

TEST(NackGenerator, RetriesAfterTheIntervalUntilThePacketArrives) {
  GeneratorFixture f;
  f.receive({1, 2, 5});
  f.gen.tick(t0);
  f.gen.tick(t0 + 60ms);  // too early to ask again
  EXPECT_EQ(asked(f.sink), (std::vector<uint16_t>{3, 4}));
  // A second request for the same numbers waits for the retry interval: nothing new at 60 ms, both
  // asked again at 100 ms, and once 3 arrives only 4 is still asked for.
  f.gen.tick(t0 + 100ms);
  EXPECT_EQ(asked(f.sink, 1), (std::vector<uint16_t>{3, 4}));
  f.receive({3}, t0 + 150ms);
  f.gen.tick(t0 + 200ms);
  EXPECT_EQ(asked(f.sink, 2), (std::vector<uint16_t>{4}));
  EXPECT_EQ(f.gen.missing(kMedia), 1u);
}

TEST(NackGenerator, GivesUpAfterMaxRetries) {
  // With three retries and a tick every 100 ms, 2 is asked for exactly three times across ten
  // ticks and then dropped, so missing falls to 0.
  GeneratorFixture f({.retryInterval = 100ms, .maxRetries = 3});
  f.receive({1, 3});
  for (int i = 0; i < 10; ++i) f.gen.tick(t0 + i * 100ms);
  EXPECT_EQ(asked(f.sink), (std::vector<uint16_t>{2, 2, 2}));
  EXPECT_EQ(f.gen.missing(kMedia), 0u);
}

TEST(NackGenerator, SequencePatterns) {
  struct Case {
    const char* name;
    std::vector<uint16_t> received;
    std::vector<uint16_t> asked;
    std::pair<uint16_t, uint16_t> askedRange{};  // [first, end) asked after `asked`
  };
  // The default window is 512 packets.
  const Case cases[] = {
      {"in order", {1, 2, 3, 4}, {}},
      {"reordered before the tick", {1, 3, 2, 4}, {}},
      {"duplicate", {1, 2, 2, 3}, {}},
      {"older than the first packet", {10, 5, 11}, {}},
      {"older than the first packet across the wrap", {0, 65535, 1}, {}},
      {"wrap-around", {65533, 65535, 1}, {65534, 0}},
      {"late packet across the wrap", {65534, 1, 65535, 0}, {}},
      {"jump beyond the window starts afresh", {1, 2, 2000, 2002}, {2001}},
      {"long gap inside the window", {1, 300}, {}, {2, 300}},
      {"jump of exactly the window", {1, 513}, {}, {2, 513}},
      {"jump one past the window starts afresh", {1, 514}, {}},
  };
  // For {1, 513} the jump of 512 equals the window, so 2 to 512 are asked; {1, 514} jumps 513 and
  // restarts tracking with nothing asked. A packet older than the first one seen, even across the
  // wrap as 65535 after 0, is ignored and does not open a gap.
  for (const auto& c : cases) {
    GeneratorFixture f;
    for (uint16_t s : c.received) f.receive({s});
    f.gen.tick(t0);
    std::vector<uint16_t> want = c.asked;
    for (uint16_t s = c.askedRange.first; s < c.askedRange.second; ++s) want.push_back(s);
    EXPECT_EQ(asked(f.sink), want) << c.name;
  }
}

TEST(NackGenerator, SplitsLongListsIntoSeveralPackets) {
  GeneratorFixture f;
  // Every other packet lost: more numbers than one NACK packet carries.
  for (uint16_t s = 0; s < 1000; s += 2) f.receive({s});
  f.gen.tick(t0);
  // Each packet is held to kMaxRtcpPacketSize, so the list is spread over several packets.
  EXPECT_GT(f.sink.rtcp.size(), 1u);
  for (const auto& packet : f.sink.rtcp) EXPECT_LE(packet.size(), kMaxRtcpPacketSize);
  // The newest is 998 and the 512-packet window reaches back to 487, so the odd numbers 487 to 997
  // remain: (997 - 487) / 2 + 1 = 256.
  auto all = asked(f.sink);
  // Only the window behind the newest packet is tracked.
  EXPECT_EQ(all.size(), 256u);  // 487, 489, ... 997
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(all.back(), 997);
}

TEST(NackGenerator, OnlyForStreamsNegotiatedWithNack) {
  // Any list without the exact pair ("nack", "") turns the generator off for the stream, including
  // ("nack", "pli").
  for (auto fb : {std::vector<RtcpFeedback>{}, {{"nack", "pli"}}, {{"ccm", "fir"}}}) {
    GeneratorFixture f({}, fb);
    f.receive({1, 5});
    f.gen.tick(t0);
    EXPECT_TRUE(f.sink.rtcp.empty());
  }
  GeneratorFixture f;
  // Packets for an unbound SSRC are ignored, even with a gap from 1 to 9.
  auto other = makeRtp(kMedia + 1, 1), other2 = makeRtp(kMedia + 1, 9);
  f.gen.onRtpReceived(view(other), t0, false);
  f.gen.onRtpReceived(view(other2), t0, false);
  f.gen.tick(t0);
  EXPECT_TRUE(f.sink.rtcp.empty());
  f.receive({1, 3});
  // Unbinding drops the pending gap at 2, so the tick that follows sends nothing.
  f.gen.unbindRemoteStream(kMedia);
  f.gen.tick(t0);
  EXPECT_TRUE(f.sink.rtcp.empty());
}

struct ResponderFixture {
  explicit ResponderFixture(StreamInfo info = videoStream(kMedia, {{"nack", ""}}),
                            NackResponderConfig config = {})
      : responder(sink.env(), config) {
    responder.bindLocalStream(info, t0);
  }
  std::vector<uint8_t> send(uint16_t seq) {
    // Timestamp and payload size (50 to 149 bytes) change with seq, so every stored packet differs
    // and a resend from the wrong slot would not compare equal.
    auto p = makeRtp(kMedia, seq, seq * 10u, 50 + seq % 100);
    responder.onRtpSent(view(p), t0);
    return p;
  }
  void nack(std::vector<uint16_t> lost, uint32_t media = kMedia) {
    std::vector<uint8_t> out(kMaxRtcpPacketSize);
    // The NACK carries sender SSRC 7, and the first message parsed back from it goes straight to
    // the responder.
    out.resize(writeNack(out, 7, media, lost));
    RtcpReader reader(out);
    responder.onRtcpReceived(*reader.next(), t0);
  }
  RecordingSink sink;
  NackResponder responder;
};

TEST(NackResponder, ResendsFromTheLast1024AndIgnoresOlderOrUnknown) {
  ResponderFixture f;
  std::vector<std::vector<uint8_t>> sent;
  // 2000 packets into the default 1024-slot history leave 976 to 1999, since 1999 - 1023 = 976.
  for (uint16_t s = 0; s < 2000; ++s) sent.push_back(f.send(s));
  // 976 is the oldest kept; 975 was overwritten; 2500 never sent.
  f.nack({975, 976, 1500, 1999, 2500});
  // Only the three still in history come back, in the order the NACK lists them.
  ASSERT_EQ(f.sink.resent.size(), 3u);
  EXPECT_EQ(f.sink.resent[0], sent[976]);
  EXPECT_EQ(f.sink.resent[1], sent[1500]);
  EXPECT_EQ(f.sink.resent[2], sent[1999]);
  // A NACK for another stream is not ours.
  f.nack({1999}, kMedia + 1);
  EXPECT_EQ(f.sink.resent.size(), 3u);
}

TEST(NackResponder, HistoryIsAPowerOfTwoFrom16To32768) {
  struct Case {
    size_t history;
    uint16_t kept;
  } cases[] = {{1024, 1024}, {1000, 512}, {8, 16}, {32768, 32768}, {65536, 32768}};
  // Requested sizes are rounded down to a power of two and held between 16 and 32768: 1000 becomes
  // 512, 8 becomes 16 and 65536 becomes 32768.
  for (const auto& c : cases) {
    ResponderFixture f(videoStream(kMedia, {{"nack", ""}}), {.history = c.history});
    for (uint32_t s = 0; s <= c.kept; ++s) f.send(uint16_t(s));
    // The newest `kept` packets are 1 ... kept; 0 was overwritten.
    f.nack({0, 1});
    ASSERT_EQ(f.sink.resent.size(), 1u) << c.history;
    EXPECT_EQ(ConstRtpView::parse(f.sink.resent[0])->sequence(), 1) << c.history;
  }
}

TEST(NackResponder, KeepsPacketsAcrossTheWrapAround) {
  ResponderFixture f;
  std::vector<uint8_t> a, b;
  // Sends 65000 to 65635 across the 16-bit wrap; the last 1024 reach back to 64612, so both 65530
  // and the wrapped 50 are still held.
  for (uint32_t s = 65000; s < 65536 + 100; ++s) {
    auto p = f.send(uint16_t(s));
    if (s == 65530) a = p;
    if (s == 65536 + 50) b = p;
  }
  f.nack({65530, 50});
  ASSERT_EQ(f.sink.resent.size(), 2u);
  EXPECT_EQ(f.sink.resent[0], a);
  EXPECT_EQ(f.sink.resent[1], b);
}

TEST(NackResponder, ResendsAsRtxWhenTheStreamHasIt) {
  StreamInfo info = videoStream(kMedia, {{"nack", ""}});
  // With an RTX SSRC and payload type, each resend is wrapped in a new packet on that SSRC, and
  // unwrapRtx with the media SSRC and payload type 96 restores the original bytes.
  info.rtxSsrc = 0x5555;
  info.rtxPayloadType = 97;
  ResponderFixture f(info);
  auto p10 = f.send(10);
  auto p11 = f.send(11);
  f.nack({10, 11});
  ASSERT_EQ(f.sink.resent.size(), 2u);
  const std::vector<uint8_t>* originals[] = {&p10, &p11};
  for (size_t i = 0; i < 2; ++i) {
    auto rtx = f.sink.resent[i];
    auto v = ConstRtpView::parse(rtx);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->ssrc(), 0x5555u);
    EXPECT_EQ(v->payloadType(), 97);
    EXPECT_EQ(v->sequence(), i);  // the RTX stream's own numbering
    auto n = unwrapRtx(rtx, kMedia, 96);
    ASSERT_TRUE(n);
    rtx.resize(*n);
    EXPECT_EQ(rtx, *originals[i]);
  }
}

TEST(NackResponder, KeepsNothingForStreamsWithoutNack) {
  // ("nack", "pli") alone does not enable the history, so nothing is kept to resend.
  ResponderFixture f(videoStream(kMedia, {{"nack", "pli"}}));
  f.send(1);
  f.nack({1});
  EXPECT_TRUE(f.sink.resent.empty());
}

}  // namespace
}  // namespace nimbrel::rtc
