/*
 * Checks the RTCP reader and writers against hand-built packets. Each fixture goes through
 * RtcpReader via only(), its fields are compared, and the matching write function must give back
 * the same bytes in a caller-owned buffer. The writers return the number of bytes written, with
 * zero meaning refusal, and written() trims the buffer to that count before comparing. TWCC
 * feedback is decoded through the TwccReader that TransportCcFeedback hands out, and round-tripped
 * through writeTwcc. The last tests cover compound packets, unknown types that map to UnknownRtcp,
 * and a table of broken inputs that validRtcp must reject and the reader must flag.
 */
#include <gtest/gtest.h>

#include <vector>

#include "rtc/rtcp.h"

namespace nimbrel::rtc {
namespace {

using Bytes = std::vector<uint8_t>;

// Hand-made from the RFC layouts.
const Bytes kSr = {0x81, 0xc8, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x01, 0xe6, 0xc5, 0x0b, 0x10, 0x80,
                   0x00, 0x00, 0x00, 0x00, 0x01, 0xe2, 0x40, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00,
                   0x27, 0x10,
                   // report block
                   0x00, 0x00, 0x00, 0x02, 0x19, 0xff, 0xff, 0xfe, 0x00, 0x01, 0x00, 0x05, 0x00,
                   0x00, 0x00, 0x20, 0x12, 0x34, 0x56, 0x78, 0x00, 0x01, 0x80, 0x00};
const Bytes kRr = {0x81, 0xc9, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                   0x02, 0x19, 0xff, 0xff, 0xfe, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00,
                   0x00, 0x20, 0x12, 0x34, 0x56, 0x78, 0x00, 0x01, 0x80, 0x00};
// Expected decode of the single report block that kSr and kRr both carry, so both tests compare
// against one value.
const ReportBlock kBlock{2, 25, -2, 65541, 32, 0x12345678, 0x18000};
const Bytes kSdes = {0x81, 0xca, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,
                     0x01, 0x04, 'a',  'b',  'c',  'd',  0x00, 0x00};
const Bytes kBye = {0x81, 0xcb, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x03, 'b', 'y', 'e'};
const Bytes kPli = {0x81, 0xce, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02};
const Bytes kFir = {0x84, 0xce, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                    0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x07, 0x00, 0x00, 0x00};
// Lost 100, 101, 116 (one pair), 117, 200.
const Bytes kNack = {0x81, 0xcd, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,
                     0x00, 0x64, 0x80, 0x01, 0x00, 0x75, 0x00, 0x00, 0x00, 0xc8, 0x00, 0x00};
// 1 000 000 b/s = 250000 << 2, for SSRC 2.
const Bytes kRemb = {0x8f, 0xce, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                     'R',  'E',  'M',  'B',  0x01, 0x0b, 0xd0, 0x90, 0x00, 0x00, 0x00, 0x02};
// TWCC: base 100, 19 packets: 16 small deltas of 4 (run-length chunk 0x2010),
// then large -40, not received, small 1 (two-bit vector 0xe100); reference
// time 5, feedback count 1, one byte of padding.
const Bytes kTwccRunAndTwoBit = {0xaf, 0xcd, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                 0x02, 0x00, 0x64, 0x00, 0x13, 0x00, 0x00, 0x05, 0x01, 0x20, 0x10,
                                 0xe1, 0x00, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04,
                                 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0xff, 0xd8, 0x01, 0x01};
// TWCC: base 65530 (wraps), 14 packets in a one-bit vector 0xacb9, reference
// time -1, feedback count 7, deltas 10 20 30 0 255 1 2 3, two bytes of
// padding.
const Bytes kTwccOneBit = {0xaf, 0xcd, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                           0x02, 0xff, 0xfa, 0x00, 0x0e, 0xff, 0xff, 0xff, 0x07, 0xac, 0xb9,
                           0x0a, 0x14, 0x1e, 0x00, 0xff, 0x01, 0x02, 0x03, 0x00, 0x02};

// Expects exactly one packet of alternative T and no malformed flag. A failed expectation is
// recorded, but the helper still returns a value-initialised T, so the caller's later checks run
// instead of std::get throwing.
template <class T>
T only(const Bytes& bytes) {
  RtcpReader reader(bytes);
  auto m = reader.next();
  EXPECT_TRUE(m) << "no packet";
  if (!m) return T{};
  EXPECT_TRUE(std::holds_alternative<T>(*m)) << "index " << m->index();
  EXPECT_FALSE(reader.next());
  EXPECT_FALSE(reader.malformed());
  return std::holds_alternative<T>(*m) ? std::get<T>(*m) : T{};
}

// The first `n` bytes of `buffer` (taken after the writer has run).
Bytes written(size_t n, const Bytes& buffer) {
  // n must not exceed buffer.size(). A writer's zero return gives an empty vector, which differs
  // from every fixture, so a refusal fails the comparison.
  return Bytes(buffer.begin(), buffer.begin() + std::ptrdiff_t(n));
}

// p is reused between calls, and push_back copies it after each successful next(), so every entry
// keeps its own values.
std::vector<TwccPacket> decode(const TransportCcFeedback& fb) {
  std::vector<TwccPacket> out;
  TwccReader r = fb.reader();
  TwccPacket p;
  while (r.next(p)) out.push_back(p);
  return out;
}

// Expected decode of kTwccRunAndTwoBit: 100..115 small with delta 4, then 116 large -40, 117 lost
// and 118 small 1. That is nineteen entries, matching the fixture's status count.
std::vector<TwccPacket> twccA() {
  std::vector<TwccPacket> p;
  for (uint16_t s = 100; s < 116; ++s) p.push_back({s, TwccStatus::kSmallDelta, 4});
  p.push_back({116, TwccStatus::kLargeDelta, -40});
  p.push_back({117, TwccStatus::kNotReceived, 0});
  p.push_back({118, TwccStatus::kSmallDelta, 1});
  return p;
}

std::vector<TwccPacket> twccB() {
  // Order of the one-bit vector's symbols. Each 1 takes the next entry of deltas, so the eight
  // ones use up all eight deltas exactly.
  const int bits[] = {1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 1};
  const int32_t deltas[] = {10, 20, 30, 0, 255, 1, 2, 3};
  std::vector<TwccPacket> p;
  size_t d = 0;
  for (int i = 0; i < 14; ++i) {
    // The conversion wraps: at i = 6 the sum 65536 becomes 0, so the sequences run 65530..65535
    // and then 0..7.
    uint16_t seq = uint16_t(65530 + i);
    if (bits[i])
      p.push_back({seq, TwccStatus::kSmallDelta, deltas[d++]});
    else
      p.push_back({seq, TwccStatus::kNotReceived, 0});
  }
  return p;
}

TEST(Rtcp, SenderReportParsesAndIsWrittenByteForByte) {
  auto sr = only<SenderReport>(kSr);
  SenderInfo info{1, 0xe6c50b1080000000ULL, 123456, 100, 10000};
  EXPECT_EQ(sr.info, info);
  ASSERT_EQ(sr.blocks.size(), 1u);
  EXPECT_EQ(sr.blocks[0], kBlock);
  Bytes out(100);
  // std::span(&kBlock, 1) passes the one block without building a container.
  EXPECT_EQ(written(writeSenderReport(out, info, std::span(&kBlock, 1)), out), kSr);
}

TEST(Rtcp, ReceiverReportParsesAndIsWrittenByteForByte) {
  auto rr = only<ReceiverReport>(kRr);
  EXPECT_EQ(rr.ssrc, 1u);
  ASSERT_EQ(rr.blocks.size(), 1u);
  EXPECT_EQ(rr.blocks[0], kBlock);
  Bytes out(100);
  EXPECT_EQ(written(writeReceiverReport(out, 1, std::span(&kBlock, 1)), out), kRr);
  // No blocks: 8 bytes; cumulative loss clamps to 24 bits.
  EXPECT_EQ(writeReceiverReport(out, 1, {}), 8u);
  // The block is copied so that only the loss field changes from the fixture.
  ReportBlock huge = kBlock;
  // The value -100000000 does not fit the signed 24-bit field. The last check expects the most
  // negative value, -0x800000 (-8388608), rather than wrapped bits.
  huge.cumulativeLost = -100000000;
  ASSERT_GT(writeReceiverReport(out, 1, std::span(&huge, 1)), 0u);
  // 32 bytes is the 8-byte header plus one 24-byte block, the same length as kRr.
  Bytes clamped = written(32, out);
  EXPECT_EQ(only<ReceiverReport>(clamped).blocks[0].cumulativeLost, -0x800000);
}

TEST(Rtcp, SourceDescriptionAndGoodbye) {
  auto sdes = only<SourceDescription>(kSdes);
  EXPECT_EQ(sdes.cname(1), "abcd");
  // Lookup by an SSRC that has no chunk gives an empty result, not an empty name.
  EXPECT_FALSE(sdes.cname(2));
  Bytes out(100);
  EXPECT_EQ(written(writeSdesCname(out, 1, "abcd"), out), kSdes);

  auto bye = only<Goodbye>(kBye);
  ASSERT_EQ(bye.count(), 1u);
  EXPECT_EQ(bye.ssrc(0), 1u);
  EXPECT_EQ(bye.reason, "bye");
  const uint32_t ssrcs[] = {1};
  EXPECT_EQ(written(writeBye(out, ssrcs, "bye"), out), kBye);
}

TEST(Rtcp, PictureLossAndFullIntraRequest) {
  auto pli = only<PictureLossIndication>(kPli);
  EXPECT_EQ(pli.senderSsrc, 1u);
  EXPECT_EQ(pli.mediaSsrc, 2u);
  Bytes out(100);
  EXPECT_EQ(written(writePli(out, 1, 2), out), kPli);

  auto fir = only<FullIntraRequest>(kFir);
  EXPECT_EQ(fir.senderSsrc, 1u);
  ASSERT_EQ(fir.count(), 1u);
  // The extra parentheses keep the braced initializer's comma from splitting the macro arguments.
  EXPECT_EQ(fir.entry(0), (FirEntry{2, 7}));
  const FirEntry entries[] = {{2, 7}};
  EXPECT_EQ(written(writeFir(out, 1, entries), out), kFir);
}

TEST(Rtcp, GenericNackWithBitmask) {
  auto nack = only<GenericNack>(kNack);
  EXPECT_EQ(nack.senderSsrc, 1u);
  EXPECT_EQ(nack.mediaSsrc, 2u);
  ASSERT_EQ(nack.count(), 3u);
  EXPECT_EQ(nack.pair(0).pid, 100);
  // Bit 0 of the bitmask stands for pid + 1 (101) and bit 15 for pid + 16 (116). 117 lies beyond
  // that reach, so it opens the second of the three pairs.
  EXPECT_EQ(nack.pair(0).blp, 0x8001);
  std::vector<uint16_t> lost;
  nack.forEachLost([&](uint16_t s) { lost.push_back(s); });
  EXPECT_EQ(lost, (std::vector<uint16_t>{100, 101, 116, 117, 200}));
  Bytes out(100);
  // The writer has to group the decoded list into the same three pairs to match kNack byte for
  // byte.
  EXPECT_EQ(written(writeNack(out, 1, 2, lost), out), kNack);
}

TEST(Rtcp, GenericNackAcrossTheWrapAround) {
  const uint16_t lost[] = {65534, 65535, 0, 14, 15};
  Bytes out(100);
  Bytes bytes = written(writeNack(out, 1, 2, lost), out);
  auto nack = only<GenericNack>(bytes);
  // 65534's bitmask reaches 14 (bit 15); 15 starts a new pair.
  ASSERT_EQ(nack.count(), 2u);
  EXPECT_EQ(nack.pair(0).pid, 65534);
  // 0x8003 sets bit 0 (65535), bit 1 (0, across the wrap) and bit 15 (14). 15 would be offset 17,
  // so it needs its own pair with an empty mask.
  EXPECT_EQ(nack.pair(0).blp, 0x8003);
  EXPECT_EQ(nack.pair(1).pid, 15);
  EXPECT_EQ(nack.pair(1).blp, 0x0000);
  std::vector<uint16_t> back;
  nack.forEachLost([&](uint16_t s) { back.push_back(s); });
  EXPECT_EQ(back, std::vector<uint16_t>(std::begin(lost), std::end(lost)));
  // An empty loss list writes nothing and returns 0, rather than a NACK with no pairs.
  EXPECT_EQ(writeNack(out, 1, 2, {}), 0u);
}

TEST(Rtcp, Remb) {
  auto remb = only<Remb>(kRemb);
  EXPECT_EQ(remb.senderSsrc, 1u);
  EXPECT_EQ(remb.bitrate, 1000000u);
  ASSERT_EQ(remb.count(), 1u);
  EXPECT_EQ(remb.ssrc(0), 2u);
  const uint32_t ssrcs[] = {2};
  Bytes out(100);
  EXPECT_EQ(written(writeRemb(out, 1, 1000000, ssrcs), out), kRemb);
  // Values below 2^18 are exact; larger ones lose only low bits.
  for (uint64_t rate : {0ULL, 262143ULL, 5000000000ULL}) {
    Bytes bytes = written(writeRemb(out, 1, rate, ssrcs), out);
    auto again = only<Remb>(bytes);
    EXPECT_LE(again.bitrate, rate);
    EXPECT_GE(again.bitrate * 1.00001, double(rate));
  }
}

TEST(Rtcp, TwccRunLengthTwoBitVectorSmallAndLargeDeltas) {
  auto fb = only<TransportCcFeedback>(kTwccRunAndTwoBit);
  EXPECT_EQ(fb.senderSsrc, 1u);
  EXPECT_EQ(fb.mediaSsrc, 2u);
  EXPECT_EQ(fb.baseSequence, 100);
  EXPECT_EQ(fb.statusCount, 19);
  EXPECT_EQ(fb.referenceTime, 5);
  EXPECT_EQ(fb.feedbackCount, 1);
  EXPECT_EQ(decode(fb), twccA());
  Bytes out(200);
  auto packets = twccA();
  // Header fields in brace order are sender SSRC, media SSRC, reference time and feedback count,
  // as the parsed values above show. The writer must also pick a run-length chunk and then a
  // two-bit vector to reproduce the fixture.
  EXPECT_EQ(written(writeTwcc(out, {1, 2, 5, 1}, packets), out), kTwccRunAndTwoBit);
}

TEST(Rtcp, TwccOneBitVectorAcrossTheWrapAround) {
  auto fb = only<TransportCcFeedback>(kTwccOneBit);
  EXPECT_EQ(fb.baseSequence, 65530);
  EXPECT_EQ(fb.referenceTime, -1);
  EXPECT_EQ(fb.feedbackCount, 7);
  EXPECT_EQ(decode(fb), twccB());
  Bytes out(200);
  auto packets = twccB();
  EXPECT_EQ(written(writeTwcc(out, {1, 2, -1, 7}, packets), out), kTwccOneBit);
}

TEST(Rtcp, TwccWriterRoundTripsLongAndMixedPatterns) {
  struct Case {
    const char* name;
    std::vector<int> pattern;  // -1 lost, else the delta
  };
  // 9000 statuses with only the first and last received: everything in between is one long loss.
  std::vector<int> longLoss(9000, -1);
  longLoss.front() = 3;
  longLoss.back() = 300;
  std::vector<int> alternating;
  // Multiples of 3 are lost. Other multiples of 5 get -7, a large delta. Everything else uses i
  // itself (below 100), a small delta. Example: 0 lost, 1 small, 5 large, 15 lost.
  for (int i = 0; i < 100; ++i) alternating.push_back(i % 3 == 0 ? -1 : (i % 5 == 0 ? -7 : i));
  const Case cases[] = {
      {"one packet", {0}},
      {"a long loss", longLoss},
      {"alternating with large deltas", alternating},
      {"only large", {1000, -1000, 32767, -32768, 256, 256, 256, 256, 256}},
  };
  for (const auto& c : cases) {
    std::vector<TwccPacket> packets;
    for (size_t i = 0; i < c.pattern.size(); ++i) {
      int d = c.pattern[i];
      // 0..255 fits a small delta and anything else needs a large one, so "only large" includes
      // 256 and the int16 extremes.
      TwccStatus s = d == -1              ? TwccStatus::kNotReceived
                     : d >= 0 && d <= 255 ? TwccStatus::kSmallDelta
                                          : TwccStatus::kLargeDelta;
      // Sequences start at 40000, and 9000 entries end at 48999, so these cases never wrap.
      packets.push_back({uint16_t(40000 + i), s, s == TwccStatus::kNotReceived ? 0 : d});
    }
    Bytes out(40000);
    size_t n = writeTwcc(out, {9, 8, 123456, 200}, packets);
    ASSERT_GT(n, 0u) << c.name;
    // The length must be a multiple of four, so the writer pads whenever the chunks and deltas
    // leave a remainder.
    EXPECT_EQ(n % 4, 0u);
    Bytes bytes = written(n, out);
    auto fb = only<TransportCcFeedback>(bytes);
    EXPECT_EQ(fb.referenceTime, 123456) << c.name;
    EXPECT_EQ(decode(fb), packets) << c.name;
  }
  // A long loss costs one run-length chunk, not thousands of statuses.
  Bytes out(40000);
  std::vector<TwccPacket> packets;
  for (size_t i = 0; i < longLoss.size(); ++i)
    packets.push_back({uint16_t(i),
                       longLoss[i] < 0 ? TwccStatus::kNotReceived : TwccStatus::kSmallDelta,
                       std::max(longLoss[i], 0)});
  // 300 is outside the 0..255 small range, so the last status changes to large; the first packet's
  // 3 stays small.
  packets.back().status = TwccStatus::kLargeDelta;
  // Here 9000 statuses must take no more than 40 bytes in total.
  EXPECT_LE(writeTwcc(out, {}, packets), 40u);
}

TEST(Rtcp, TwccWriterRefusesWhatItCannotEncode) {
  Bytes out(200);
  EXPECT_EQ(writeTwcc(out, {}, {}), 0u);
  const TwccPacket tooLarge[] = {{1, TwccStatus::kLargeDelta, 40000}};
  // 40000 exceeds the 16-bit signed range, which "only large" shows is accepted up to 32767 and
  // down to -32768.
  EXPECT_EQ(writeTwcc(out, {}, tooLarge), 0u);
  const TwccPacket gap[] = {{1, TwccStatus::kSmallDelta, 1}, {3, TwccStatus::kSmallDelta, 1}};
  // Sequence 2 is missing between 1 and 3. The writer needs consecutive sequences and refuses
  // rather than inventing a status.
  EXPECT_EQ(writeTwcc(out, {}, gap), 0u);
  auto packets = twccA();
  // twccA encodes to the 44-byte fixture, so a 40-byte buffer is too small and nothing is written.
  EXPECT_EQ(writeTwcc(std::span(out.data(), 40), {}, packets), 0u);
}

TEST(Rtcp, TwccStatusVectorMayCoverMoreThanTheCount) {
  // Three packets in a one-bit vector (received, lost, received), the other
  // eleven symbols unused.
  const Bytes b = {0x8f, 0xcd, 0x00, 0x05, 0, 0, 0, 1, 0,    0,    0,    2,
                   0x00, 0x0a, 0x00, 0x03, 0, 0, 1, 0, 0xa8, 0x00, 0x05, 0x06};
  // The decode stops at the status count of 3 even though the chunk has room for fourteen symbols.
  auto fb = only<TransportCcFeedback>(b);
  EXPECT_EQ(decode(fb), (std::vector<TwccPacket>{{10, TwccStatus::kSmallDelta, 5},
                                                 {11, TwccStatus::kNotReceived, 0},
                                                 {12, TwccStatus::kSmallDelta, 6}}));
}

TEST(Rtcp, CompoundPacketsAndUnknownTypes) {
  Bytes compound = kSr;
  compound.insert(compound.end(), kSdes.begin(), kSdes.end());
  compound.insert(compound.end(), kPli.begin(), kPli.end());
  // Neither this APP packet nor the RTPFB packet with FMT 3 is a modelled type.
  const Bytes app = {0x80, 0xcc, 0x00, 0x02, 0, 0, 0, 1, 'n', 'a', 'm', 'e'};
  const Bytes tmmbr = {0x83, 0xcd, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 2};  // RTPFB FMT 3
  compound.insert(compound.end(), app.begin(), app.end());
  compound.insert(compound.end(), tmmbr.begin(), tmmbr.end());
  RtcpReader reader(compound);
  std::vector<size_t> kinds;
  while (auto m = reader.next()) kinds.push_back(m->index());
  EXPECT_FALSE(reader.malformed());
  // These are variant indices. SR, SDES and PLI land at 0, 2 and 4, and both unmodelled packets
  // land at 9, the alternative the later only<UnknownRtcp> confirms.
  EXPECT_EQ(kinds, (std::vector<size_t>{0, 2, 4, 9, 9}));
  EXPECT_TRUE(validRtcp(compound));
  auto unknown = only<UnknownRtcp>(tmmbr);
  EXPECT_EQ(unknown.type, 205);
  EXPECT_EQ(unknown.count, 3);
  // The body is the 12-byte packet minus its 4-byte common header. The count field keeps the FMT
  // value 3.
  EXPECT_EQ(unknown.body.size(), 8u);
}

TEST(Rtcp, RejectsMalformedPackets) {
  // The lambda takes the bytes by value, so each case edits its own copy and the fixtures stay
  // intact.
  auto edit = [](Bytes b, size_t i, uint8_t v) {
    b[i] = v;
    return b;
  };
  // Drops the last n bytes. The cases combine it with a header edit so that the length word
  // matches the shorter packet.
  auto cut = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.end() - n); };
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Each case breaks one rule of otherwise valid fixtures, from the common header to the per-type
  // body checks.
  const Case cases[] = {
      {"empty", {}},
      {"three bytes", {0x80, 0xc9, 0x00}},
      {"version 1", edit(kPli, 0, 0x41)},
      {"length beyond the buffer", edit(kPli, 3, 0x03)},
      {"SR missing its block", edit(kSr, 0, 0x82)},
      {"RR with a cut block", edit(kRr, 3, 0x05)},
      {"RR header without its block", edit(cut(kRr, 24), 3, 0x01)},
      {"padding larger than the body", edit(edit(kPli, 0, 0xa1), 11, 0x09)},
      {"NACK without pairs", edit(cut(kNack, 12), 3, 0x02)},
      {"FIR without entries", edit(cut(kFir, 8), 3, 0x02)},
      {"REMB listing more SSRCs", edit(kRemb, 16, 0x02)},
      {"REMB bitrate overflowing 64 bits", edit(kRemb, 17, 0xff)},
      {"SDES item beyond the chunk", edit(kSdes, 9, 0x09)},
      {"SDES without terminator", edit(edit(kSdes, 14, 'e'), 15, 'f')},
      {"SDES item type in the last byte", edit(edit(kSdes, 9, 0x05), 15, 'f')},
      {"SDES terminator without its own null padding",
       {0xa1, 0xca, 0x00, 0x03, 0, 0, 0, 1, 0x01, 0x03, 'a', 'b', 'c', 0x00, 0x00, 0x02}},
      {"BYE reason beyond the packet", edit(kBye, 8, 0x04)},
      {"padding count zero", edit(kTwccOneBit, 31, 0x00)},
      {"padding larger than the packet", edit(kTwccOneBit, 31, 0x40)},
      {"TWCC with status count 0", edit(kTwccOneBit, 15, 0x00)},
      {"TWCC deltas missing", edit(kTwccOneBit, 15, 0x1c)},
      {"TWCC reserved symbol", edit(kTwccRunAndTwoBit, 22, 0xf1)},
      {"TWCC chunks missing", edit(edit(kTwccOneBit, 14, 0x40), 15, 0x00)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(validRtcp(c.bytes)) << c.name;
    RtcpReader reader(c.bytes);
    while (reader.next()) {
    }
    // An empty buffer is still invalid for validRtcp, but the reader only yields no packet and
    // sets no malformed flag.
    EXPECT_EQ(reader.malformed(), !c.bytes.empty()) << c.name;
  }
  // A malformed packet after a good one: the good one is still read.
  Bytes tail = kPli;
  // A header claiming 9 more words with none present follows a valid PLI.
  tail.insert(tail.end(), {0x81, 0xcd, 0x00, 0x09});
  RtcpReader reader(tail);
  // Packets read before the broken one are still returned. Reading stops at the broken packet and
  // sets the malformed flag.
  EXPECT_TRUE(reader.next());
  EXPECT_FALSE(reader.next());
  EXPECT_TRUE(reader.malformed());
}

}  // namespace
}  // namespace nimbrel::rtc
