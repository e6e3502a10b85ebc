/*
 * Tests startDecoder, which taps a camera's packets from a source, feeds them to an ffmpeg process
 * and passes decoded BGRA frames of a fixed width to a callback. Real recordings and generated
 * solid-colour streams check pixel colours and letterboxing. Shell scripts posing as ffmpeg drive
 * the exit, partial-frame, concurrent-stop and key-request paths. FakeSource records taps,
 * removals and key-frame requests, so each test can check that the decoder released its tap.
 */
#include "program/decoder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes.h"
#include "support/media/media.h"

namespace nimbrel::program {
namespace {

using namespace std::chrono_literals;
using testing::FakeSource;

// Every real decoding test relies on ffmpeg being at this fixed path.
const std::string kFFmpeg = "/usr/bin/ffmpeg";

// What a decoder handed over: a count and a copy of the last frame.
struct Frames {
  // Guards count and last, because the callback may run on a different thread from the one polling
  // n() and pixel().
  std::mutex mu;
  int count = 0;
  std::vector<uint8_t> last;

  // Each call bumps the count and overwrites last with a copy, so only the newest frame is kept.
  FrameCallback callback() {
    return [this](Decoder&, std::span<const uint8_t> f) {
      std::lock_guard lock(mu);
      ++count;
      last.assign(f.begin(), f.end());
    };
  }
  int n() {
    std::lock_guard lock(mu);
    return count;
  }
  // Blue, green, red at (x, y) of the last frame.
  std::array<int, 3> pixel(int x, int y) {
    std::lock_guard lock(mu);
    // Four bytes per pixel in rows of kFrameWidth pixels. For example, (640, 400) starts at byte
    // (400 * kFrameWidth + 640) * 4.
    const size_t at = (size_t(y) * kFrameWidth + x) * 4;
    return {last[at], last[at + 1], last[at + 2]};
  }
};

bool near(std::array<int, 3> got, std::array<int, 3> want) {
  for (int i = 0; i < 3; ++i) {
    // A tolerance of 16 per channel absorbs drift from the codec and the colour conversion.
    if (std::abs(got[i] - want[i]) > 16) return false;
  }
  return true;
}

std::string str(std::array<int, 3> p) {
  return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
}

// Polls every 10 ms and gives up once the limit has passed, 20 s by default.
bool waitUntil(const std::function<bool()>& ok, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A shell script standing in for ffmpeg.
std::string fakeFFmpeg(const std::string& body) {
  namespace fs = std::filesystem;
  // The counter makes each script path unique within the process, and the pid keeps parallel test
  // processes apart.
  static int n = 0;
  const fs::path p =
      fs::temp_directory_path() /
      ("nimbrel-fake-ffmpeg-" + std::to_string(getpid()) + "-" + std::to_string(n++));
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  // owner_all makes the script executable, so Process can start it directly through its
  // "#!/bin/sh" line.
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

// Real Chromium video (tools/loadgen/capture.mjs records it): the fake
// camera's green background with a moving pie and a timestamp, 1280×720 in
// VP8 and VP9, 640×480 in H.264 (pillarboxed into the 16:9 frame).
TEST(Decoder, ChromiumRecordingsBecomeBGRAFrames) {
  struct Case {
    const char* file;
    int frames;                             // how many must come out
    std::vector<std::array<int, 2>> black;  // the bars
  };
  // The background, away from the pie, the timestamp and the corner squares
  // (which change colour) at both sizes.
  const std::array<std::array<int, 2>, 2> green = {{{300, 600}, {1000, 200}}};
  // Each case uses a fresh source and decoder, so frame counts and taps do not carry over between
  // recordings.
  for (const Case& c : {
           Case{"chromium_vp8.rtp", 55, {}},
           Case{"chromium_vp9.rtp", 53, {}},
           Case{"chromium_h264.rtp", 60, {{80, 360}, {1200, 360}}},
       }) {
    SCOPED_TRACE(c.file);
    auto rec =
        testing::readRecording(std::string(NIMBREL_SOURCE_DIR "/tests/fixtures/media/") + c.file);
    ASSERT_GT(rec.packets.size(), 100u);
    auto src = std::make_shared<FakeSource>();
    src->setLive({"cam1"});
    src->setMime(rec.mimeType);
    Frames frames;
    auto d = startDecoder(kFFmpeg, "cam1", src, frames.callback());
    ASSERT_TRUE(d.ok()) << d.error().message();
    // The decoder asks for a key frame as soon as it starts.
    EXPECT_EQ(src->keyRequests(), std::vector<std::string>{"cam1"});
    for (const auto& p : rec.packets) src->send("cam1", p);
    ASSERT_TRUE(waitUntil([&] { return frames.n() >= c.frames; })) << frames.n();
    for (auto [x, y] : green) {
      EXPECT_TRUE(near(frames.pixel(x, y), {0, 128, 0}))
          << x << "," << y << " " << str(frames.pixel(x, y));
    }
    for (auto [x, y] : c.black) {
      EXPECT_TRUE(near(frames.pixel(x, y), {0, 0, 0}))
          << x << "," << y << " " << str(frames.pixel(x, y));
    }
    // The camera leaves: the decoder ends by itself.
    src->leave("cam1");
    // Once the camera leaves, the decoder must finish with no error and leave no tap behind.
    ASSERT_TRUE(waitUntil([&] { return (*d)->finished(); }));
    EXPECT_EQ(src->taps("cam1"), 0);
    EXPECT_EQ((*d)->lastError(), "");
  }
}

TEST(Decoder, EveryCodecLetterboxedToTheFrame) {
  struct Case {
    const char* codec;
    const char* mime;
    int w, h;
    std::array<int, 2> bar;  // a point that must be black
  };
  // Pixel (640, 400) lies inside the picture for every aspect. The bar points lie outside a
  // 640x480 or 640x240 picture scaled into the frame.
  for (const Case& c : {Case{"vp8", "video/VP8", 640, 480, {80, 360}},
                        Case{"vp9", "video/VP9", 640, 360, {640, 360}},  // same aspect: no bars
                        Case{"h264", "video/H264", 640, 240, {640, 60}}}) {
    SCOPED_TRACE(c.codec);
    auto packets = testing::solidColourStream(c.codec, c.w, c.h, "red", 10);
    ASSERT_FALSE(packets.empty());
    auto src = std::make_shared<FakeSource>();
    src->setLive({"cam2"});
    src->setMime(c.mime);
    Frames frames;
    auto d = startDecoder(kFFmpeg, "cam2", src, frames.callback());
    ASSERT_TRUE(d.ok()) << d.error().message();
    for (const auto& p : packets) src->send("cam2", p);
    ASSERT_TRUE(waitUntil([&] { return frames.n() >= 9; })) << frames.n();
    // libx264 and libvpx turn pure red into a studio-range red.
    EXPECT_TRUE(near(frames.pixel(640, 400), {0, 0, 255})) << str(frames.pixel(640, 400));
    // Width * 9 equals height * 16 only for a 16:9 picture. For 640x360, 5760 equals 5760, so that
    // case skips the bar check.
    if (c.w * 9 != c.h * 16) {
      EXPECT_TRUE(near(frames.pixel(c.bar[0], c.bar[1]), {0, 0, 0}))
          << str(frames.pixel(c.bar[0], c.bar[1]));
    }
    (*d)->stop();
    // stop() returns only once the decoder is finished.
    EXPECT_TRUE((*d)->finished());
  }
}

// Three failures: a camera that is not live, an unsupported MIME type and a missing ffmpeg. The
// last two reach the source, yet neither may leave a tap behind.
TEST(Decoder, StartErrors) {
  auto src = std::make_shared<FakeSource>();
  Frames frames;
  auto notLive = startDecoder(kFFmpeg, "cam1", src, frames.callback());
  ASSERT_FALSE(notLive.ok());
  EXPECT_EQ(notLive.error().message(), "esa cámara no está transmitiendo");

  src->setLive({"cam1"});
  src->setMime("video/AV1");
  auto codec = startDecoder(kFFmpeg, "cam1", src, frames.callback());
  ASSERT_FALSE(codec.ok());
  EXPECT_EQ(codec.error().message(), "video/AV1: códec no soportado por el switcher");
  EXPECT_EQ(src->taps("cam1"), 0);

  src->setMime("video/VP8");
  auto missing = startDecoder("/nonexistent/ffmpeg", "cam1", src, frames.callback());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(src->taps("cam1"), 0);
}

// lastError keeps the last non-empty stderr line with its surrounding spaces trimmed. The empty
// line written after it is skipped.
TEST(Decoder, FFmpegThatExitsEndsTheDecoderWithItsLastLine) {
  auto src = std::make_shared<FakeSource>();
  src->setLive({"cam3"});
  Frames frames;
  auto d = startDecoder(fakeFFmpeg("echo 'primera' >&2\necho '  pipe:0: Invalid data  ' >&2\n"
                                   "echo '' >&2\nexit 1"),
                        "cam3", src, frames.callback());
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(waitUntil([&] { return (*d)->finished(); }));
  EXPECT_EQ((*d)->lastError(), "pipe:0: Invalid data");
  EXPECT_EQ(src->taps("cam3"), 0);
  EXPECT_EQ(frames.n(), 0);
}

// Only whole frames reach the callback. The script writes more bytes than whole frames account
// for, and the test expects just two calls, so the incomplete tail must produce none.
TEST(Decoder, PartialLastFrameIsNotDelivered) {
  auto src = std::make_shared<FakeSource>();
  src->setLive({"cam1"});
  Frames frames;
  auto d = startDecoder(fakeFFmpeg("head -c $((3686400 * 2 + 1000)) /dev/zero"), "cam1", src,
                        frames.callback());
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(waitUntil([&] { return (*d)->finished(); }));
  EXPECT_EQ(frames.n(), 2);
}

// Two kills and two stops race from four threads. A removal count of 1 shows the tap was removed
// exactly once, and the extra stop afterwards changes nothing.
TEST(Decoder, KillAndStopFromSeveralThreads) {
  auto src = std::make_shared<FakeSource>();
  src->setLive({"cam1"});
  Frames frames;
  auto d = startDecoder(fakeFFmpeg("exec sleep 30"), "cam1", src, frames.callback());
  ASSERT_TRUE(d.ok());
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] { i % 2 ? (*d)->kill() : (*d)->stop(); });
  }
  for (auto& t : ts) t.join();
  (*d)->stop();
  EXPECT_TRUE((*d)->finished());
  EXPECT_EQ(src->removed(), 1);
}

// `cat` never produces decoded output and no packets are sent, so no key frame arrives and the
// requests keep coming. Three are expected within 3 s.
TEST(Decoder, AsksForKeyFramesWhileWaitingForOne) {
  auto src = std::make_shared<FakeSource>();
  src->setLive({"cam1"});
  Frames frames;
  auto d = startDecoder(fakeFFmpeg("exec cat"), "cam1", src, frames.callback());
  ASSERT_TRUE(d.ok());
  // One at the start, then every 400 ms while no key frame came.
  ASSERT_TRUE(waitUntil([&] { return src->keyRequests().size() >= 3; }, 3s))
      << src->keyRequests().size() << " finished " << (*d)->finished();
  (*d)->stop();
}

}  // namespace
}  // namespace nimbrel::program
