// The packet queue behind remote tracks and senders, a remote track's
// inline handling, and the fan-out of a local track.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "rtc/rtp.h"
#include "rtc/track.h"

namespace nimbrel::rtc {
namespace {

TEST(PacketQueue, KeepsOrderDropsWhenFullAndEndsWithEof) {
  PacketQueue q(2, 8);
  const uint8_t a[] = {1, 2, 3}, b[] = {4}, c[] = {5};
  EXPECT_TRUE(q.push(a));
  EXPECT_TRUE(q.push(b));
  EXPECT_FALSE(q.push(c));  // full: the new packet is dropped
  const uint8_t tooLong[9] = {};
  EXPECT_FALSE(q.push(tooLong));
  EXPECT_EQ(q.dropped(), 2u);

  uint8_t out[8];
  auto n = q.pop(out);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::vector<uint8_t>(out, out + *n), std::vector<uint8_t>({1, 2, 3}));
  uint8_t small[1];
  EXPECT_TRUE(q.push(a));
  auto shortRead = q.pop(std::span<uint8_t>(small, 0));  // {4} does not fit in 0 bytes
  ASSERT_FALSE(shortRead);
  EXPECT_TRUE(shortRead.error().is("short-buffer"));
  n = q.pop(out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);

  // A blocked reader wakes up with "eof" on close; pushes after it drop.
  std::thread reader([&] {
    auto r = q.pop(out);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is("eof"));
  });
  q.close();
  reader.join();
  EXPECT_FALSE(q.push(a));
  EXPECT_TRUE(q.closed());
}

struct RecordingSink : TrackSink {
  std::vector<std::vector<uint8_t>> got;
  void forward(std::span<const uint8_t> packet, std::span<uint8_t> scratch) override {
    EXPECT_GE(scratch.size(), packet.size());
    got.emplace_back(packet.begin(), packet.end());
  }
};

std::vector<uint8_t> rtp(uint16_t seq) {
  std::vector<uint8_t> buf(100);
  uint8_t payload[10] = {9};
  RtpHeader h;
  h.payloadType = 96;
  h.sequence = seq;
  h.ssrc = 7;
  buf.resize(buildRtp(buf, h, {}, payload));
  return buf;
}

TEST(LocalTrack, FansOutToEverySinkUntilRemoved) {
  auto track = LocalTrack::make({"video/VP8", 90000, 0, "", {}}, "t", "s");
  ASSERT_TRUE(track);
  auto one = std::make_shared<RecordingSink>();
  auto two = std::make_shared<RecordingSink>();
  (*track)->addSink(one);
  (*track)->addSink(two);
  ASSERT_TRUE((*track)->writeRtp(rtp(1)));
  (*track)->removeSink(one.get());
  ASSERT_TRUE((*track)->writeRtp(rtp(2)));
  EXPECT_EQ(one->got.size(), 1u);
  ASSERT_EQ(two->got.size(), 2u);
  EXPECT_EQ(two->got[1], rtp(2));
}

TEST(LocalTrack, RefusesWhatIsNotRtpOrTooLong) {
  auto track = LocalTrack::make({"video/VP8", 90000, 0, "", {}}, "t", "s");
  ASSERT_TRUE(track);
  auto sink = std::make_shared<RecordingSink>();
  (*track)->addSink(sink);
  std::vector<uint8_t> notRtp = {0x00, 0x01, 0x02};
  std::vector<uint8_t> tooLong = rtp(1);
  tooLong.resize(kMaxRtpPacketSize + 1);
  EXPECT_FALSE((*track)->writeRtp(notRtp));
  EXPECT_FALSE((*track)->writeRtp(tooLong));
  EXPECT_TRUE(sink->got.empty());
  EXPECT_FALSE(LocalTrack::make({"VP8", 90000, 0, "", {}}, "t", "s"));
}

// Switching a remote track to inline handling: what was queued comes first
// and in order, later packets go straight to the handler, reads only wait
// for the end, and nothing reaches the handler after end() — also when the
// handler itself ends the track.
TEST(RemoteTrack, InlineHandlerTakesQueuedPacketsFirstAndNothingAfterEnd) {
  RemoteTrack track(7, {}, "t", "s");
  std::vector<uint16_t> got;
  auto seqOf = [](std::span<const uint8_t> p) { return ConstRtpView::parse(p)->sequence(); };
  EXPECT_TRUE(track.deliver(rtp(1)));
  EXPECT_TRUE(track.deliver(rtp(2)));
  track.handleInline([&](std::span<const uint8_t> p) {
    got.push_back(seqOf(p));
    if (seqOf(p) == 4) track.end();
  });
  EXPECT_EQ(got, (std::vector<uint16_t>{1, 2}));
  EXPECT_TRUE(track.deliver(rtp(3)));
  EXPECT_EQ(got, (std::vector<uint16_t>{1, 2, 3}));

  uint8_t buf[1500];
  std::thread reader([&] {
    auto r = track.read(buf);  // nothing is queued any more: waits for the end
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is("eof"));
  });
  EXPECT_TRUE(track.deliver(rtp(4)));  // the handler ends the track
  reader.join();
  EXPECT_FALSE(track.deliver(rtp(5)));
  EXPECT_EQ(got, (std::vector<uint16_t>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace nimbrel::rtc
