#include "program/assembler.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace nimbrel::program {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

RtpPacket packet(uint16_t seq, uint32_t ts, bool marker, const Bytes& payload) {
  Bytes b = {0x80,
             uint8_t((marker ? 0x80 : 0) | 96),
             uint8_t(seq >> 8),
             uint8_t(seq),
             uint8_t(ts >> 24),
             uint8_t(ts >> 16),
             uint8_t(ts >> 8),
             uint8_t(ts),
             1,
             2,
             3,
             4};
  b.insert(b.end(), payload.begin(), payload.end());
  auto p = parseRtp(std::move(b));
  EXPECT_TRUE(p);
  return *p;
}

// A VP8 frame as packets: the first with S and partition 0, and the frame
// tag's key bit; `tag` marks its bytes.
std::vector<RtpPacket> vp8Frame(uint16_t seq, uint32_t ts, bool key, int packets, uint8_t tag) {
  std::vector<RtpPacket> out;
  for (int i = 0; i < packets; ++i) {
    Bytes payload = {uint8_t(i == 0 ? 0x10 : 0x00)};
    if (i == 0) payload.push_back(key ? 0x00 : 0x01);
    payload.push_back(tag);
    out.push_back(packet(uint16_t(seq + i), ts, i == packets - 1, payload));
  }
  return out;
}

struct Harness {
  explicit Harness(const char* mime = "video/vp8") : a(*specFor(mime), [this] { return now; }) {}
  std::vector<Frame> push(const RtpPacket& p) { return a.push(p); }
  // Pushes every packet, gathering the frames that come out.
  std::vector<Frame> pushAll(const std::vector<RtpPacket>& ps) {
    std::vector<Frame> out;
    for (const auto& p : ps) {
      for (auto& f : a.push(p)) out.push_back(std::move(f));
    }
    return out;
  }
  std::chrono::steady_clock::time_point now{};
  Assembler a;
};

std::vector<uint32_t> timestamps(const std::vector<Frame>& fs) {
  std::vector<uint32_t> out;
  for (const auto& f : fs) out.push_back(f.ts);
  return out;
}

TEST(Assembler, PacketsInAnyOrderMakeTheFrameOnce) {
  auto frame = vp8Frame(100, 3000, true, 4, 0x55);
  std::vector<int> order = {0, 1, 2, 3};
  do {
    Harness h;
    std::vector<RtpPacket> shuffled;
    for (int i : order) shuffled.push_back(frame[i]);
    auto out = h.pushAll(shuffled);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ts, 3000u);
    EXPECT_TRUE(out[0].key);
    EXPECT_EQ(out[0].data, (Bytes{0x00, 0x55, 0x55, 0x55, 0x55}));
    EXPECT_FALSE(h.a.waitKey());
    // A repeat of a packet of the emitted frame is dropped.
    EXPECT_TRUE(h.push(frame[order[0]]).empty());
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(Assembler, StartsWaitingForAKeyFrame) {
  Harness h;
  EXPECT_TRUE(h.a.waitKey());
  EXPECT_TRUE(h.pushAll(vp8Frame(1, 100, false, 2, 1)).empty());  // complete but not key
  EXPECT_TRUE(h.a.waitKey());
  EXPECT_EQ(timestamps(h.pushAll(vp8Frame(3, 200, true, 2, 2))), (std::vector<uint32_t>{200}));
  EXPECT_EQ(timestamps(h.pushAll(vp8Frame(5, 300, false, 2, 3))), (std::vector<uint32_t>{300}));
}

TEST(Assembler, LostMiddlePacketIsDiscardedAfter100msThenWaitsForAKey) {
  Harness h;
  ASSERT_EQ(h.pushAll(vp8Frame(10, 1000, true, 2, 1)).size(), 1u);
  auto broken = vp8Frame(12, 2000, false, 3, 2);
  h.push(broken[0]);
  h.push(broken[2]);  // 13 is lost
  // The next frame is complete but not contiguous: it waits.
  auto next = vp8Frame(15, 3000, false, 1, 3);
  h.now += 100ms;
  EXPECT_TRUE(h.pushAll(next).empty());
  EXPECT_FALSE(h.a.waitKey());
  // Just past 100 ms after the broken frame's first packet, the next push
  // discards it; the held frame is not a key frame, so it is dropped.
  h.now += 1ms;
  EXPECT_TRUE(h.pushAll(vp8Frame(16, 4000, false, 1, 4)).empty());
  EXPECT_TRUE(h.a.waitKey());
  // The lost packet arriving late is dropped.
  EXPECT_TRUE(h.push(broken[1]).empty());
  EXPECT_EQ(timestamps(h.pushAll(vp8Frame(17, 5000, true, 2, 5))), (std::vector<uint32_t>{5000}));
  EXPECT_FALSE(h.a.waitKey());
}

TEST(Assembler, MoreThan16WaitingFramesForceTheOldestOut) {
  Harness h;
  ASSERT_EQ(h.pushAll(vp8Frame(1, 90, true, 1, 0)).size(), 1u);
  auto broken = vp8Frame(2, 100, false, 2, 1);
  h.push(broken[0]);  // its marker packet never comes
  uint16_t seq = 4;
  uint32_t ts = 200;
  for (int i = 0; i < 15; ++i, ++seq, ts += 100) {
    EXPECT_TRUE(h.pushAll(vp8Frame(seq, ts, false, 1, 2)).empty()) << i;
  }
  EXPECT_FALSE(h.a.waitKey());
  // The 17th waiting timestamp: the broken frame goes, the rest follow but
  // are not key frames.
  EXPECT_TRUE(h.pushAll(vp8Frame(seq++, ts, false, 1, 2)).empty());
  EXPECT_TRUE(h.a.waitKey());
  ts += 100;
  EXPECT_EQ(timestamps(h.pushAll(vp8Frame(seq, ts, true, 1, 3))), (std::vector<uint32_t>{ts}));
}

TEST(Assembler, TimestampAndSequenceWrap) {
  Harness h;
  std::vector<RtpPacket> ps;
  const uint32_t ts0 = 0xFFFFFFFFu - 3000 + 1;
  for (const auto& p : vp8Frame(65533, ts0, true, 2, 1)) ps.push_back(p);          // 65533, 65534
  for (const auto& p : vp8Frame(65535, ts0 + 3000, false, 3, 2)) ps.push_back(p);  // 65535, 0, 1
  for (const auto& p : vp8Frame(2, ts0 + 6000, false, 1, 3)) ps.push_back(p);
  // Reordered across both wraps.
  std::swap(ps[2], ps[4]);
  std::swap(ps[5], ps[1]);
  auto out = h.pushAll(ps);
  EXPECT_EQ(timestamps(out), (std::vector<uint32_t>{ts0, 0, 3000}));
  EXPECT_TRUE(Assembler::tsNewer(0, 0xFFFFFFFFu));
  EXPECT_FALSE(Assembler::tsNewer(0xFFFFFFFFu, 0));
  EXPECT_FALSE(Assembler::tsNewer(5, 5));
}

TEST(Assembler, KeyFrameBehindAnIncompleteFrameGoesOutAtOnce) {
  Harness h;
  auto lost = vp8Frame(1, 100, true, 3, 1);
  h.push(lost[1]);
  h.push(lost[2]);  // its first packet never comes
  auto inter = vp8Frame(4, 200, false, 1, 2);
  EXPECT_TRUE(h.pushAll(inter).empty());
  auto key = vp8Frame(5, 300, true, 2, 3);
  EXPECT_EQ(timestamps(h.pushAll(key)), (std::vector<uint32_t>{300}));
  EXPECT_FALSE(h.a.waitKey());
  // The older frames are gone for good.
  EXPECT_TRUE(h.push(lost[0]).empty());
  EXPECT_EQ(timestamps(h.pushAll(vp8Frame(7, 400, false, 1, 4))), (std::vector<uint32_t>{400}));
}

TEST(Assembler, VP8PacketOfAnotherPartitionDoesNotStartAFrame) {
  Harness h;
  // S set but partition index 1: the frame never starts, and is discarded.
  h.push(packet(1, 100, true, {0x11, 0x00, 0xAA}));
  h.now += 101ms;
  EXPECT_EQ(timestamps(h.pushAll(vp8Frame(2, 200, true, 1, 1))), (std::vector<uint32_t>{200}));
}

TEST(Assembler, BrokenPayloadDropsTheFrameAndWaitsForAKey) {
  Harness h;
  ASSERT_EQ(h.pushAll(vp8Frame(1, 100, true, 1, 1)).size(), 1u);
  h.push(packet(2, 200, false, {0x10, 0x01}));
  EXPECT_TRUE(h.push(packet(3, 200, true, {0x90})).empty());  // X without its byte
  EXPECT_TRUE(h.a.waitKey());
  EXPECT_TRUE(h.pushAll(vp8Frame(4, 300, false, 1, 2)).empty());
  EXPECT_EQ(timestamps(h.pushAll(vp8Frame(5, 400, true, 1, 3))), (std::vector<uint32_t>{400}));
}

TEST(Assembler, H264KeyFrameWithTheIDRAfterTheFirstPacket) {
  Harness h("video/h264");
  // STAP-A with SPS and PPS, then an IDR slice in two FU-A fragments.
  auto out = h.pushAll({packet(1, 100, false, {0x18, 0x00, 0x02, 0x67, 0x42, 0x00, 0x01, 0x68}),
                        packet(2, 100, false, {0x7C, 0x85, 0xAA}),
                        packet(3, 100, true, {0x7C, 0x45, 0xBB})});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].key);
  EXPECT_EQ(out[0].data,
            (Bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0, 0, 0, 1, 0x65, 0xAA, 0xBB}));
  // Parameter sets with a non-IDR slice: not a key frame.
  Harness h2("video/h264");
  EXPECT_TRUE(h2.pushAll({packet(1, 100, false, {0x18, 0x00, 0x01, 0x67, 0x00, 0x01, 0x68}),
                          packet(2, 100, true, {0x41, 0xAA})})
                  .empty());
  EXPECT_TRUE(h2.a.waitKey());
}

TEST(Assembler, VP9KeyFrameIsOneWithoutP) {
  Harness h("video/vp9");
  EXPECT_TRUE(h.pushAll({packet(1, 100, true, {0x4C, 0x01})}).empty());  // P set
  auto out = h.pushAll({packet(2, 200, false, {0x08, 0x02}), packet(3, 200, true, {0x44, 0x03})});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].key);
  EXPECT_EQ(out[0].data, (Bytes{0x02, 0x03}));
}

TEST(Assembler, PacketBeyondTheMarkerKeepsTheFrameIncomplete) {
  Harness h;
  ASSERT_EQ(h.pushAll(vp8Frame(1, 100, true, 1, 1)).size(), 1u);
  auto f = vp8Frame(2, 200, false, 2, 2);
  h.push(packet(4, 200, false, {0x00, 0x09}));  // same timestamp, after the marker
  EXPECT_TRUE(h.pushAll(f).empty());
  h.now += 101ms;
  EXPECT_TRUE(h.pushAll(vp8Frame(5, 300, false, 1, 3)).empty());
  EXPECT_TRUE(h.a.waitKey());
}

}  // namespace
}  // namespace nimbrel::program
