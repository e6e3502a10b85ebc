// The virtual camera as a PipeWire node, through the real app: private
// pipewire and wireplumber daemons, phones on our own WebRTC stack that
// each publish one solid colour, and GStreamer's pipewiresrc as the
// consumer, reading raw frames from the camera node.
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>

#include "integration/media/peers.h"
#include "integration/servers/fixture.h"
#include "support/app_process.h"
#include "support/http_client.h"
#include "support/media/media.h"
#include "support/pipewire_daemons.h"

namespace nimbrel::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kCamera = "Nimbrel WebRTC Camara Virtual";
constexpr int kWidth = 1280, kHeight = 720;
// The name the consumer targets and the test expects as both node.name and node.description; if it
// differs from the app's node by one character, cameraNode and pipewiresrc find nothing.
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 4;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A phone that shows one colour: the same VP8 key frame again and again at
// 30 frames a second, so a decoder can start at any frame.
class ColourPhone : public Signalling {
 public:
  ColourPhone(const std::string& address, const std::string& colour)
      : Signalling(address),
        frame_(program::testing::solidColourStream("vp8", 320, 180, colour, 1)) {}
  // stop_ is set before the join, so sendLoop leaves within one 33 ms sleep. The join comes before
  // closing the connection, so no writeRtp call overlaps the close.
  ~ColourPhone() {
    stop_ = true;
    if (media_.joinable()) media_.join();
    if (pc_) pc_->close();
    if (ws) ws->drop();
  }

  // The order is join as upstream, expect welcome then offer, build the connection and add the VP8
  // track, then answer. The track must be added before answerOffer so the answer carries it. A
  // failed ASSERT returns from here before any media thread exists.
  void publish(const std::string& slot, const std::string& token) {
    sfu::Msg m;
    m.type = "join";
    m.role = "upstream";
    m.slot = slot;
    m.token = token;
    send(m);
    ASSERT_EQ(waitType("welcome").type, "welcome");
    auto offer = waitType("offer");
    ASSERT_EQ(offer.type, "offer");
    auto pc = rtc::PeerConnection::make(loopbackSettings(), rtc::defaultCodecs(),
                                        rtc::defaultInterceptors());
    ASSERT_TRUE(pc) << pc.error().message();
    pc_ = *pc;
    auto track = rtc::LocalTrack::make(vp8(), "phone-track", "phone-stream");
    ASSERT_TRUE(track);
    track_ = *track;
    auto sender = pc_->addTrack(track_);
    ASSERT_TRUE(sender);
    sender_ = *sender;
    auto answer = answerOffer(*pc_, offer.sdp);
    ASSERT_TRUE(answer) << answer.error().message();
    sfu::Msg a;
    a.type = "answer";
    a.sdp = *answer;
    send(a);
    // The thread captures this, which is why the destructor must join it before members go away.
    media_ = std::thread([this] { sendLoop(); });
  }

 private:
  // Each tick sends copies of the same packets (auto p copies), rewriting the RTP sequence number
  // into bytes 2–3 big-endian and the timestamp into bytes 4–7. For a three-packet frame the first
  // tick sends seq 1,2,3 at ts 0 and the next sends seq 4,5,6 at ts 3000. seq wraps after 65535 as
  // a uint16_t.
  void sendLoop() {
    uint16_t seq = 1;
    uint32_t ts = 0;
    while (!stop_) {
      for (auto p : frame_) {
        p[2] = uint8_t(seq >> 8);
        p[3] = uint8_t(seq);
        rtc::writeU32(p.data() + 4, ts);
        (void)track_->writeRtp(p);
        ++seq;
      }
      // 3000 ticks of the 90 kHz RTP video clock is 1/30 s, matching the 33 ms sleep.
      ts += 3000;
      std::this_thread::sleep_for(33ms);
    }
  }

  // The packets of the one encoded frame. They stay unchanged, since sendLoop edits only copies.
  std::vector<program::testing::Packet> frame_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<rtc::LocalTrack> track_;
  std::shared_ptr<rtc::RtpSender> sender_;
  std::thread media_;
  // Atomic because the destructor writes it on one thread while sendLoop reads it on the media
  // thread.
  std::atomic<bool> stop_{false};
};

// GStreamer's pipewiresrc on the camera node, writing raw BGRx frames to a
// pipe; every frame's arrival and the colour at its centre are kept.
class Consumer {
 public:
  // When a whole frame finished arriving, and its centre pixel in BGRx byte order.
  struct Frame {
    Clock::time_point at;
    uint8_t b, g, r;
  };

  // The caps pin BGRx at 1280×720 because read() slices the pipe into kFrameBytes chunks. Any
  // other size would misalign every frame after the first. If the launch fails, the failure is
  // non-fatal, proc_ stays null and no thread starts, so count() stays 0 and waitFrames times out.
  explicit Consumer(const PipeWireDaemons::Env& env) {
    ProcessOptions po{
        "/usr/bin/gst-launch-1.0",
        {"-q", "pipewiresrc", "target-object=\"" + kCamera + "\"", "always-copy=true", "!",
         "video/x-raw,format=BGRx,width=1280,height=720", "!", "fdsink", "fd=1", "sync=false"},
        env};
    po.pipeStdout = true;
    auto p = Process::start(po);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    if (!p) return;
    proc_ = std::move(*p);
    // The reader thread takes the pipe's read end from the process handle.
    reader_ = std::thread([this, fd = proc_->takeStdout()] { read(fd.get()); });
  }
  ~Consumer() { stop(); }

  // Ends the consumer as a closed app would.
  void stop() {
    // Killing and reaping gst-launch ends the pipe, so the reader's read returns 0 or less and the
    // join below can return. Joining first would block while frames keep streaming.
    if (proc_) {
      proc_->kill();
      proc_->wait();
    }
    if (reader_.joinable()) reader_.join();
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return frames_.size();
  }
  // Returns a copy taken under the lock, so callers can scan it while the reader keeps appending.
  std::vector<Frame> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // Waits until `n` frames in all have arrived.
  bool waitFrames(size_t n, std::chrono::milliseconds limit = 20s) {
    // Counts every frame since this consumer started, not only frames after the call.
    return eventually([&] { return count() >= n; }, limit);
  }

 private:
  // Pipe reads may be short, so bytes accumulate until exactly one frame is held. Then have resets
  // and the centre pixel is sampled. EOF or an error ends the thread. Centre offset: (360 × 1280 +
  // 640) × 4 = 1,845,760.
  void read(int fd) {
    std::vector<uint8_t> frame(kFrameBytes);
    size_t have = 0;
    for (;;) {
      ssize_t n = ::read(fd, frame.data() + have, kFrameBytes - have);
      if (n <= 0) return;
      have += size_t(n);
      if (have < kFrameBytes) continue;
      have = 0;
      const uint8_t* c = &frame[(size_t(kHeight / 2) * kWidth + kWidth / 2) * 4];
      std::lock_guard lock(mu_);
      frames_.push_back({Clock::now(), c[0], c[1], c[2]});
    }
  }

  std::unique_ptr<Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::vector<Frame> frames_;
};

// Loose thresholds leave room for VP8 and colour conversion shifting the pure colour.
bool isRed(const Consumer::Frame& f) {
  return f.r > 200 && f.g < 60 && f.b < 60;
}
bool isBlue(const Consumer::Frame& f) {
  return f.b > 200 && f.g < 60 && f.r < 60;
}

// The camera node in a "pw-dump" listing.
std::optional<json> cameraNode(const std::string& dump) {
  // Parsing without exceptions: a bad dump gives a non-array value and so nullopt.
  auto objects = json::parse(dump, nullptr, false);
  if (!objects.is_array()) return std::nullopt;
  for (const auto& o : objects) {
    // Only node objects are checked, and value() defaults make a missing type or props skip the
    // object rather than throw.
    if (o.value("type", "") != "PipeWire:Interface:Node") continue;
    const auto props = o.value("info", json::object()).value("props", json::object());
    if (props.value("node.name", "") == kCamera) return props;
  }
  return std::nullopt;
}

// The app's children that are decoders.
int ffmpegChildren(pid_t app) {
  // Counts processes whose parent is app and whose command name is exactly ffmpeg, found from each
  // numeric /proc entry's stat. A process that exits mid-scan leaves an empty stat and is skipped
  // at the rfind.
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The name sits between the first '(' and the last ')' and may itself contain ')'. For "12 (a)
    // b) S 40 …", comm is "a) b", state 'S' and ppid 40.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    const auto comm = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == app &&
        comm == "ffmpeg") {
      ++n;
    }
  }
  return n;
}

// /proc/<pid>/task has one entry per thread of the process.
size_t threadCount(pid_t pid) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++n;
  }
  return n;
}

// False when the request fails or the field is absent.
bool statusVirtualCamera(const AppProcess& app) {
  auto r = testing::httpGet(app.localAddress(), "/api/status");
  if (!r) return false;
  return json::parse(r->body, nullptr, false).value("virtualCamera", false);
}

// The program state as "/vcam" sends it.
class ProgramSocket {
 public:
  // On a failed dial the failure is non-fatal and ws_ stays null.
  explicit ProgramSocket(const std::string& address) {
    auto c = WsClient::dial({address, "/vcam"});
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (c) ws_ = std::move(*c);
  }
  // The first state that `match` accepts; null on timeout.
  json waitFor(const std::function<bool(const json&)>& match,
               std::chrono::milliseconds limit = 15s) {
    // Each read waits only for the time left, so the whole call keeps to limit. Every message
    // updates last, matched or not.
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto text =
          ws_->read(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      // A read that brings nothing just loops, and the loop ends once the deadline passes.
      if (!text) continue;
      last = json::parse(*text, nullptr, false);
      if (match(last)) return last;
    }
    return nullptr;
  }
  // The newest state: what has arrived, read until the socket is quiet.
  json latest() {
    while (auto text = ws_->read(400ms)) last = json::parse(*text, nullptr, false);
    // When nothing arrives within 400 ms, last keeps its previous value, so this never returns
    // older state than waitFor already saw.
    return last;
  }
  void select(const std::string& slot) {
    // A select message names the slot to put on air.
    ASSERT_TRUE(ws_->sendText(json{{"type", "select"}, {"slot", slot}}.dump()));
  }
  // The most recently parsed state, public so tests can read fields after waitFor.
  json last;

 private:
  std::unique_ptr<WsClient> ws_;
};

class PipeWireAppTest : public ::testing::Test {
 protected:
  // The app gets the private daemons' environment, so it aims at them even when they are not
  // running yet.
  std::unique_ptr<AppProcess> startApp() {
    AppOptions o;
    o.dir = dir_.path / "app";
    o.env = daemons_.env();
    return AppProcess::start(o);
  }
  bool nodeShows() {
    return eventually([&] { return cameraNode(daemons_.dump()).has_value(); }, 15s);
  }

  testing::TempDir dir_;
  // Declared after dir_ because members are built in declaration order and this one uses
  // dir_.path.
  PipeWireDaemons daemons_{dir_.path / "pipewire"};
};

// The app starts with no daemon, reports the camera as unavailable, then gains the node once the
// daemon appears, without a restart.
TEST_F(PipeWireAppTest, WithoutADaemonTheAppRunsAndTheCameraComesWithIt) {
  auto app = startApp();
  ASSERT_TRUE(app);
  EXPECT_FALSE(statusVirtualCamera(*app));
  ASSERT_TRUE(app->waitForLine("cámara virtual: PipeWire no está disponible"));

  ASSERT_TRUE(daemons_.start());
  ASSERT_TRUE(nodeShows());
  EXPECT_TRUE(eventually([&] { return statusVirtualCamera(*app); }));
  // Told once, however long the daemon was away.
  const std::string log = app->log();
  // Each search resumes one byte past the previous hit, so every occurrence of the message is
  // counted.
  size_t told = 0;
  for (size_t at = log.find("no está disponible"); at != std::string::npos;
       at = log.find("no está disponible", at + 1)) {
    ++told;
  }
  EXPECT_EQ(told, 1u) << log;
  // Success here means the app exited cleanly on SIGTERM within 10 s.
  auto end = app->stop(SIGTERM, 10s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->success());
}

TEST_F(PipeWireAppTest, ConsumerGetsTheOnAirCameraFollowsCutsAndSurvivesTheDaemon) {
  ASSERT_TRUE(daemons_.start());
  auto app = startApp();
  ASSERT_TRUE(app);

  // The node: a camera named for users, and nobody reading it yet.
  ASSERT_TRUE(nodeShows()) << app->log();
  auto props = *cameraNode(daemons_.dump());
  EXPECT_EQ(props.value("media.class", ""), "Video/Source");
  EXPECT_EQ(props.value("media.role", ""), "Camera");
  EXPECT_EQ(props.value("node.description", ""), kCamera);
  EXPECT_TRUE(statusVirtualCamera(*app));
  ProgramSocket program(app->localAddress());
  ASSERT_FALSE(program.waitFor([](const json& s) { return s.is_object(); }).is_null());
  // receiver defaults to true so a missing field fails the check.
  EXPECT_EQ(program.last.value("receiver", true), false);

  // Two cameras, red on cam1 (on air by default) and blue on cam2.
  TestViewer panel(app->localAddress());
  auto tokens = panelTokens(panel, 2);
  ColourPhone red(app->localAddress(), "red"), blue(app->localAddress(), "blue");
  red.publish("cam1", tokens[0]);
  blue.publish("cam2", tokens[1]);
  // Both phones must be live with cam1 selected before any consumer appears.
  ASSERT_FALSE(program
                   .waitFor([](const json& s) {
                     return s.value("live", json()).size() == 2 &&
                            s.value("selected", "") == "cam1";
                   })
                   .is_null());
  // Nobody reads the camera: nothing is decoded.
  EXPECT_EQ(ffmpegChildren(app->pid()), 0);

  {
    Consumer consumer(daemons_.env());
    auto onAir = program.waitFor([](const json& s) { return s.value("onAir", false); }, 30s);
    ASSERT_FALSE(onAir.is_null()) << app->log();
    EXPECT_TRUE(onAir.value("receiver", false));
    EXPECT_GE(ffmpegChildren(app->pid()), 1);
    ASSERT_TRUE(consumer.waitFrames(10)) << app->log();
    EXPECT_TRUE(isRed(consumer.frames().back()));

    // The rate the consumer sees, over three seconds.
    const size_t before = consumer.count();
    std::this_thread::sleep_for(3s);
    // Frames counted over 3 s, divided by 3. For example, 90 new frames gives 30 fps, which must
    // beat 10.
    const double fps = double(consumer.count() - before) / 3.0;
    auto state = program.latest();
    std::printf("consumidor: %.1f fps; la salida de programa, %.1f fps\n", fps,
                state.value("fps", 0.0));
    EXPECT_GT(fps, 10.0);

    // A cut: the consumer sees blue a few frames later.
    const size_t atCut = consumer.count();
    const auto cutAt = Clock::now();
    program.select("cam2");
    ASSERT_TRUE(eventually([&] {
      auto f = consumer.frames();
      return f.size() > atCut && isBlue(f.back());
    })) << app->log();
    auto frames = consumer.frames();
    size_t firstBlue = atCut;
    while (!isBlue(frames[firstBlue])) ++firstBlue;
    std::printf("corte: azul %zu cuadros y %.0f ms después\n", firstBlue - atCut,
                std::chrono::duration<double, std::milli>(frames[firstBlue].at - cutAt).count());
    // For example, atCut 200 and first blue at 204 is 4 frames, within the limit of 10. After
    // that, no frame may fall back to red.
    EXPECT_LE(firstBlue - atCut, 10u);
    for (size_t i = firstBlue; i < frames.size(); ++i) EXPECT_TRUE(isBlue(frames[i])) << i;

    // The consumer leaves: the camera is idle again within about a second
    // and the decoders stop.
    consumer.stop();
    const auto left = Clock::now();
    ASSERT_FALSE(
        program.waitFor([](const json& s) { return !s.value("receiver", true); }, 5s).is_null());
    std::printf("sin consumidor tras %.0f ms\n", msSince(left));
    EXPECT_TRUE(eventually([&] { return ffmpegChildren(app->pid()) == 0; }, 5s));
  }

  // The daemon dies under a reading consumer, and comes back.
  const size_t threadsIdle = threadCount(app->pid());
  {
    Consumer consumer(daemons_.env());
    ASSERT_TRUE(consumer.waitFrames(5))
        << consumer.count() << " cuadros; estado " << program.latest().dump() << "; "
        << ffmpegChildren(app->pid()) << " ffmpeg\n"
        << daemons_.dump();
    // The daemon stops while gst-launch still reads. The consumer is killed when the block closes.
    daemons_.stop();
  }
  ASSERT_TRUE(app->waitForLine("se perdió la conexión con PipeWire"));
  EXPECT_TRUE(eventually([&] { return !statusVirtualCamera(*app); }));
  EXPECT_FALSE(program.waitFor([](const json& s) { return !s.value("receiver", true); }).is_null());
  EXPECT_FALSE(app->exited());

  ASSERT_TRUE(daemons_.start());
  ASSERT_TRUE(nodeShows()) << app->log();
  EXPECT_TRUE(eventually([&] { return statusVirtualCamera(*app); }));
  {
    Consumer consumer(daemons_.env());
    ASSERT_TRUE(consumer.waitFrames(5)) << app->log();
    // Still blue because cam2 stays selected across the daemon's restart.
    EXPECT_TRUE(isBlue(consumer.frames().back()));
  }
  EXPECT_FALSE(program.waitFor([](const json& s) { return !s.value("receiver", true); }).is_null());
  EXPECT_TRUE(eventually([&] { return ffmpegChildren(app->pid()) == 0; }, 5s));
  // Every thread of the lost connection ended.
  EXPECT_TRUE(eventually([&] { return threadCount(app->pid()) <= threadsIdle; }, 5s))
      << threadCount(app->pid()) << " hilos, antes " << threadsIdle;

  auto end = app->stop(SIGTERM, 10s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->success());
}

}  // namespace
}  // namespace nimbrel::test
