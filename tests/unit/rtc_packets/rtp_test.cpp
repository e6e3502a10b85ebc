/*
 * Tests the RTP packet views, the packet builder, and the RTX and sequence helpers against two
 * hand-built fixtures. ConstRtpView::parse checks a byte span and returns an optional view whose
 * accessors read header fields, CSRCs, extensions and payload in place. RtpView::parse does the
 * same over mutable bytes and adds setters that overwrite fields without moving anything. buildRtp
 * writes into a caller buffer and returns the length, with zero meaning refusal, and must
 * reproduce the fixtures exactly. wrapRtx and unwrapRtx convert a packet to its retransmission
 * form and back, and the sequence tests pin seqNewer and SequenceUnwrapper at the 16-bit wrap.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "rtc/rtp.h"

namespace nimbrel::rtc {
namespace {

using Bytes = std::vector<uint8_t>;

// Marker, PT 96, seq 1234, ts 5678, SSRC deadbeef; one-byte extensions:
// id 3 = 00 05, id 1 = aa; payload 01 02 03.
const Bytes kOneByte = {0x90, 0xe0, 0x04, 0xd2, 0x00, 0x00, 0x16, 0x2e, 0xde,
                        0xad, 0xbe, 0xef, 0xbe, 0xde, 0x00, 0x02, 0x31, 0x00,
                        0x05, 0x10, 0xaa, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03};
// Padding, two CSRCs, two-byte extensions (id 7 empty, id 5 = 01 02 03),
// payload ff ee, 3 bytes of padding.
const Bytes kTwoByte = {0xb2, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00,
                        0x00, 0x03, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x0b,
                        0x10, 0x00, 0x00, 0x02, 0x07, 0x00, 0x05, 0x03, 0x01, 0x02,
                        0x03, 0x00, 0xff, 0xee, 0x00, 0x00, 0x03};

TEST(RtpView, ParsesOneByteExtensions) {
  auto p = ConstRtpView::parse(kOneByte);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->version(), 2);
  EXPECT_TRUE(p->marker());
  EXPECT_TRUE(p->hasExtension());
  EXPECT_FALSE(p->padding());
  EXPECT_EQ(p->payloadType(), 96);
  EXPECT_EQ(p->sequence(), 1234);
  EXPECT_EQ(p->timestamp(), 5678u);
  EXPECT_EQ(p->ssrc(), 0xdeadbeefu);
  // 12 fixed bytes, plus the 4-byte extension header, plus 8 bytes: the two elements take 1+2 and
  // 1+1 bytes, padded to two words.
  EXPECT_EQ(p->headerSize(), 24u);
  EXPECT_EQ(Bytes(p->payload().begin(), p->payload().end()), (Bytes{1, 2, 3}));
  // The two value bytes of element 3 are read big-endian as one 16-bit number.
  EXPECT_EQ(p->transportSequence(3), 5);
  auto one = p->extension(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(Bytes(one->begin(), one->end()), Bytes{0xaa});
  EXPECT_FALSE(p->extension(2));
  EXPECT_FALSE(p->extension(15));
  EXPECT_FALSE(p->transportSequence(1));  // one byte long, not a sequence number
}

TEST(RtpView, ParsesCsrcsTwoByteExtensionsAndPadding) {
  auto p = ConstRtpView::parse(kTwoByte);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->marker());
  ASSERT_EQ(p->csrcCount(), 2);
  EXPECT_EQ(p->csrc(0), 10u);
  EXPECT_EQ(p->csrc(1), 11u);
  EXPECT_EQ(p->extensionProfile(), 0x1000);
  // The count includes the final byte that holds it, so these 3 bytes are the last 3 of the
  // packet.
  EXPECT_EQ(p->paddingSize(), 3u);
  EXPECT_EQ(Bytes(p->payload().begin(), p->payload().end()), (Bytes{0xff, 0xee}));
  auto empty = p->extension(7);
  ASSERT_TRUE(empty);
  // The two-byte form allows a zero-length element, and it is found as present but empty, not
  // absent.
  EXPECT_TRUE(empty->empty());
  auto five = p->extension(5);
  ASSERT_TRUE(five);
  EXPECT_EQ(Bytes(five->begin(), five->end()), (Bytes{1, 2, 3}));
}

TEST(RtpView, RejectsMalformedPackets) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes base(kOneByte);
  // Copies the valid fixture and changes one byte, so each case breaks exactly one thing.
  auto with = [&](size_t i, uint8_t v) {
    Bytes b = base;
    b[i] = v;
    return b;
  };
  const Case cases[] = {
      {"shorter than the fixed header", Bytes(base.begin(), base.begin() + 11)},
      {"version 1", with(0, 0x50)},
      {"CSRCs beyond the end", Bytes{0x8f, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 1}},
      {"extension header cut", Bytes(base.begin(), base.begin() + 14)},
      {"extension longer than the packet", with(15, 0x09)},
      {"padding count zero",
       [] {
         Bytes b = kTwoByte;
         b.back() = 0;
         return b;
       }()},
      {"padding beyond the payload",
       [] {
         Bytes b = kTwoByte;
         b.back() = 7;
         return b;
       }()},
      {"padding bit without bytes", Bytes{0xa0, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}},
  };
  for (const auto& c : cases) EXPECT_FALSE(ConstRtpView::parse(c.bytes)) << c.name;
  // A bare 12-byte header with no CSRCs, extension or padding is valid and has an empty payload.
  EXPECT_TRUE(ConstRtpView::parse(Bytes{0x80, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}));
}

// Each limit on both sides: a header or padding that ends exactly at the
// end of the packet is whole, one word or byte more is not.
TEST(RtpView, HeaderAndPaddingLimits) {
  struct Case {
    const char* name;
    Bytes bytes;
    // An expected header size of nothing means the packet is rejected.
    std::optional<size_t> header;  // nothing: rejected
    size_t payload = 0;
  };
  const Bytes fixed = {0, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  // The first byte sets version 2 (0x80), the CSRC count (low nibble), the extension bit (0x10)
  // and the padding bit (0x20).
  auto packet = [&](uint8_t first, Bytes rest) {
    Bytes b = fixed;
    b[0] = first;
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
  };
  const Case cases[] = {
      {"two CSRCs, exactly", packet(0x82, Bytes(8, 9)), 20},
      {"two CSRCs, one byte short", packet(0x82, Bytes(7, 9)), {}},
      {"empty extension block, exactly", packet(0x90, {0xbe, 0xde, 0, 0}), 16},
      {"extension header, one byte short", packet(0x90, {0xbe, 0xde, 0}), {}},
      {"one extension word, exactly", packet(0x90, {0xbe, 0xde, 0, 1, 0x10, 1, 0, 0}), 20},
      {"one extension word, one byte short", packet(0x90, {0xbe, 0xde, 0, 1, 0x10, 1, 0}), {}},
      {"CSRC then extension, exactly", packet(0x91, {0, 0, 0, 7, 0xbe, 0xde, 0, 0}), 20},
      {"padding of the whole payload", packet(0xa0, {0, 0, 0, 4}), 12, 0},
      {"padding one more than the payload", packet(0xa0, {0, 0, 0, 5}), {}},
      {"padding of one byte", packet(0xa0, {7, 7, 7, 1}), 12, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In a heap block of exactly its size, so that the sanitizer reports a
    // read past the end (a vector's spare capacity would hide it).
    auto exact = std::make_unique<uint8_t[]>(c.bytes.size());
    std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
    std::span<const uint8_t> bytes(exact.get(), c.bytes.size());
    // With the padding bit set, the expected outcome depends on the padding check, so those cases
    // are compared only through parse.
    if (!(c.bytes[0] & 0x20)) {
      EXPECT_EQ(rtpHeaderSize(bytes), c.header);
    }
    auto p = ConstRtpView::parse(bytes);
    ASSERT_EQ(p.has_value(), c.header.has_value());
    if (!p) continue;
    EXPECT_EQ(p->headerSize(), *c.header);
    EXPECT_EQ(p->payload().size(), c.payload);
  }
}

TEST(RtpView, ExtensionLookupStopsAtMalformedElements) {
  // One-byte element claiming 16 bytes in a 4-byte block.
  Bytes b = {0x90, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xbe, 0xde, 0, 1, 0x2f, 0, 0, 0};
  auto p = ConstRtpView::parse(b);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->extension(2));
  // Unknown profile: no extension readable.
  Bytes c = {0x90, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0x12, 0x34, 0, 1, 0x10, 1, 0, 0};
  EXPECT_FALSE(ConstRtpView::parse(c)->extension(1));
}

TEST(RtpView, RewritesInPlace) {
  Bytes b = kOneByte;
  auto p = RtpView::parse(b);
  ASSERT_TRUE(p);
  p->setSsrc(0x01020304);
  p->setPayloadType(100);
  p->setSequence(65535);
  p->setTimestamp(0xfffffffe);
  p->setMarker(false);
  EXPECT_TRUE(p->setTransportSequence(3, 0xbeef));
  EXPECT_FALSE(p->setTransportSequence(1, 1));  // wrong length
  EXPECT_FALSE(p->setTransportSequence(4, 1));  // absent
  auto q = ConstRtpView::parse(b);
  EXPECT_EQ(q->ssrc(), 0x01020304u);
  EXPECT_EQ(q->payloadType(), 100);
  EXPECT_FALSE(q->marker());
  EXPECT_EQ(q->sequence(), 65535);
  EXPECT_EQ(q->timestamp(), 0xfffffffeu);
  EXPECT_EQ(q->transportSequence(3), 0xbeef);
  EXPECT_EQ(q->extension(1)->front(), 0xaa);
  // Everything else unchanged: extension header, the other element, payload.
  EXPECT_EQ(Bytes(b.begin() + 12, b.begin() + 17),
            Bytes(kOneByte.begin() + 12, kOneByte.begin() + 17));
  EXPECT_EQ(Bytes(b.begin() + 19, b.end()), Bytes(kOneByte.begin() + 19, kOneByte.end()));
}

TEST(BuildRtp, WritesTheSameBytesAsTheFixtures) {
  const uint8_t twcc[] = {0x00, 0x05};
  const uint8_t one[] = {0xaa};
  const RtpExtension exts[] = {{3, twcc}, {1, one}};
  const uint8_t payload[] = {1, 2, 3};
  Bytes out(100);
  // In order: marker, payload type, sequence, timestamp, SSRC and an empty CSRC list, matching
  // kOneByte's comment.
  RtpHeader h{true, 96, 1234, 5678, 0xdeadbeef, {}};
  size_t n = buildRtp(out, h, exts, payload);
  out.resize(n);
  EXPECT_EQ(out, kOneByte);

  const uint32_t csrcs[] = {10, 11};
  const uint8_t five[] = {1, 2, 3};
  const RtpExtension two[] = {{7, {}}, {5, five}};  // empty value: two-byte form
  Bytes out2(100);
  RtpHeader h2{false, 96, 1, 2, 3, csrcs};
  // The payload is taken from the fixture's bytes 32 and 33. The final 3 asks for three padding
  // bytes, with the count in the last of them.
  n = buildRtp(out2, h2, two, std::span<const uint8_t>(kTwoByte).subspan(32, 2), 3);
  out2.resize(n);
  EXPECT_EQ(out2, kTwoByte);
}

TEST(BuildRtp, PicksTheFormAndRefusesWhatCannotBeWritten) {
  const uint8_t v[] = {9, 9};
  Bytes out(1500);
  RtpHeader h{false, 96, 1, 2, 3, {}};
  // Id 20 is above the one-byte form's range of 1..14, so the builder has to switch to the
  // two-byte profile 0x1000.
  const RtpExtension high[] = {{20, v}};
  size_t n = buildRtp(out, h, high, {});
  ASSERT_GT(n, 0u);
  auto p = ConstRtpView::parse(std::span(out.data(), n));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->extensionProfile(), 0x1000);
  EXPECT_EQ(p->transportSequence(20), 0x0909);

  const RtpExtension zero[] = {{0, v}};
  // Id 0 cannot be written in either form, so the whole packet is refused.
  EXPECT_EQ(buildRtp(out, h, zero, {}), 0u);
  Bytes tiny(11);
  EXPECT_EQ(buildRtp(tiny, h, {}, {}), 0u);
  // A buffer of exactly the 12-byte fixed header is enough for a packet with no extensions or
  // payload.
  EXPECT_EQ(buildRtp(std::span(out.data(), 12), h, {}, {}), 12u);
}

TEST(Rtx, WrapsAsRfc4588AndUnwrapsBack) {
  // An RTX packet is the original plus the 2-byte original sequence number, so this buffer fits
  // exactly.
  Bytes rtx(kOneByte.size() + 2);
  ASSERT_EQ(wrapRtx(kOneByte, rtx, 0x11111111, 97, 777), rtx.size());
  // Header with the RTX stream's PT, sequence and SSRC, extensions kept,
  // then the original sequence number (1234) before the original payload.
  Bytes want = kOneByte;
  // 0x80 keeps the original marker bit beside the new payload type 97.
  want[1] = 0x80 | 97;
  // 777 = 0x0309, the RTX stream's sequence.
  want[2] = 0x03, want[3] = 0x09;
  want[8] = want[9] = want[10] = want[11] = 0x11;
  // 1234 = 0x04d2 goes right after the 24-byte header, ahead of the original payload.
  want.insert(want.begin() + 24, {0x04, 0xd2});
  EXPECT_EQ(rtx, want);

  // The original SSRC and payload type are supplied by the caller. The result is the restored
  // length, two bytes shorter than the RTX packet.
  auto n = unwrapRtx(rtx, 0xdeadbeef, 96);
  ASSERT_TRUE(n);
  rtx.resize(*n);
  EXPECT_EQ(rtx, kOneByte);
}

TEST(Rtx, KeepsPaddingAndRefusesPacketsWithoutOriginal) {
  Bytes rtx(kTwoByte.size() + 2);
  ASSERT_EQ(wrapRtx(kTwoByte, rtx, 9, 97, 1), rtx.size());
  auto n = unwrapRtx(rtx, 3, 96);
  ASSERT_TRUE(n);
  rtx.resize(*n);
  EXPECT_EQ(rtx, kTwoByte);

  // A padding-only probe (no OSN) and a one-byte payload carry no original.
  Bytes probe(300);
  RtpHeader h{false, 97, 5, 6, 9, {}};
  // 224 bytes of padding and no payload, so there are no two bytes of original sequence to read.
  probe.resize(buildRtp(probe, h, {}, {}, 224));
  EXPECT_FALSE(unwrapRtx(probe, 3, 96));
  const uint8_t one[] = {7};
  Bytes shortOne(20);
  shortOne.resize(buildRtp(shortOne, h, {}, one));
  EXPECT_FALSE(unwrapRtx(shortOne, 3, 96));
  Bytes notRtp = {1, 2, 3};
  EXPECT_FALSE(unwrapRtx(notRtp, 3, 96));
  Bytes small(kOneByte.size() + 1);
  // One byte short of the original plus two, so nothing is written.
  EXPECT_EQ(wrapRtx(kOneByte, small, 1, 2, 3), 0u);
}

TEST(Sequence, NewerAndUnwrapAcrossWrapAround) {
  EXPECT_TRUE(seqNewer(1, 0));
  EXPECT_TRUE(seqNewer(0, 65535));
  EXPECT_FALSE(seqNewer(65535, 0));
  EXPECT_FALSE(seqNewer(5, 5));
  struct Case {
    std::vector<uint16_t> in;
    std::vector<int64_t> out;
  };
  const Case cases[] = {
      {{65534, 65535, 0, 1}, {65534, 65535, 65536, 65537}},
      {{65535, 1, 0}, {65535, 65537, 65536}},
      {{5, 3, 4}, {5, 3, 4}},
      {{0, 65535}, {0, -1}},
      {{100, 32867}, {100, 32867}},
  };
  for (const auto& c : cases) {
    SequenceUnwrapper u;
    std::vector<int64_t> got;
    for (uint16_t s : c.in) got.push_back(u.unwrap(s));
    EXPECT_EQ(got, c.out);
  }
}

}  // namespace
}  // namespace nimbrel::rtc
