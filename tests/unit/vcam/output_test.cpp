#include "vcam/output.h"

#include <gtest/gtest.h>

#include <thread>

namespace nimbrel::vcam {
namespace {

TEST(Output, WithoutADriverNothingConsumes) {
  auto out = Output::NewOutput();
  EXPECT_FALSE(out->Active());
  std::vector<uint8_t> frame(1280 * 720 * 4);
  auto r = out->WriteBGRA(1280, 720, frame);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "la cámara virtual todavía no está en uso");
  auto s = out->Status();
  EXPECT_FALSE(s.Receiver);
  EXPECT_EQ(s.Frames, 0u);
  out->Close();
  out->Close();
}

TEST(Output, CountsFramesAConsumerTook) {
  Output out(newTestSender());
  EXPECT_TRUE(out.Active());
  std::vector<uint8_t> frame(1280 * 720 * 4);
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&] {
      for (int k = 0; k < 25; ++k) EXPECT_TRUE(out.WriteBGRA(1280, 720, frame).ok());
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_FALSE(out.WriteBGRA(1280, 720, std::span(frame).first(100)).ok());
  auto s = out.Status();
  EXPECT_TRUE(s.Receiver);
  EXPECT_EQ(s.Frames, 100u);
}

}  // namespace
}  // namespace nimbrel::vcam
