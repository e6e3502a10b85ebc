// A WebRTC client that is not a browser: GStreamer's webrtcbin publishes a
// camera through the real app, with a STUN server configured as it is by
// default, and another webrtcbin subscribes to it and decodes its frames;
// once for VP8 and once for H.264. webrtcbin leaves profile-level-id out of
// its H.264 answer, which browsers never do.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "integration/media/peers.h"
#include "integration/servers/fixture.h"
#include "support/app_process.h"
#include "support/udp_responders.h"

namespace nimbrel::test {
namespace {

const char* kPython = "/usr/bin/python3";
const std::string kPeerScript =
    std::string(NIMBREL_SOURCE_DIR) + "/tests/integration/interop/gst_peer.py";

// Runs a Python one-liner that exits 0 only if every listed GStreamer element can be found. It
// returns false if the interpreter can't start or the check exits non-zero. SetUp then skips the
// test.
bool haveGStreamerWebrtc() {
  ProcessOptions po;
  po.path = kPython;
  po.args = {"-c",
             "import gi; gi.require_version('Gst', '1.0'); from gi.repository import Gst; "
             "Gst.init(None); import sys; "
             "sys.exit(0 if all(Gst.ElementFactory.find(e) for e in ('webrtcbin', 'nicesrc', "
             "'vp8enc', 'openh264enc', 'decodebin')) else 1)"};
  auto p = Process::start(po);
  return p && (*p)->wait().success();
}

// One webrtcbin peer (gst_peer.py) and the JSON lines it reports.
class GstPeer {
 public:
  // Starts gst_peer.py with the mode, codec and STUN URL as arguments, with stdin and stdout
  // piped. If the start fails, the failure is recorded without aborting and proc_, in_ and reader_
  // stay empty.
  GstPeer(const std::string& mode, const std::string& codec, const std::string& stun) {
    ProcessOptions po;
    po.path = kPython;
    po.args = {kPeerScript, mode, codec, stun};
    po.pipeStdin = true;
    po.pipeStdout = true;
    auto p = Process::start(po);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    if (!p) return;
    proc_ = std::move(*p);
    in_ = proc_->takeStdin();
    int fd = proc_->takeStdout().release();
    // The reader thread parses each stdout line without exceptions and keeps only JSON objects, so
    // stray non-JSON output is dropped. It wakes every waiter after each line.
    reader_ = std::thread([this, fd] {
      (void)readLines(fd, 1 << 20, [this](std::string_view line) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        std::lock_guard lock(mu_);
        if (j.is_object()) lines_.push_back(std::move(j));
        cv_.notify_all();
      });
      // Once output ends, ended_ lets waitFor return at once instead of sitting until its
      // deadline.
      close(fd);
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  // Closing stdin first is what lets the peer exit. The wait runs on a helper thread so it can be
  // bounded at 5 s, then the process is killed and waited for again. The reader is joined last,
  // after its pipe has closed with the process.
  ~GstPeer() {
    in_.reset();  // the peer ends with its input
    if (proc_) {
      auto ended = std::async(std::launch::async, [p = proc_.get()] { return p->wait(); });
      if (ended.wait_for(5s) != std::future_status::ready) proc_->kill();
      ended.wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  // Hands the peer an offer; its answer, or an error with what it said.
  Result<std::string> answer(const std::string& offer) {
    // One JSON object per line, the framing gst_peer.py reads.
    auto text = nlohmann::json{{"offer", offer}}.dump() + "\n";
    if (auto r = writeAll(in_.get(), text); !r) return std::move(r).error();
    // Yields nothing on an "error" line, on end of output or after 20 s; said() then shows
    // everything the peer wrote.
    auto line = waitFor([](const nlohmann::json& j) { return j.contains("answer"); });
    if (!line) return Error("webrtcbin no respondió: " + said());
    return (*line)["answer"].get<std::string>();
  }

  // Waits until the peer decoded `n` frames; false on timeout or error.
  bool decoded(int n) {
    // Matches the first reported frame count at or above n, so counts that arrive before reaching
    // n are consumed and skipped.
    return waitFor([n](const nlohmann::json& j) {
             return j.contains("frames") && j["frames"].get<int>() >= n;
           })
        .has_value();
  }

  // Every line the peer wrote, for failure messages.
  std::string said() {
    // seen_ comes before lines_, so the text follows the order the peer wrote in.
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& j : seen_) out += j.dump() + "\n";
    for (const auto& j : lines_) out += j.dump() + "\n";
    return out;
  }

 private:
  // Consumes queued lines in arrival order and moves each into seen_. The first line with "error"
  // ends the wait even if a later line would match. Consumed lines are gone from lines_, so after
  // answer() a decoded() call sees only what came after the answer.
  std::optional<nlohmann::json> waitFor(const std::function<bool(const nlohmann::json&)>& match,
                                        std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (!lines_.empty()) {
        auto j = std::move(lines_.front());
        lines_.pop_front();
        seen_.push_back(j);
        if (j.contains("error")) return std::nullopt;
        if (match(j)) return j;
      }
      // ended_ is checked only after draining, so lines written just before exit still count. The
      // loop also absorbs spurious wakeups.
      if (ended_ || cv_.wait_until(lock, end) == std::cv_status::timeout) return std::nullopt;
    }
  }

  std::unique_ptr<Process> proc_;
  UniqueFd in_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<nlohmann::json> lines_;
  std::vector<nlohmann::json> seen_;
  bool ended_ = false;
};

class GstInterop : public ::testing::TestWithParam<const char*> {
 protected:
  // The app gets the local STUN responder's URL, so its ICE gathering sends requests there. The
  // test's final check counts them.
  void SetUp() override {
    if (!haveGStreamerWebrtc()) GTEST_SKIP() << "falta GStreamer con webrtcbin (scripts/setup)";
    ASSERT_TRUE(stun_.ok());
    AppOptions o;
    o.dir = dir_.path;
    o.stun = stun_.stunUrl();
    app_ = AppProcess::start(o);
    ASSERT_TRUE(app_);
  }
  // Skipped when the app never started, for example after GTEST_SKIP. Otherwise the app must stop
  // within 5 s of SIGTERM and exit successfully.
  void TearDown() override {
    if (!app_) return;
    auto exit = app_->stop(SIGTERM, 5s);
    ASSERT_TRUE(exit.has_value()) << app_->log();
    EXPECT_TRUE(exit->success()) << app_->log();
  }

  testing::TempDir dir_;
  UdpResponder stun_{UdpResponder::Mode::Stun};
  std::unique_ptr<AppProcess> app_;
};

// A panel token lets the signalling client join cam1 as upstream. The publishing webrtcbin answers
// the app's offer. Once the panel hears upstream-ready, it subscribes, and a second webrtcbin
// answers that offer and must decode 30 frames.
TEST_P(GstInterop, PublishesThroughTheHubAndSubscriberDecodes) {
  const std::string codec = GetParam();
  TestViewer panel(app_->localAddress());
  auto tokens = panelTokens(panel, 1);
  ASSERT_EQ(tokens.size(), 1u);

  Signalling phone(app_->localAddress());
  sfu::Msg join;
  join.type = "join";
  join.role = "upstream";
  join.slot = "cam1";
  join.token = tokens[0];
  phone.send(join);
  auto welcome = phone.waitType("welcome");
  ASSERT_EQ(welcome.type, "welcome") << app_->log();
  auto offer = phone.waitType("offer");
  ASSERT_EQ(offer.type, "offer") << app_->log();
  GstPeer publisher("publish", codec, stun_.stunUrl());
  auto answer = publisher.answer(offer.sdp);
  ASSERT_TRUE(answer) << answer.error().message();
  sfu::Msg a;
  a.type = "answer";
  a.sdp = *answer;
  phone.send(a);
  // Matching the welcome id keeps a ready notice from any other peer from passing.
  auto ready = panel.waitFor([&](const sfu::Msg& m) {
    return m.type == "upstream-ready" && m.peer && m.peer->id == welcome.id;
  });
  ASSERT_EQ(ready.type, "upstream-ready") << app_->log() << publisher.said();

  sfu::Msg sub;
  sub.type = "subscribe";
  sub.id = welcome.id;
  panel.send(sub);
  auto subOffer =
      panel.waitFor([](const sfu::Msg& m) { return m.type == "offer" || m.type == "error"; });
  ASSERT_EQ(subOffer.type, "offer") << subOffer.error;
  GstPeer subscriber("subscribe", codec, stun_.stunUrl());
  auto subAnswer = subscriber.answer(subOffer.sdp);
  ASSERT_TRUE(subAnswer) << subAnswer.error().message();
  sfu::Msg sa;
  sa.type = "answer";
  sa.id = welcome.id;
  sa.sdp = *subAnswer;
  panel.send(sa);
  // Any refusal of the answer comes back as an "error".
  auto refused = panel.waitFor([](const sfu::Msg& m) { return m.type == "error"; }, 1s);
  // The answer is printed on failure, since a refusal depends on what webrtcbin put in it.
  EXPECT_EQ(refused.error, "") << *subAnswer;
  EXPECT_TRUE(subscriber.decoded(30)) << subscriber.said() << app_->log();
  // Shows that the STUN server the app was given was actually contacted.
  EXPECT_GT(stun_.received(), 0);
}

// Each codec string becomes the test-name suffix, giving separate vp8 and h264 cases.
INSTANTIATE_TEST_SUITE_P(Codecs, GstInterop, ::testing::Values("vp8", "h264"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace nimbrel::test
