/*
 * Tests of the program output: slot ordering, output timing figures, and how Program picks the
 * selected slot and which slots get a decoder. Each pass is driven by hand through reconcile(),
 * with Harness supplying a fake source and sink, a clock the test advances, and a shell script
 * standing in for ffmpeg; the last test runs the real loop on its own thread instead. Decoder
 * starts and stops show up as taps on the fake source, read through tapped().
 */
#include "program/program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes.h"

namespace nimbrel::program {
namespace {

using namespace std::chrono_literals;
using testing::FakeSink;
using testing::FakeSource;
using Slots = std::vector<std::string>;

// Writes an executable shell script under the temp directory, its name unique per process and per
// name, and returns its path.
std::string script(const std::string& name, const std::string& body) {
  namespace fs = std::filesystem;
  const fs::path p =
      fs::temp_directory_path() / ("nimbrel-program-" + std::to_string(getpid()) + "-" + name);
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

bool waitUntil(const std::function<bool()>& ok, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A program with a fake source and sink, its clock in the test's hands,
// whose ffmpeg is a script; passes are run by the test.
struct Harness {
  explicit Harness(std::string ffmpeg = script("idle", "exec cat"))
      : src(std::make_shared<FakeSource>()), sink(std::make_shared<FakeSink>()) {
    ProgramOptions o;
    // The clock reads the now member, so later passes see whatever time the test has set; copying
    // is deleted because this lambda captures this.
    o.now = [this] { return now; };
    prog = Program::make(src, sink, std::move(ffmpeg), o);
  }
  ~Harness() {
    // Stops what the passes started: one last pass with nothing wanted.
    sink->hasConsumer = false;
    prog->reconcile();
    waitUntil([&] { return tapped().empty(); });
  }
  Slots tapped() {
    // Only cam1 to cam12 are probed, in number order, so results come out sorted.
    Slots out;
    for (int i = 1; i <= 12; ++i) {
      const std::string s = "cam" + std::to_string(i);
      if (src->taps(s) > 0) out.push_back(s);
    }
    return out;
  }
  Harness(const Harness&) = delete;

  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::shared_ptr<FakeSource> src;
  std::shared_ptr<FakeSink> sink;
  std::shared_ptr<Program> prog;
};

TEST(Slots, NumberOrder) {
  // Slots with a number sort by it; ties such as cam02 and cam2, and names without a number,
  // follow in plain string order, which puts Cam1 before camx.
  EXPECT_EQ(sortSlots({"cam10", "cam2", "cam1"}), (Slots{"cam1", "cam2", "cam10"}));
  EXPECT_EQ(sortSlots({"cam2", "camx", "cam02", "Cam1", "cam-1"}),
            (Slots{"cam-1", "cam02", "cam2", "Cam1", "camx"}));
  EXPECT_EQ(sortSlots({"cam1x", "cam10", "cam2"}), (Slots{"cam2", "cam10", "cam1x"}));
  EXPECT_EQ(sortSlots({}), Slots{});
  struct Case {
    const char* name;
    std::optional<long long> n;
  };
  // slotNum accepts an optional lowercase cam prefix, an optional sign and digits only, with
  // nothing after them.
  for (const Case& c : {Case{"cam12", 12}, Case{"cam+3", 3}, Case{"cam-3", -3}, Case{"7", 7},
                        Case{"Cam7", std::nullopt}, Case{"cam", std::nullopt},
                        Case{"cam1x", std::nullopt}, Case{"cam 1", std::nullopt}}) {
    EXPECT_EQ(slotNum(c.name), c.n) << c.name;
  }
}

TEST(OutputStats, GapsAndStalls) {
  struct Case {
    std::chrono::milliseconds gap;
    int64_t stalls;
    std::chrono::milliseconds maxGap;
  };
  // A gap over 150 ms is a stall and sets maxGap; a gap of 5000 ms or more counts as neither,
  // leaving maxGap at 0.
  for (const Case& c : {Case{33ms, 0, 33ms}, Case{150ms, 0, 150ms}, Case{151ms, 1, 151ms},
                        Case{4999ms, 1, 4999ms}, Case{5000ms, 0, 0ms}, Case{60000ms, 0, 0ms}}) {
    OutputStats s;
    const auto t0 = std::chrono::steady_clock::now();
    s.frameOut(t0);
    s.frameOut(t0 + c.gap);
    EXPECT_EQ(s.stalls, c.stalls) << c.gap.count();
    EXPECT_EQ(s.maxGap, c.maxGap) << c.gap.count();
    EXPECT_EQ(s.written, 2);
  }
}

TEST(Program, NothingLive) {
  Harness h;
  h.prog->reconcile();
  auto s = h.prog->state();
  EXPECT_EQ(s.selected, "");
  EXPECT_TRUE(s.live.empty());
  EXPECT_TRUE(s.receiver);
  EXPECT_FALSE(s.onAir);
  EXPECT_EQ(s.error, "");
  EXPECT_TRUE(h.tapped().empty());
}

TEST(Program, SevenLiveWithCam7SelectedDecodesItAndTheFirstFive) {
  Harness h;
  h.src->setLive({"cam3", "cam7", "cam1", "cam5", "cam2", "cam6", "cam4"});
  h.prog->select("cam7");
  h.prog->reconcile();
  // Decoders run for the selected slot plus the first five other live slots in number order, so
  // cam6 gets none.
  EXPECT_EQ(h.tapped(), (Slots{"cam1", "cam2", "cam3", "cam4", "cam5", "cam7"}));
  auto s = h.prog->state();
  EXPECT_EQ(s.selected, "cam7");
  EXPECT_EQ(s.live, (Slots{"cam1", "cam2", "cam3", "cam4", "cam5", "cam6", "cam7"}));
  // A cut to a live slot without a decoder swaps the last standby out.
  h.prog->select("cam6");
  h.prog->reconcile();
  // Stopping cam7's decoder is not immediate, hence the wait.
  EXPECT_TRUE(waitUntil(
      [&] { return h.tapped() == Slots{"cam1", "cam2", "cam3", "cam4", "cam5", "cam6"}; }));
}

TEST(Program, AutomaticChoiceUntilTheFirstSelect) {
  Harness h;
  h.src->setLive({"cam10", "cam2", "cam1"});
  h.prog->reconcile();
  // Until the first select the lowest numbered live slot is chosen, and the choice moves on when
  // that slot leaves.
  EXPECT_EQ(h.prog->state().selected, "cam1");
  h.src->setLive({"cam10", "cam2"});
  h.prog->reconcile();
  EXPECT_EQ(h.prog->state().selected, "cam2");
  // Nothing on air by choice: it stays so, and the standbys keep running.
  h.prog->select("");
  h.src->setLive({"cam10", "cam2", "cam1"});
  h.prog->reconcile();
  auto s = h.prog->state();
  EXPECT_EQ(s.selected, "");
  EXPECT_FALSE(s.onAir);
  EXPECT_EQ(h.tapped(), (Slots{"cam1", "cam2", "cam10"}));
  // A selected slot that is not live stays selected.
  h.prog->select("cam9");
  h.prog->reconcile();
  EXPECT_EQ(h.prog->state().selected, "cam9");
  // Selecting a slot asks the source for a key frame even when the slot is not live.
  EXPECT_EQ(h.src->keyRequests().back(), "cam9");
}

TEST(Program, InactiveSinkRunsNoDecoders) {
  Harness h;
  h.src->setLive({"cam1", "cam2"});
  h.sink->hasConsumer = false;
  h.prog->reconcile();
  EXPECT_TRUE(h.tapped().empty());
  // receiver follows the sink's active().
  EXPECT_FALSE(h.prog->state().receiver);
  h.sink->hasConsumer = true;
  h.prog->reconcile();
  EXPECT_EQ(h.tapped(), (Slots{"cam1", "cam2"}));
  h.sink->hasConsumer = false;
  h.prog->reconcile();
  EXPECT_TRUE(waitUntil([&] { return h.tapped().empty(); }));
}

TEST(Program, DecoderThatExitsIsRetriedAfterTwoSeconds) {
  struct Case {
    const char* body;
    const char* error;
  };
  for (const Case& c :
       {Case{"echo 'cam: Invalid data found' >&2; exit 1", "ffmpeg: cam: Invalid data found"},
        Case{"exit 0", "el decodificador se detuvo"}}) {
    SCOPED_TRACE(c.error);
    Harness h(script("exits", c.body));
    h.src->setLive({"cam1"});
    h.prog->reconcile();
    // It ends by itself; a pass then notices.
    ASSERT_TRUE(waitUntil([&] {
      h.prog->reconcile();
      return !h.prog->state().error.empty();
    }));
    // A line the script printed to stderr becomes the error with an ffmpeg prefix; a clean exit
    // gets a fixed message.
    EXPECT_EQ(h.prog->state().error, c.error);
    EXPECT_TRUE(h.tapped().empty());
    // Exactly two seconds after the failure is still too early; the restart needs strictly more.
    h.now += 2s;
    h.prog->reconcile();
    EXPECT_TRUE(h.tapped().empty());
    h.now += 1ms;
    const size_t keys = h.src->keyRequests().size();
    h.prog->reconcile();
    EXPECT_GT(h.src->keyRequests().size(), keys);  // a new decoder asked for a key frame
  }
}

TEST(Program, StartErrorsAreShown) {
  Harness h("");
  h.src->setLive({"cam1"});
  h.prog->reconcile();
  // An empty ffmpeg path reports the same message as a failed search, and nothing is tapped.
  EXPECT_EQ(h.prog->state().error, "no se encontró ffmpeg; reinstala Nimbrel WebRTC");
  EXPECT_TRUE(h.tapped().empty());

  Harness av1;
  av1.src->setLive({"cam1"});
  av1.src->setMime("video/AV1");
  av1.prog->reconcile();
  EXPECT_EQ(av1.prog->state().error, "video/AV1: códec no soportado por el switcher");
  // Retried only after two seconds.
  av1.src->setMime("video/VP8");
  av1.prog->reconcile();
  EXPECT_TRUE(av1.tapped().empty());
  // 2001 ms is past the two-second wait that follows the codec error, so this pass taps cam1
  // again.
  av1.now += 2001ms;
  av1.prog->reconcile();
  EXPECT_EQ(av1.tapped(), Slots{"cam1"});
}

// With a real loop and a stand-in ffmpeg writing 50 frames a second: only
// the selected slot's frames reach the sink, and the figures follow.
TEST(Program, OnAirFramesReachTheSink) {
  auto src = std::make_shared<FakeSource>();
  auto sink = std::make_shared<FakeSink>();
  src->setLive({"cam1", "cam2"});
  // Each loop writes 3686400 = 1280 x 720 x 4 bytes, one BGRA frame, then sleeps 20 ms, which
  // keeps fps under 60.
  auto prog = Program::make(
      src, sink, script("frames", "while head -c 3686400 /dev/zero; do sleep 0.02; done"));
  std::thread run([&] { prog->run(); });
  prog->select("cam2");
  ASSERT_TRUE(waitUntil([&] { return prog->state().fps > 10; }));
  auto s = prog->state();
  EXPECT_TRUE(s.onAir);
  EXPECT_EQ(s.error, "");
  EXPECT_LT(s.fps, 60);
  EXPECT_GT(s.maxGapMs, 0);
  // A refusing sink: frames stop counting.
  sink->refuse = true;
  // A refused write takes the program off air.
  ASSERT_TRUE(waitUntil([&] { return !prog->state().onAir; }));
  // A second close must be harmless; close ends run() so the thread can be joined with every tap
  // removed.
  prog->close();
  prog->close();
  run.join();
  EXPECT_EQ(src->taps("cam1") + src->taps("cam2"), 0);
}

}  // namespace
}  // namespace nimbrel::program
