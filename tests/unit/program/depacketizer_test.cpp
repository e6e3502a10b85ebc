/*
 * Table-driven checks that each codec's depacketizer turns one RTP payload into the bytes handed
 * to the decoder, and that CodecSpec maps MIME types to a container format and recognises key
 * frames and partition heads. runCases feeds a list of payloads through one depacketizer in order,
 * so state such as an unfinished H.264 fragment carries from one case into the next. Each output
 * vector is prefilled, so results are checked as appended bytes, and a failure must leave the
 * vector untouched.
 */
#include "program/depacketizer.h"

#include <gtest/gtest.h>

#include "program/codec_spec.h"

namespace nimbrel::program {
namespace {

using Bytes = std::vector<uint8_t>;

struct Case {
  const char* name;
  Bytes payload;
  std::optional<Bytes> out;  // empty: an error
};

void runCases(const char* codec, Depacketizer& d, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // unpack appends rather than replaces: the 0xEE sentinel must survive, and on error nothing
    // may be appended after it.
    Bytes out = {0xEE};  // what was there before is kept
    auto r = d.unpack(c.payload, out);
    if (!c.out) {
      EXPECT_FALSE(r.ok()) << codec << ": " << c.name;
      EXPECT_EQ(out, Bytes{0xEE}) << codec << ": " << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << codec << ": " << c.name << ": " << r.error().message();
    Bytes want = {0xEE};
    want.insert(want.end(), c.out->begin(), c.out->end());
    EXPECT_EQ(out, want) << codec << ": " << c.name;
  }
}

TEST(Depacketizer, VP8StripsEveryDescriptorForm) {
  auto d = newVP8Depacketizer();
  runCases(
      "vp8", *d,
      {
          {"empty", {}, std::nullopt},
          {"descriptor only", {0x10}, std::nullopt},
          {"plain", {0x10, 0xAA, 0xBB}, Bytes{0xAA, 0xBB}},
          {"X without its byte", {0x90}, std::nullopt},
          {"X, 7-bit picture id", {0x90, 0x80, 0x05, 0xAA}, Bytes{0xAA}},
          {"X, 15-bit picture id", {0x90, 0x80, 0x81, 0x02, 0xAA}, Bytes{0xAA}},
          {"X, 15-bit picture id cut", {0x90, 0x80, 0x81}, std::nullopt},
          {"X, I L T K", {0x90, 0xF0, 0x81, 0x02, 0x07, 0x20, 0xAA, 0xBB}, Bytes{0xAA, 0xBB}},
          {"X, I L T K cut before payload", {0x90, 0xF0, 0x81, 0x02, 0x07, 0x20}, std::nullopt},
          {"X, picture id missing", {0x90, 0x80}, std::nullopt},
      });
}

TEST(Depacketizer, VP9ParsesTheDescriptorAndKeepsP) {
  VP9Depacketizer d;
  // In the first byte 0x80 is I, 0x40 P, 0x20 L, 0x10 F, 0x08 B, 0x04 E and 0x02 V. Flexible-mode
  // reference bytes chain while their low bit is set: 0x03 0x04 is two references, and four are
  // refused. In the V case the SS byte 0x18 means one spatial layer with sizes and a group; 0x0500
  // by 0x02D0 is 1280 by 720, then one group entry 0x04 with a single reference 0x01.
  runCases(
      "vp9", d,
      {
          {"empty", {}, std::nullopt},
          {"descriptor only", {0x08}, std::nullopt},
          {"plain B", {0x0C, 0xAA}, Bytes{0xAA}},
          {"I 7-bit", {0x88, 0x05, 0xAA}, Bytes{0xAA}},
          {"I 15-bit", {0x88, 0x81, 0x02, 0xAA}, Bytes{0xAA}},
          {"I 15-bit cut", {0x88, 0x81}, std::nullopt},
          {"L non-flexible", {0xA8, 0x05, 0x00, 0x01, 0xAA}, Bytes{0xAA}},
          {"F P with two references", {0xD8, 0x05, 0x03, 0x04, 0xAA}, Bytes{0xAA}},
          {"F P with four references", {0xD8, 0x05, 0x03, 0x03, 0x03, 0x04, 0xAA}, std::nullopt},
          {"F P references run off", {0xD8, 0x05, 0x03}, std::nullopt},
          {"V with sizes and a group",
           {0x8A, 0x05, 0x18, 0x05, 0x00, 0x02, 0xD0, 0x01, 0x04, 0x01, 0xAA},
           Bytes{0xAA}},
          {"V group cut", {0x8A, 0x05, 0x08, 0x02, 0x04}, std::nullopt},
          {"V sizes cut", {0x82, 0x05, 0x10, 0x05}, std::nullopt},
      });
  // interPredicted reports the P bit (0x40) of the last unpacked descriptor, so it changes with
  // each unpack.
  Bytes out;
  ASSERT_TRUE(d.unpack(Bytes{0x48, 0x01}, out).ok());
  EXPECT_TRUE(d.interPredicted());
  ASSERT_TRUE(d.unpack(Bytes{0x08, 0x01}, out).ok());
  EXPECT_FALSE(d.interPredicted());
  // A partition head is a payload whose B bit (0x08) is set; E alone or an empty payload is not.
  EXPECT_TRUE(d.isPartitionHead(Bytes{0x08}));
  EXPECT_FALSE(d.isPartitionHead(Bytes{0x04}));
  EXPECT_FALSE(d.isPartitionHead(Bytes{}));
}

TEST(Depacketizer, H264GivesAnnexB) {
  auto d = newH264Depacketizer();
  // Output is Annex B with four-byte start codes. FU-A indicator 0x7C and header 0x85 (start bit,
  // type 5) rebuild the NAL header as 0x60 | 5 = 0x65. Start and middle fragments append nothing;
  // the end fragment emits the whole unit. Order matters: a continuation with no unit under way
  // fails, and a new start drops an unfinished unit, so 0x11 never appears. STAP-A units carry
  // 16-bit big-endian sizes, where a zero size or a lone trailing byte fails; FU-B, STAP-B and
  // type 0 are refused.
  runCases("h264", *d,
           {
               {"empty", {}, std::nullopt},
               {"single NAL", {0x65, 0xAA}, Bytes{0, 0, 0, 1, 0x65, 0xAA}},
               {"STAP-A",
                {0x18, 0x00, 0x02, 0x67, 0x01, 0x00, 0x01, 0x68},
                Bytes{0, 0, 0, 1, 0x67, 0x01, 0, 0, 0, 1, 0x68}},
               {"STAP-A size past the end", {0x18, 0x00, 0x05, 0x67}, std::nullopt},
               {"STAP-A zero size", {0x18, 0x00, 0x00}, std::nullopt},
               {"STAP-A odd trailing byte", {0x18, 0x00, 0x01, 0x67, 0x00}, std::nullopt},
               {"STAP-A nothing inside", {0x18}, std::nullopt},
               {"FU-A start", {0x7C, 0x85, 0xAA}, Bytes{}},
               {"FU-A middle", {0x7C, 0x05, 0xBB}, Bytes{}},
               {"FU-A end", {0x7C, 0x45, 0xCC}, Bytes{0, 0, 0, 1, 0x65, 0xAA, 0xBB, 0xCC}},
               {"FU-A continuation without start", {0x7C, 0x05, 0xBB}, std::nullopt},
               {"FU-A header only", {0x7C, 0x85}, std::nullopt},
               {"FU-A restart drops the broken unit", {0x5C, 0x81, 0x11}, Bytes{}},
               {"FU-A restart", {0x7C, 0x85, 0x22}, Bytes{}},
               {"FU-A restart end", {0x7C, 0x45, 0x33}, Bytes{0, 0, 0, 1, 0x65, 0x22, 0x33}},
               {"FU-B", {0x1D, 0x85, 0x00, 0x01, 0xAA}, std::nullopt},
               {"type 0", {0x00, 0xAA}, std::nullopt},
               {"STAP-B", {0x19, 0x00}, std::nullopt},
           });
  // An FU-A start fragment or a single NAL with at least one byte after its header starts a
  // partition; an FU-A or FU-B header without the start bit does not, nor does a bare NAL header.
  EXPECT_TRUE(d->isPartitionHead(Bytes{0x7C, 0x85}));
  EXPECT_FALSE(d->isPartitionHead(Bytes{0x7C, 0x05}));
  EXPECT_FALSE(d->isPartitionHead(Bytes{0x3D, 0x05}));
  EXPECT_TRUE(d->isPartitionHead(Bytes{0x61, 0x00}));
  EXPECT_FALSE(d->isPartitionHead(Bytes{0x61}));
}

TEST(CodecSpec, ByMimeType) {
  struct Case {
    const char* mime;
    const char* format;
    const char* fourcc;
  };
  // MIME matching ignores case but not surrounding spaces; H.264 maps to a raw h264 stream with an
  // empty fourcc.
  for (const Case& c : {Case{"video/VP8", "ivf", "VP80"}, Case{"VIDEO/vp9", "ivf", "VP90"},
                        Case{"video/H264", "h264", ""}}) {
    auto s = specFor(c.mime);
    ASSERT_TRUE(s.ok()) << c.mime;
    EXPECT_EQ(s->format, c.format);
    EXPECT_EQ(s->fourcc, c.fourcc);
  }
  for (const char* bad : {"video/AV1", "video/vp8 ", "audio/opus", ""}) {
    auto s = specFor(bad);
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error().message(), "códec no soportado por el switcher");
  }
}

TEST(CodecSpec, KeyFrameTests) {
  // For VP8 a key frame has the low bit of its first byte clear, and an empty frame is never key.
  auto vp8 = *specFor("video/vp8");
  EXPECT_TRUE(vp8.isKey(nullptr, Bytes{0x00, 0x9D}));
  EXPECT_FALSE(vp8.isKey(nullptr, Bytes{0x01}));
  EXPECT_FALSE(vp8.isKey(nullptr, Bytes{}));
  // isHead wants S (0x10) with partition index 0 in the low bits.
  EXPECT_TRUE(vp8.isHead(Bytes{0x10}));
  EXPECT_FALSE(vp8.isHead(Bytes{0x11}));  // S set but partition 1
  EXPECT_FALSE(vp8.isHead(Bytes{0x00}));

  auto vp9 = *specFor("video/vp9");
  auto other = newVP8Depacketizer();
  // The VP9 spec given a VP8 depacketizer answers false.
  EXPECT_FALSE(vp9.isKey(other.get(), Bytes{0x00}));

  auto h264 = *specFor("video/h264");
  struct Case {
    const char* name;
    Bytes data;
    bool key;
  };
  for (const Case& c : {
           // H.264 key detection scans Annex B start codes of three or four bytes for NAL type 5
           // (0x65 or 0x25), even when that header is the last byte; a start code with nothing
           // after it does not count.
           Case{"IDR", {0, 0, 0, 1, 0x65, 0xAA}, true},
           Case{"three-byte start code", {0, 0, 1, 0x25}, true},
           Case{"parameter sets then IDR",
                {0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68, 0, 0, 0, 1, 0x65, 1},
                true},
           Case{"parameter sets then a non-IDR slice",
                {0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68, 0, 0, 0, 1, 0x41, 1},
                false},
           Case{"IDR header as the last byte", {0, 0, 1, 0x65}, true},
           Case{"start code at the very end", {0x41, 0, 0, 1}, false},
           Case{"empty", {}, false},
       }) {
    EXPECT_EQ(h264.isKey(nullptr, c.data), c.key) << c.name;
  }
}

}  // namespace
}  // namespace nimbrel::program
