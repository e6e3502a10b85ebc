/*
 * Checks startsKeyframe against a table of MIME types and payload prefixes, one row per packet
 * shape, each with the answer it must give. Rows cover VP8 descriptors of several lengths, VP9,
 * H.264 single units, fragments and aggregates, truncated or empty payloads, and a codec that
 * gives false for a prefix VP8 would accept as key.
 */
#include "rtc/keyframe.h"

#include <gtest/gtest.h>

#include <vector>

namespace nimbrel::rtc {
namespace {

// The row with "video/vp8" in lower case expects true, so the MIME match must not depend on case.
TEST(StartsKeyframe, Table) {
  struct Case {
    const char* what;
    const char* mime;
    std::vector<uint8_t> payload;
    bool key;
  } cases[] = {
      {"VP8 key frame, short descriptor", "video/VP8", {0x10, 0x00}, true},
      {"VP8 delta frame", "video/VP8", {0x10, 0x01}, false},
      {"VP8 not the start of partition 0", "video/VP8", {0x00, 0x00}, false},
      {"VP8 partition 1", "video/VP8", {0x11, 0x00}, false},
      {"VP8 15-bit picture id, TL0PICIDX, TID",
       "video/vp8",
       {0x90, 0xe0, 0x81, 0x23, 0x05, 0x40, 0x00},
       true},
      {"VP8 7-bit picture id, delta", "video/VP8", {0x90, 0x80, 0x12, 0x01}, false},
      {"VP8 descriptor cut short", "video/VP8", {0x90, 0xe0, 0x81}, false},
      {"VP8 empty", "video/VP8", {}, false},
      {"VP9 start of a key picture", "video/VP9", {0x88, 0x00}, true},
      {"VP9 start of a predicted picture", "video/VP9", {0xc8, 0x00}, false},
      {"VP9 middle of a key picture", "video/VP9", {0x80, 0x00}, false},
      {"H.264 IDR slice", "video/H264", {0x65, 0x88}, true},
      {"H.264 sequence parameter set", "video/H264", {0x67, 0x42}, true},
      {"H.264 non-IDR slice", "video/H264", {0x41, 0x9a}, false},
      {"H.264 first FU-A fragment of an IDR", "video/H264", {0x7c, 0x85, 0x00}, true},
      {"H.264 later FU-A fragment of an IDR", "video/H264", {0x7c, 0x05, 0x00}, false},
      {"H.264 STAP-A with SPS and PPS",
       "video/H264",
       {0x78, 0x00, 0x02, 0x67, 0x42, 0x00, 0x02, 0x68, 0xce},
       true},
      {"H.264 STAP-A of non-IDR slices", "video/H264", {0x78, 0x00, 0x02, 0x41, 0x9a}, false},
      {"H.264 STAP-A with a zero length", "video/H264", {0x78, 0x00, 0x00, 0x65}, false},
      {"another codec", "video/AV1", {0x10, 0x00}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(startsKeyframe(c.mime, c.payload), c.key) << c.what;
  }
}

}  // namespace
}  // namespace nimbrel::rtc
