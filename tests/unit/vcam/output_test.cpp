/*
 * Checks how Output behaves with three senders: a stub with no consumer, a test sender that takes
 * every frame, and a local sender whose every send fails as dropped. Status keeps delivered frames
 * and dropped frames in separate counts. Four threads write at once, and each frame they deliver
 * must be counted exactly once.
 */
#include "vcam/output.h"

#include <gtest/gtest.h>

#include <thread>

namespace nimbrel::vcam {
namespace {

TEST(Output, WithoutADriverNothingConsumes) {
  auto out = std::make_shared<Output>(newStubSender());
  EXPECT_FALSE(out->ready());
  EXPECT_FALSE(out->active());
  std::vector<uint8_t> frame(1280 * 720 * 4);
  auto r = out->writeBGRA(1280, 720, frame);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "la cámara virtual todavía no está en uso");
  auto s = out->status();
  EXPECT_FALSE(s.receiver);
  EXPECT_EQ(s.frames, 0u);
  out->close();
  // A second close after the first is expected to be harmless.
  out->close();
}

TEST(Output, CountsFramesAConsumerTook) {
  Output out(newTestSender());
  EXPECT_TRUE(out.active());
  std::vector<uint8_t> frame(1280 * 720 * 4);
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&] {
      // Four threads of 25 writes each give the 100 frames checked below.
      for (int k = 0; k < 25; ++k) EXPECT_TRUE(out.writeBGRA(1280, 720, frame).ok());
    });
  }
  for (auto& w : writers) w.join();
  // A 100-byte buffer is shorter than 1280×720×4 and is refused, and the count stays at 100, so a
  // refused write is not counted as a frame.
  EXPECT_FALSE(out.writeBGRA(1280, 720, std::span(frame).first(100)).ok());
  auto s = out.status();
  EXPECT_TRUE(s.receiver);
  EXPECT_EQ(s.frames, 100u);
}

// A consumer that has every buffer in hand: the frame is dropped, and
// counted as such rather than as delivered.
class FullSender : public Sender {
 public:
  bool ready() override { return true; }
  Result<> send(int, int, std::span<const uint8_t>) override {
    // The second argument tags the error, and with this tag the test expects the dropped count to
    // rise rather than the frame count.
    return Error("sin búfer", "dropped");
  }
  bool active() override { return true; }
  void close() override {}
};

TEST(Output, CountsFramesDroppedForWantOfABuffer) {
  Output out(std::make_unique<FullSender>());
  std::vector<uint8_t> frame(1280 * 720 * 4);
  EXPECT_FALSE(out.writeBGRA(1280, 720, frame).ok());
  EXPECT_FALSE(out.writeBGRA(1280, 720, frame).ok());
  auto s = out.status();
  EXPECT_EQ(s.frames, 0u);
  EXPECT_EQ(s.dropped, 2u);
}

}  // namespace
}  // namespace nimbrel::vcam
