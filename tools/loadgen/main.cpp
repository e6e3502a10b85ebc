// Load generator for the camera hub. Cameras and subscribers are peer
// connections of our own WebRTC stack; no browser is involved.
//
//   nimbrel_loadgen [--app BIN | --server HOST:PORT --pid PID] [--cameras N]
//                   [--subscribers M] [--seconds S] [--warmup S] [--mbps R]
//                   [--recording FILE]
//   nimbrel_loadgen --baseline [--cameras N] [--subscribers M] ...
//   nimbrel_loadgen --capture FILE --server HOST:PORT [--seconds S] [--warmup S]
//
// Hub mode: N cameras join real slots through the hub's signalling (the
// panel's "set-slots", the slots' tokens, camera joins, answers) and each
// plays the recorded stream in a loop at R Mb/s; M subscribers subscribe to
// every camera and count what arrives. With --app the app is started here
// (headless, on free loopback ports, with the fake tunnel client so that
// join links exist); otherwise --server and --pid name a running one.
//
// Baseline mode: the same cameras and subscribers connected directly, with
// no hub between them.
//
// Capture mode: subscribes to the first camera of a running app and records
// its packets as they arrive, for the recording fixture.
//
// Report: packets sent and lost (never arrived, per subscription, within the
// measured window), the bitrate forwarded, the app's CPU time per forwarded
// megabit (from /proc/PID/stat), the one-way delay from a camera's write to
// a subscriber's receipt, p50/p90/p99/max, and in hub mode the delay the hub
// adds: each camera also sends every packet straight to a reference
// receiver (that copy goes out first), and for every packet and subscriber
// the arrival through the hub minus the reference's arrival of the same
// packet is taken. Both copies pass through the same sender and the same
// receiving thread of this program, so its own delays cancel out; what is
// left is the hub's receive, forwarding and send, its extra loopback hop,
// and one more packet send of ours (so it slightly overstates). The
// baseline mode gives the direct path alone, for comparison. With --app the
// app also measures how long it holds each packet, from the kernel's receive
// timestamp on its socket to the return of the last send of the packet's
// copies; that is reported for the window too (give or take a second at each
// end), free of this program's own delays.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "loadgen/recording.h"
#include "loadgen/signalling.h"
#include "rtc/default_interceptors.h"
#include "rtc/hold_stats.h"
#include "rtc/peer_connection.h"
#include "rtc/rtp.h"

namespace nimbrel::loadgen {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

struct Options {
  std::string app, server, capture;
  std::string recording =
      std::string(NIMBREL_SOURCE_DIR) + "/tests/fixtures/media/chromium_vp8.rtp";
  std::string cloudflared =
      std::string(NIMBREL_SOURCE_DIR) + "/tests/fixtures/tunnel/fake-cloudflared";
  int pid = 0;
  int cameras = 12, subscribers = 3;
  double seconds = 60, warmup = 5, mbps = 2.5;
  bool baseline = false;
};

Result<Options> parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) return "";
      return argv[++i];
    };
    if (a == "--app")
      o.app = value();
    else if (a == "--server")
      o.server = value();
    else if (a == "--pid")
      o.pid = std::atoi(value().c_str());
    else if (a == "--capture")
      o.capture = value();
    else if (a == "--recording")
      o.recording = value();
    else if (a == "--cloudflared")
      o.cloudflared = value();
    else if (a == "--cameras")
      o.cameras = std::atoi(value().c_str());
    else if (a == "--subscribers")
      o.subscribers = std::atoi(value().c_str());
    else if (a == "--seconds")
      o.seconds = std::atof(value().c_str());
    else if (a == "--warmup")
      o.warmup = std::atof(value().c_str());
    else if (a == "--mbps")
      o.mbps = std::atof(value().c_str());
    else if (a == "--baseline")
      o.baseline = true;
    else
      return Error("argumento desconocido: " + a);
  }
  if (o.cameras < 1 || o.cameras > 12) return Error("--cameras va de 1 a 12");
  if (o.subscribers < 1) return Error("--subscribers debe ser al menos 1");
  if (!o.capture.empty() && o.server.empty()) return Error("--capture necesita --server");
  if (o.capture.empty() && !o.baseline && o.app.empty() && (o.server.empty() || o.pid == 0)) {
    return Error("falta --app, o --server con --pid, o --baseline");
  }
  return o;
}

rtc::Settings loopbackSettings() {
  rtc::Settings s;
  s.loopbackOnly = true;
  return s;
}

Result<rtc::CodecCapability> capabilityFor(const std::string& mime) {
  for (const auto& c : rtc::defaultCodecs().codecs) {
    if (strcasecmp(c.params.capability.mimeType.c_str(), mime.c_str()) == 0) {
      return c.params.capability;
    }
  }
  return Error("códec sin soporte: " + mime);
}

Result<std::shared_ptr<rtc::PeerConnection>> makePc() {
  return rtc::PeerConnection::make(loopbackSettings(), rtc::defaultCodecs(),
                                   rtc::defaultInterceptors());
}

// Answers `offer` on `pc` with every candidate.
Result<std::string> answer(rtc::PeerConnection& pc, const std::string& offer) {
  if (auto r = pc.setRemoteOffer(offer); !r) return std::move(r).error();
  auto a = pc.createAnswer();
  if (!a) return std::move(a).error();
  auto gathered = pc.gatheringComplete();
  if (auto r = pc.setLocalDescription(*a); !r) return std::move(r).error();
  if (!gathered->waitFor(20s)) return Error("la recolección de candidatos no terminó");
  return pc.localDescription();
}

Result<std::string> offer(rtc::PeerConnection& pc) {
  auto o = pc.createOffer();
  if (!o) return std::move(o).error();
  auto gathered = pc.gatheringComplete();
  if (auto r = pc.setLocalDescription(*o); !r) return std::move(r).error();
  if (!gathered->waitFor(20s)) return Error("la recolección de candidatos no terminó");
  return pc.localDescription();
}

// Delays in microseconds, 1 µs buckets up to 50 ms.
struct Histogram {
  static constexpr size_t kBuckets = 50000;
  std::vector<uint32_t> counts = std::vector<uint32_t>(kBuckets + 1, 0);
  uint64_t total = 0;
  int64_t maxUs = 0;
  void add(int64_t ns) {
    int64_t us = std::max<int64_t>(0, ns / 1000);
    maxUs = std::max(maxUs, us);
    ++counts[std::min<size_t>(size_t(us), kBuckets)];
    ++total;
  }
  void merge(const Histogram& o) {
    for (size_t i = 0; i <= kBuckets; ++i) counts[i] += o.counts[i];
    total += o.total;
    maxUs = std::max(maxUs, o.maxUs);
  }
  double percentile(double p) const {
    if (total == 0) return 0;
    uint64_t want = uint64_t(double(total) * p);
    uint64_t seen = 0;
    for (size_t i = 0; i <= kBuckets; ++i) {
      seen += counts[i];
      if (seen > want) return double(i);
    }
    return double(kBuckets);
  }
};

// One camera: its track and the send time and stream index of each
// sequence number in flight.
struct Camera {
  std::string id;  // client id at the hub
  std::shared_ptr<rtc::LocalTrack> track;
  std::unique_ptr<LoopPlayer> player;
  uint64_t offsetUs = 0;
  std::unique_ptr<std::atomic<int64_t>[]> sentAt { new std::atomic<int64_t>[ 65536 ] };
  std::unique_ptr<std::atomic<uint64_t>[]> indexAt { new std::atomic<uint64_t>[ 65536 ] };
  std::atomic<uint64_t> next{0};  // index of the next packet to send
  std::atomic<uint64_t> windowStart{UINT64_MAX}, windowEnd{UINT64_MAX};
  // Hub mode: the phone's connection and signalling.
  std::shared_ptr<rtc::PeerConnection> pc;
  std::unique_ptr<Signalling> sig;
  // Baseline mode: one sending connection per subscriber; hub mode: one,
  // to the camera's reference receiver.
  std::vector<std::shared_ptr<rtc::PeerConnection>> direct;
  struct Receiver* reference = nullptr;
};

// One subscription of one subscriber to one camera.
struct Receiver {
  Camera* cam = nullptr;
  std::shared_ptr<rtc::PeerConnection> pc;
  // Per packet of the whole run, by stream index: arrived, and when (hub
  // mode). Kept for every packet, not just the window's: a packet sent as
  // the window opens can arrive before its start is stored, and would
  // otherwise count as lost.
  std::vector<uint8_t> got;
  std::vector<int64_t> at;
  Histogram delay;
  std::atomic<uint64_t> total{0};
  uint64_t bytes = 0, duplicates = 0;

  // Counts each packet where the stack receives it (its network thread),
  // so that the delay has no thread switch of ours in it.
  void attach() {
    pc->onTrack([this](std::shared_ptr<rtc::RemoteTrack> t) {
      t->handleInline([this](std::span<const uint8_t> p) { count(p); });
      uint8_t buf[rtc::kMaxRtpPacketSize];
      while (auto n = t->read(buf)) count(std::span<const uint8_t>(buf, *n));
    });
  }

  void count(std::span<const uint8_t> packet) {
    int64_t now = nowNs();
    total.fetch_add(1, std::memory_order_relaxed);
    auto v = rtc::ConstRtpView::parse(packet);
    if (!v) return;
    uint16_t seq = v->sequence();
    int64_t sent = cam->sentAt[seq].load(std::memory_order_acquire);
    uint64_t idx = cam->indexAt[seq].load(std::memory_order_relaxed);
    if (idx >= got.size()) return;
    if (got[idx]) {
      ++duplicates;
      return;
    }
    got[idx] = 1;
    if (!at.empty()) at[idx] = now;
    uint64_t start = cam->windowStart.load(), end = cam->windowEnd.load();
    if (idx < start || idx >= end) return;
    bytes += packet.size();
    delay.add(now - sent);
  }

  // Packets of the camera's window that arrived.
  uint64_t arrived() const {
    uint64_t n = 0;
    for (uint64_t i = cam->windowStart; i < cam->windowEnd && i < got.size(); ++i) n += got[i];
    return n;
  }
};

// CPU time (user + system) of a process in seconds.
double cpuSeconds(int pid) {
  std::ifstream in(pid == 0 ? "/proc/self/stat" : "/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; rest >> s;) f.push_back(s);
  if (f.size() < 13) return 0;
  return double(std::stoull(f[11]) + std::stoull(f[12])) / double(sysconf(_SC_CLK_TCK));
}

int freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The app started here, headless, with the fake tunnel client.
struct StartedApp {
  std::unique_ptr<Process> proc;
  std::string address;
  std::filesystem::path dir;
  std::thread reader;
  std::mutex mu;
  std::vector<std::string> lines;

  ~StartedApp() {
    (void)stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Asks the app to end (SIGTERM) and gives it 15 s before SIGKILL; its
  // exit status.
  ExitStatus stop() {
    if (!proc) return {};
    proc->kill(SIGTERM);
    auto reaped = std::async(std::launch::async, [p = proc.get()] { return p->wait(); });
    if (reaped.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
      proc->kill(SIGKILL);
    }
    ExitStatus status = reaped.get();
    if (reader.joinable()) reader.join();
    return status;
  }
  // Where the app writes how long it holds each packet (about every second).
  std::filesystem::path holdStats() const { return dir / "hold-stats"; }
  std::optional<rtc::hold_stats::Histogram> readHoldStats() const {
    std::ifstream in(holdStats());
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return rtc::hold_stats::Histogram::parse(text.str());
  }
  void dumpLog() {
    std::lock_guard lock(mu);
    size_t from = lines.size() > 40 ? lines.size() - 40 : 0;
    for (size_t i = from; i < lines.size(); ++i)
      std::fprintf(stderr, "  app: %s\n", lines[i].c_str());
  }
};

Result<std::unique_ptr<StartedApp>> startApp(const Options& o) {
  auto app = std::make_unique<StartedApp>();
  app->dir =
      std::filesystem::temp_directory_path() / ("nimbrel-loadgen-" + std::to_string(getpid()));
  std::filesystem::create_directories(app->dir / "tunnel");
  auto fake = app->dir / "tunnel" / "cloudflared";
  std::error_code ec;
  std::filesystem::copy_file(o.cloudflared, fake, ec);
  if (ec) return Error("no se pudo copiar " + o.cloudflared + ": " + ec.message());
  std::ofstream(app->dir / "tunnel" / "plan") << "ready\n";
  int local = freePort(), phone = freePort();
  app->address = "127.0.0.1:" + std::to_string(local);
  ProcessOptions po;
  po.path = o.app;
  po.args = {"--headless"};
  po.env = {{"NIMBREL_LOCAL_ADDR", app->address},
            {"NIMBREL_PHONE_ADDR", "127.0.0.1:" + std::to_string(phone)},
            {"NIMBREL_DATA_DIR", (app->dir / "data").string()},
            {"NIMBREL_STUN", ""},
            {"NIMBREL_CLOUDFLARED", fake.string()},
            {"NIMBREL_HOLD_STATS", app->holdStats().string()},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}};
  po.pipeStderr = true;
  auto p = Process::start(po);
  if (!p) return std::move(p).error();
  app->proc = std::move(*p);
  app->reader = std::thread([a = app.get(), fd = app->proc->takeStderr()]() mutable {
    (void)readLines(fd.get(), 1 << 16, [a](std::string_view l) {
      std::lock_guard lock(a->mu);
      a->lines.emplace_back(l);
    });
  });
  return app;
}

Result<std::unique_ptr<Signalling>> dialRetrying(const std::string& address) {
  auto end = SteadyClock::now() + 15s;
  for (;;) {
    auto s = Signalling::dial(address);
    if (s || SteadyClock::now() > end) return s;
    std::this_thread::sleep_for(100ms);
  }
}

sfu::Msg msg(const std::string& type) {
  sfu::Msg m;
  m.type = type;
  return m;
}

// The panel's part: N slots with join links; gives their tokens.
Result<std::vector<std::pair<std::string, std::string>>> slotTokens(Signalling& panel, int count) {
  auto join = msg("join");
  join.role = "downstream";
  join.name = "loadgen";
  panel.send(join);
  if (auto r = panel.waitType("peers"); !r) return std::move(r).error();
  auto set = msg("set-slots");
  set.count = count;
  panel.send(set);
  auto slots = panel.waitFor(
      [&](const sfu::Msg& m) {
        if (m.type != "slots" || int(m.slots.size()) != count) return false;
        for (const auto& s : m.slots) {
          if (s.url.empty()) return false;
        }
        return true;
      },
      30s);
  if (!slots) return Error("sin enlaces de las cámaras (¿el túnel?): " + slots.error().message());
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& s : slots->slots) out.emplace_back(s.id, s.url.substr(s.url.find("#t=") + 3));
  return out;
}

// A camera joins its slot and answers the hub's offer.
Result<> joinCamera(Camera& cam, const std::string& address, const std::string& slot,
                    const std::string& token) {
  auto sig = Signalling::dial(address);
  if (!sig) return std::move(sig).error();
  cam.sig = std::move(*sig);
  auto join = msg("join");
  join.role = "upstream";
  join.slot = slot;
  join.token = token;
  cam.sig->send(join);
  auto welcome =
      cam.sig->waitFor([](const sfu::Msg& m) { return m.type == "welcome" || m.type == "error"; });
  if (!welcome) return std::move(welcome).error();
  if (welcome->type == "error") return Error(slot + ": " + welcome->error);
  cam.id = welcome->id;
  auto off = cam.sig->waitType("offer");
  if (!off) return std::move(off).error();
  auto pc = makePc();
  if (!pc) return std::move(pc).error();
  cam.pc = *pc;
  if (auto s = cam.pc->addTrack(cam.track); !s) return std::move(s).error();
  auto ans = answer(*cam.pc, off->sdp);
  if (!ans) return std::move(ans).error();
  auto m = msg("answer");
  m.sdp = *ans;
  cam.sig->send(m);
  return ok();
}

// A subscriber subscribes to one camera through its signalling.
Result<> subscribe(Signalling& sig, Receiver& r) {
  auto sub = msg("subscribe");
  sub.id = r.cam->id;
  sig.send(sub);
  auto off = sig.waitFor([&](const sfu::Msg& m) {
    return (m.type == "offer" && m.id == r.cam->id) || m.type == "error";
  });
  if (!off) return std::move(off).error();
  if (off->type == "error") return Error(off->error);
  auto pc = makePc();
  if (!pc) return std::move(pc).error();
  r.pc = *pc;
  r.attach();
  auto ans = answer(*r.pc, off->sdp);
  if (!ans) return std::move(ans).error();
  auto m = msg("answer");
  m.id = r.cam->id;
  m.sdp = *ans;
  sig.send(m);
  return ok();
}

// Baseline: the camera's track sent straight to the subscriber.
Result<> connectDirect(Camera& cam, Receiver& r) {
  auto sender = makePc();
  if (!sender) return std::move(sender).error();
  cam.direct.push_back(*sender);
  if (auto s = (*sender)->addTrack(cam.track); !s) return std::move(s).error();
  auto pc = makePc();
  if (!pc) return std::move(pc).error();
  r.pc = *pc;
  r.attach();
  auto off = offer(**sender);
  if (!off) return std::move(off).error();
  auto ans = answer(*r.pc, *off);
  if (!ans) return std::move(ans).error();
  return (*sender)->setRemoteAnswer(*ans);
}

// Plays every camera's loop on one thread, each on its own schedule.
class Player {
 public:
  explicit Player(std::vector<std::unique_ptr<Camera>>& cams) : cams_(cams) {}
  ~Player() { stop(); }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int64_t maxLateUs() const { return maxLateUs_.load(); }

 private:
  void run() {
    uint8_t buf[rtc::kMaxRtpPacketSize];
    auto t0 = SteadyClock::now();
    while (!stop_) {
      Camera* due = nullptr;
      uint64_t dueUs = UINT64_MAX;
      for (auto& c : cams_) {
        uint64_t at = c->offsetUs + c->player->nextDueUs();
        if (at < dueUs) {
          dueUs = at;
          due = c.get();
        }
      }
      auto when = t0 + std::chrono::microseconds(dueUs);
      auto now = SteadyClock::now();
      if (when > now) {
        std::this_thread::sleep_until(when);
      } else {
        int64_t late = std::chrono::duration_cast<std::chrono::microseconds>(now - when).count();
        if (late > maxLateUs_) maxLateUs_ = late;
      }
      uint64_t index = 0;
      size_t n = due->player->next(buf, index);
      uint16_t seq = rtc::readU16(buf + 2);
      due->indexAt[seq].store(index, std::memory_order_relaxed);
      due->sentAt[seq].store(nowNs(), std::memory_order_release);
      (void)due->track->writeRtp(std::span<const uint8_t>(buf, n));
      due->next.store(index + 1);
    }
  }

  std::vector<std::unique_ptr<Camera>>& cams_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> maxLateUs_{0};
};

bool waitUntil(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto end = SteadyClock::now() + limit;
  while (SteadyClock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// The figures of the measured window, as taken when it closes.
struct Window {
  double wall = 0, appCpu = 0, selfCpu = 0;
  uint64_t sent = 0;
  std::optional<rtc::hold_stats::Histogram> held;
};

// What the subscriptions received in the window.
struct Totals {
  Histogram all;    // camera to subscriber
  Histogram added;  // hub mode: through the hub minus straight from the camera
  uint64_t received = 0, expected = 0, bytes = 0, duplicates = 0, worstLoss = 0;
};

// One run of the hub or baseline mode: its cameras, subscriptions and the
// app they go through.
class LoadRun {
 public:
  LoadRun(const Options& o, const Recording& rec, rtc::CodecCapability cap, double speed,
          double pps)
      : o_(o),
        rec_(rec),
        cap_(std::move(cap)),
        speed_(speed),
        runPackets_(size_t(pps * (o.warmup + o.seconds + 30)) + 1000),
        address_(o.server),
        pid_(o.pid) {}
  // Whatever way a run ends, nothing may still deliver into a receiver or
  // read a camera once they are destroyed.
  ~LoadRun() { closeAll(); }

  int run() {
    if (!o_.baseline && !o_.app.empty()) {
      auto started = startApp(o_);
      if (!started) return fail("no se pudo iniciar la app", started.error());
      app_ = std::move(*started);
      address_ = app_->address;
      pid_ = app_->proc->pid();
    }
    if (int r = makeCameras()) return r;
    if (int r = o_.baseline ? connectDirectly() : connectThroughHub()) return r;
    if (!waitForVideo()) {
      std::fprintf(stderr, "no todos los suscriptores reciben video\n");
      if (app_) app_->dumpLog();
      return 1;
    }
    std::printf("%d cámaras × %d suscriptores conectados%s; calentando %.0f s\n", o_.cameras,
                o_.subscribers, o_.baseline ? " directamente (sin hub)" : " a través del hub",
                o_.warmup);
    std::this_thread::sleep_for(std::chrono::duration<double>(o_.warmup));
    Window w = measure();
    Totals t = totals();
    report(w, t);
    return finish(t.received);
  }

 private:
  int fail(const std::string& what, const Error& e) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), e.message().c_str());
    if (app_) app_->dumpLog();
    return 1;
  }

  int makeCameras() {
    for (int i = 0; i < o_.cameras; ++i) {
      auto cam = std::make_unique<Camera>();
      for (size_t s = 0; s < 65536; ++s) {
        cam->sentAt[s] = 0;
        cam->indexAt[s] = UINT64_MAX;
      }
      auto track = rtc::LocalTrack::make(cap_, "cam" + std::to_string(i + 1), "loadgen");
      if (!track) return fail("track", track.error());
      cam->track = *track;
      cam->player =
          std::make_unique<LoopPlayer>(rec_, speed_, uint16_t(1000 * i), 90000u * uint32_t(i));
      // Spread the cameras over one frame interval so their frames interleave.
      cam->offsetUs = uint64_t(i) * 33333 / uint64_t(o_.cameras);
      cams_.push_back(std::move(cam));
    }
    return 0;
  }

  Receiver* newReceiver(Camera* cam, bool reference = false) {
    auto r = std::make_unique<Receiver>();
    r->cam = cam;
    r->got.assign(runPackets_, 0);
    if (!o_.baseline) r->at.assign(runPackets_, 0);
    auto& list = reference ? references_ : receivers_;
    list.push_back(std::move(r));
    return list.back().get();
  }

  // Baseline mode: every subscriber straight from every camera.
  int connectDirectly() {
    for (auto& cam : cams_) {
      for (int m = 0; m < o_.subscribers; ++m) {
        if (auto r = connectDirect(*cam, *newReceiver(cam.get())); !r)
          return fail("conexión directa", r.error());
      }
    }
    player_.start();
    return 0;
  }

  // Hub mode: the cameras join slots, then the subscribers subscribe to
  // every camera.
  int connectThroughHub() {
    auto p = dialRetrying(address_);
    if (!p) return fail("señalización del panel", p.error());
    panel_ = std::move(*p);
    auto tokens = slotTokens(*panel_, o_.cameras);
    if (!tokens) return fail("ranuras", tokens.error());
    // Each camera also sends straight to a reference receiver, before its
    // copy to the hub: the same packet's arrival by both ways gives the
    // delay the hub adds, with the generator's own delays on both sides.
    for (auto& cam : cams_) {
      cam->reference = newReceiver(cam.get(), true);
      if (auto r = connectDirect(*cam, *cam->reference); !r)
        return fail("conexión de referencia", r.error());
    }
    for (int i = 0; i < o_.cameras; ++i) {
      auto& [slot, token] = (*tokens)[size_t(i)];
      if (auto r = joinCamera(*cams_[size_t(i)], address_, slot, token); !r)
        return fail("cámara", r.error());
    }
    player_.start();
    int ready = 0;
    while (ready < o_.cameras) {
      auto m = panel_->waitType("upstream-ready", 30s);
      if (!m) return fail("las cámaras no llegaron", m.error());
      ++ready;
    }
    for (int m = 0; m < o_.subscribers; ++m) {
      auto v = Signalling::dial(address_);
      if (!v) return fail("señalización del suscriptor", v.error());
      auto join = msg("join");
      join.role = "downstream";
      join.name = "loadgen-" + std::to_string(m + 1);
      (*v)->send(join);
      if (auto r = (*v)->waitType("peers"); !r) return fail("suscriptor", r.error());
      for (auto& cam : cams_) {
        if (auto r = subscribe(**v, *newReceiver(cam.get())); !r)
          return fail("suscripción", r.error());
      }
      viewers_.push_back(std::move(*v));
    }
    return 0;
  }

  bool waitForVideo() {
    return waitUntil(
        [&] {
          for (auto* list : {&receivers_, &references_}) {
            for (auto& r : *list) {
              if (r->total == 0) return false;
            }
          }
          return true;
        },
        30s);
  }

  // The window itself; every connection is closed at its end.
  Window measure() {
    Window w;
    double appCpu0 = pid_ ? cpuSeconds(pid_) : 0, selfCpu0 = cpuSeconds(0);
    auto hold0 = app_ ? app_->readHoldStats() : std::nullopt;
    auto t0 = SteadyClock::now();
    for (auto& cam : cams_) cam->windowStart = cam->next.load();
    for (int s = 10; s < o_.seconds; s += 10) {
      std::this_thread::sleep_until(t0 + std::chrono::seconds(s));
      std::printf("  %d s\n", s);
      std::fflush(stdout);
    }
    std::this_thread::sleep_until(t0 + std::chrono::duration<double>(o_.seconds));
    for (auto& cam : cams_) {
      cam->windowEnd = cam->next.load();
      w.sent += cam->windowEnd - cam->windowStart;
    }
    w.wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    w.appCpu = pid_ ? cpuSeconds(pid_) - appCpu0 : 0;
    w.selfCpu = cpuSeconds(0) - selfCpu0;
    // Late packets of the window may still be on their way (retransmissions).
    // The app's hold figures are then at most a second past the window, as
    // they were at most a second before it at the start.
    std::this_thread::sleep_for(1100ms);
    auto hold1 = app_ ? app_->readHoldStats() : std::nullopt;
    closeAll();
    if (hold1) w.held = hold1->since(hold0 ? *hold0 : rtc::hold_stats::Histogram{});
    return w;
  }

  Totals totals() const {
    Totals t;
    for (auto& r : receivers_) {
      uint64_t want = r->cam->windowEnd - r->cam->windowStart;
      uint64_t got = r->arrived();
      t.expected += want;
      t.received += got;
      t.bytes += r->bytes;
      t.duplicates += r->duplicates;
      t.worstLoss = std::max(t.worstLoss, want - std::min(want, got));
      t.all.merge(r->delay);
    }
    // Hub mode: per packet, arrival through the hub minus arrival straight
    // from the camera (0 when the direct copy came later).
    for (auto& r : receivers_) {
      const Receiver* ref = r->cam->reference;
      if (!ref) continue;
      for (uint64_t i = r->cam->windowStart; i < r->cam->windowEnd && i < r->at.size(); ++i) {
        if (r->at[i] && ref->at[i]) t.added.add(r->at[i] - ref->at[i]);
      }
    }
    return t;
  }

  // Where the losses were: the first few missing packets of each affected
  // subscription, as offsets into the window, and whether the camera's
  // direct copy of them arrived (it did: the hub lost them).
  void printLosses() const {
    for (size_t k = 0; k < receivers_.size(); ++k) {
      const Receiver& r = *receivers_[k];
      const Receiver* ref = r.cam->reference;
      std::string missing;
      int shown = 0;
      for (uint64_t i = r.cam->windowStart; i < r.cam->windowEnd && shown < 5; ++i) {
        if (i < r.got.size() && r.got[i]) continue;
        bool direct = ref && i < ref->got.size() && ref->got[i];
        missing +=
            " " + std::to_string(i - r.cam->windowStart) + (direct ? "" : "(también directo)");
        ++shown;
      }
      if (shown)
        std::printf("  suscripción %zu (%s): faltan%s\n", k, r.cam->id.c_str(), missing.c_str());
    }
  }

  void report(const Window& w, const Totals& t) const {
    double megabits = double(t.bytes) * 8 / 1e6;
    uint64_t lost = t.expected - std::min(t.expected, t.received);
    std::printf("\nventana: %.1f s; paquetes enviados por las cámaras: %" PRIu64
                "; esperados en los suscriptores: %" PRIu64 "\n",
                w.wall, w.sent, t.expected);
    std::printf("perdidos: %" PRIu64 " (%.4f %%), peor suscripción: %" PRIu64
                "; duplicados: %" PRIu64 "\n",
                lost, t.expected ? 100.0 * double(lost) / double(t.expected) : 0.0, t.worstLoss,
                t.duplicates);
    printLosses();
    std::printf("reenviado a los suscriptores: %.1f Mb (%.1f Mb/s)\n", megabits, megabits / w.wall);
    std::printf(
        "retraso cámara → suscriptor: p50 %.0f µs, p90 %.0f µs, p99 %.0f µs, máx %" PRId64 " µs\n",
        t.all.percentile(0.50), t.all.percentile(0.90), t.all.percentile(0.99), t.all.maxUs);
    if (t.added.total) {
      std::printf("retraso que añade el hub (el mismo paquete por el hub menos directo, %" PRIu64
                  " paquetes): p50 %.0f µs, p90 %.0f µs, p99 %.0f µs, máx %" PRId64 " µs\n",
                  t.added.total, t.added.percentile(0.50), t.added.percentile(0.90),
                  t.added.percentile(0.99), t.added.maxUs);
    }
    const auto& held = w.held;
    if (held && held->total()) {
      std::printf("retención en el hub (de la llegada al socket al último envío, %" PRIu64
                  " paquetes): p50 %u µs, p90 %u µs, p99 %u µs, máx %u µs\n",
                  held->total(), held->percentileUs(0.50), held->percentileUs(0.90),
                  held->percentileUs(0.99), held->maxUs());
    }
    if (pid_) {
      std::printf(
          "CPU de la app: %.2f s en %.1f s = %.1f %% de un núcleo; %.2f ms de CPU por Mb "
          "reenviado\n",
          w.appCpu, w.wall, 100 * w.appCpu / w.wall,
          megabits > 0 ? w.appCpu * 1000 / megabits : 0.0);
    }
    std::printf("CPU del generador: %.1f %% de un núcleo; retraso máximo del reproductor: %" PRId64
                " µs\n",
                100 * w.selfCpu / w.wall, player_.maxLateUs());
    std::printf(
        "{\"mode\":\"%s\",\"cameras\":%d,\"subscribers\":%d,\"seconds\":%.1f,\"sent\":%" PRIu64
        ",\"expected\":%" PRIu64 ",\"lost\":%" PRIu64
        ",\"mbps\":%.2f,\"p50us\":%.0f,"
        "\"p99us\":%.0f,\"maxus\":%" PRId64
        ",\"addedP50us\":%.0f,\"addedP99us\":%.0f,\"holdP50us\":%u,\"holdP99us\":%u,"
        "\"appCpuPct\":%.2f,\"cpuMsPerMb\":%.3f}\n",
        o_.baseline ? "baseline" : "hub", o_.cameras, o_.subscribers, w.wall, w.sent, t.expected,
        lost, megabits / w.wall, t.all.percentile(0.5), t.all.percentile(0.99), t.all.maxUs,
        t.added.percentile(0.5), t.added.percentile(0.99), held ? held->percentileUs(0.5) : 0u,
        held ? held->percentileUs(0.99) : 0u, pid_ ? 100 * w.appCpu / w.wall : 0.0,
        megabits > 0 && pid_ ? w.appCpu * 1000 / megabits : 0.0);
  }

  // Signalling closed and the app stopped; the run's exit status.
  int finish(uint64_t received) {
    for (auto& v : viewers_) v->close();
    for (auto& cam : cams_) {
      if (cam->sig) cam->sig->close();
    }
    if (panel_) panel_->close();
    if (received == 0) {
      std::fprintf(stderr, "ningún paquete llegó a los suscriptores en la ventana\n");
      return 1;
    }
    if (app_) {
      auto status = app_->stop();
      if (!status.success()) {
        std::fprintf(stderr, "la app terminó mal: %s\n", status.result().error().message().c_str());
        app_->dumpLog();
        return 1;
      }
    }
    return 0;
  }

  void closeAll() {  // idempotent
    player_.stop();
    for (auto& cam : cams_) {
      if (cam->pc) cam->pc->close();
      for (auto& pc : cam->direct) pc->close();
    }
    for (auto* list : {&receivers_, &references_}) {
      for (auto& r : *list) {
        if (r->pc) r->pc->close();  // ends the reading threads
      }
    }
  }

  const Options& o_;
  const Recording& rec_;
  rtc::CodecCapability cap_;
  double speed_;
  size_t runPackets_;
  std::string address_;
  int pid_;
  // Destroyed in reverse: the player first, the app last.
  std::unique_ptr<StartedApp> app_;
  std::vector<std::unique_ptr<Camera>> cams_;
  std::unique_ptr<Signalling> panel_;
  std::vector<std::unique_ptr<Signalling>> viewers_;
  std::vector<std::unique_ptr<Receiver>> receivers_, references_;
  Player player_{cams_};
};

int runLoad(const Options& o) {
  auto rec = readRecording(o.recording);
  if (!rec) {
    std::fprintf(stderr, "%s\n", rec.error().message().c_str());
    return 1;
  }
  auto cap = capabilityFor(rec->mimeType);
  if (!cap) {
    std::fprintf(stderr, "%s\n", cap.error().message().c_str());
    return 1;
  }
  double speed = o.mbps * 1e6 / rec->bitrate();
  double pps = double(rec->packets.size()) * 1e6 / double(rec->spanUs()) * speed;
  std::printf(
      "grabación: %s, %zu paquetes, %.2f s, %.2f Mb/s; se reproduce a %.2fx: %.2f Mb/s, "
      "%.0f paquetes/s por cámara\n",
      rec->mimeType.c_str(), rec->packets.size(), double(rec->spanUs()) / 1e6, rec->bitrate() / 1e6,
      speed, o.mbps, pps);
  if (pps * (o.seconds + o.warmup + 30) > 60000) {
    std::fprintf(stderr, "la ventana es demasiado larga para los números de secuencia\n");
    return 1;
  }
  LoadRun run(o, *rec, *cap, speed, pps);
  return run.run();
}

// Records the first camera's packets as a subscriber receives them.
int runCapture(const Options& o) {
  auto sig = dialRetrying(o.server);
  if (!sig) {
    std::fprintf(stderr, "%s\n", sig.error().message().c_str());
    return 1;
  }
  auto join = msg("join");
  join.role = "downstream";
  join.name = "captura";
  (*sig)->send(join);
  auto peers = (*sig)->waitType("peers");
  if (!peers) return 1;
  std::string camera;
  if (!peers->peers.empty()) {
    camera = peers->peers[0].id;
  } else {
    auto ready = (*sig)->waitType("upstream-ready", 60s);
    if (!ready || !ready->peer) {
      std::fprintf(stderr, "ninguna cámara envía video\n");
      return 1;
    }
    camera = ready->peer->id;
  }
  std::mutex mu;
  Recording rec;
  std::vector<bool> seen(65536, false);
  std::atomic<bool> recording{false}, done{false};
  int64_t firstNs = 0;
  auto sub = msg("subscribe");
  sub.id = camera;
  (*sig)->send(sub);
  auto off =
      (*sig)->waitFor([&](const sfu::Msg& m) { return m.type == "offer" || m.type == "error"; });
  if (!off || off->type != "offer") {
    std::fprintf(stderr, "la suscripción falló\n");
    return 1;
  }
  auto pc = makePc();
  if (!pc) return 1;
  (*pc)->onTrack([&](std::shared_ptr<rtc::RemoteTrack> t) {
    {
      std::lock_guard lock(mu);
      rec.mimeType = t->codec().capability.mimeType;
      rec.clockRate = t->codec().capability.clockRate;
    }
    uint8_t buf[rtc::kMaxRtpPacketSize];
    while (auto n = t->read(buf)) {
      if (!recording || done) continue;
      auto v = rtc::ConstRtpView::parse(std::span<const uint8_t>(buf, *n));
      if (!v || seen[v->sequence()]) continue;  // a retransmission already recorded
      seen[v->sequence()] = true;
      int64_t now = nowNs();
      std::lock_guard lock(mu);
      if (rec.packets.empty()) firstNs = now;
      rec.packets.push_back(
          RecordedPacket{uint32_t((now - firstNs) / 1000), std::vector<uint8_t>(buf, buf + *n)});
    }
  });
  auto ans = answer(**pc, off->sdp);
  if (!ans) return 1;
  auto m = msg("answer");
  m.id = camera;
  m.sdp = *ans;
  (*sig)->send(m);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
  recording = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  done = true;
  (*pc)->close();
  std::lock_guard lock(mu);
  if (auto t = trimToKeyframes(rec); !t) {
    std::fprintf(stderr, "%s\n", t.error().message().c_str());
    return 1;
  }
  auto r2 = writeRecording(o.capture, rec);
  if (!r2) {
    std::fprintf(stderr, "%s\n", r2.error().message().c_str());
    return 1;
  }
  std::printf("grabados %zu paquetes de %s (%.2f Mb/s) en %s\n", rec.packets.size(),
              rec.mimeType.c_str(), rec.bitrate() / 1e6, o.capture.c_str());
  return 0;
}

}  // namespace
}  // namespace nimbrel::loadgen

int main(int argc, char** argv) {
  using namespace nimbrel::loadgen;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress lines as they come
  auto o = parseArgs(argc, argv);
  if (!o) {
    std::fprintf(stderr, "%s\n", o.error().message().c_str());
    return 2;
  }
  return o->capture.empty() ? runLoad(*o) : runCapture(*o);
}
