// The PipeWire sender on its own, against private daemons, with GStreamer's
// pipewiresrc reading the node: frames arrive whole and in order, a frame
// without a free buffer is dropped rather than queued, and a daemon that
// goes away and comes back gets the node again. Also reports the sender's
// CPU per frame at 720p30 and the delay from send to the consumer.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>

#include "integration/servers/fixture.h"
#include "support/pipewire_daemons.h"
#include "vcam/pipewire_sender.h"

namespace nimbrel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280, kHeight = 720;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 4;

uint64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}
double cpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// A frame whose first 16 bytes carry its number and the time it was sent,
// the rest one grey level.
struct StampedFrame {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kFrameBytes, 0x80);
  void stamp(uint64_t number) {
    const uint64_t now = monotonicNs();
    std::memcpy(bytes.data(), &number, 8);
    std::memcpy(bytes.data() + 8, &now, 8);
  }
};

// pipewiresrc on the camera, raw frames through a pipe; for every frame
// its number, the delay since it was sent and whether the rest arrived
// intact.
class StampReader {
 public:
  struct Seen {
    uint64_t number;
    double delayMs;
    bool intact;
  };

  StampReader(const PipeWireDaemons::Env& env, const std::string& node) {
    ProcessOptions po{
        "/usr/bin/gst-launch-1.0",
        {"-q", "pipewiresrc", "target-object=\"" + node + "\"", "always-copy=true", "!",
         "video/x-raw,format=BGRx,width=1280,height=720", "!", "fdsink", "fd=1", "sync=false"},
        env};
    po.pipeStdout = true;
    auto p = Process::start(po);
    EXPECT_TRUE(p);
    if (!p) return;
    proc_ = std::move(*p);
    reader_ = std::thread([this, fd = proc_->takeStdout()] { read(fd.get()); });
  }
  ~StampReader() { stop(); }
  void stop() {
    if (proc_) {
      proc_->kill();
      proc_->wait();
    }
    if (reader_.joinable()) reader_.join();
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The CPU this reader's own thread has used, in seconds.
  double cpu() { return double(cpuNs_.load()) / 1e9; }

 private:
  void read(int fd) {
    std::vector<uint8_t> f(kFrameBytes);
    size_t have = 0;
    for (;;) {
      ssize_t n = ::read(fd, f.data() + have, kFrameBytes - have);
      if (n <= 0) return;
      have += size_t(n);
      if (have < kFrameBytes) continue;
      have = 0;
      const uint64_t now = monotonicNs();
      uint64_t number = 0, sent = 0;
      std::memcpy(&number, f.data(), 8);
      std::memcpy(&sent, f.data() + 8, 8);
      const bool intact = std::all_of(f.begin() + 16, f.end(), [](uint8_t b) { return b == 0x80; });
      {
        std::lock_guard lock(mu_);
        seen_.push_back({number, double(now - sent) / 1e6, intact});
      }
      cpuNs_ = uint64_t(cpuSeconds(CLOCK_THREAD_CPUTIME_ID) * 1e9);
    }
  }

  std::unique_ptr<Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::atomic<uint64_t> cpuNs_{0};
};

class PipeWireSenderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemons_.start()); }
  // The sender's client reads the variables of the daemon under test.
  std::unique_ptr<vcam::Sender> makeSender(const std::string& name) {
    for (const auto& [k, v] : daemons_.env()) setenv(k.c_str(), v.c_str(), 1);
    vcam::PipeWireOptions o;
    o.name = name;
    o.retry = 200ms;
    return vcam::newPipeWireSender(o);
  }

  testing::TempDir dir_;
  PipeWireDaemons daemons_{dir_.path / "pipewire"};
};

TEST_F(PipeWireSenderTest, DeliversWholeFramesAndReportsItsCost) {
  auto sender = makeSender("prueba-camara");
  ASSERT_TRUE(sender->ready());
  EXPECT_FALSE(sender->active());
  StampedFrame frame;
  auto idle = sender->send(kWidth, kHeight, frame.bytes);
  ASSERT_FALSE(idle.ok());
  EXPECT_EQ(idle.error().message(), "la cámara virtual todavía no está en uso");
  EXPECT_EQ(sender->send(640, 480, std::span(frame.bytes).first(640 * 480 * 4)).error().message(),
            "tamaño de imagen inesperado");

  StampReader reader(daemons_.env(), "prueba-camara");
  ASSERT_TRUE(eventually([&] { return sender->active(); })) << "sin consumidor";

  // 720p30 for five seconds.
  constexpr int kFrames = 150;
  int delivered = 0, dropped = 0;
  double sendCpu = 0;
  // For comparison: the one copy a frame needs anyway.
  std::vector<uint8_t> copy(kFrameBytes);
  const double copy0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  for (int i = 0; i < 30; ++i) std::memcpy(copy.data(), frame.bytes.data(), kFrameBytes);
  const double copyCpu = (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - copy0) / 30;
  const double process0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const double main0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  const double reader0 = reader.cpu();
  auto next = Clock::now();
  for (int i = 1; i <= kFrames; ++i) {
    frame.stamp(uint64_t(i));
    const double t0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    auto r = sender->send(kWidth, kHeight, frame.bytes);
    sendCpu += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
    if (r) {
      ++delivered;
    } else {
      EXPECT_TRUE(r.error().is("dropped")) << r.error().message();
      ++dropped;
    }
    next += 33333us;
    std::this_thread::sleep_until(next);
  }
  // The sender's share: its send calls and its own threads, that is the
  // process less this thread's other work and the reader.
  const double mainCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - main0;
  const double processCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
  ASSERT_TRUE(eventually([&] {
    auto s = reader.seen();
    return !s.empty() && s.back().number == uint64_t(kFrames);
  })) << "entregados "
      << delivered << ", descartados " << dropped;

  auto seen = reader.seen();
  std::vector<double> delays;
  uint64_t last = 0;
  for (const auto& s : seen) {
    EXPECT_TRUE(s.intact) << s.number;
    EXPECT_GT(s.number, last) << "cuadro repetido o fuera de orden";
    last = s.number;
    delays.push_back(s.delayMs);
  }
  std::sort(delays.begin(), delays.end());
  const double senderCpu = processCpu - (mainCpu - sendCpu) - (reader.cpu() - reader0);
  std::printf(
      "emisor PipeWire, 720p30: %d entregados, %d descartados, %zu recibidos; CPU del emisor "
      "%.3f ms por cuadro (send %.3f ms; una copia del cuadro sola, %.3f ms); retraso de send "
      "al consumidor: mediana %.1f ms, p95 %.1f ms, máximo %.1f ms\n",
      delivered, dropped, seen.size(), senderCpu * 1000 / kFrames, sendCpu * 1000 / kFrames,
      copyCpu * 1000, delays[delays.size() / 2], delays[delays.size() * 95 / 100], delays.back());
  EXPECT_GE(delivered, kFrames * 9 / 10);

  // The consumer leaves: the camera is idle again within about a second.
  reader.stop();
  const auto left = Clock::now();
  ASSERT_TRUE(eventually([&] { return !sender->active(); }, 5s));
  std::printf("sin consumidor tras %.0f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - left).count());
  sender->close();
  sender->close();
  EXPECT_FALSE(sender->ready());
}

TEST_F(PipeWireSenderTest, AFrameWithoutAFreeBufferIsDroppedNotQueued) {
  auto sender = makeSender("prueba-llena");
  StampReader reader(daemons_.env(), "prueba-llena");
  ASSERT_TRUE(eventually([&] { return sender->active(); }));
  // Far faster than any consumer takes them: the buffers run out, the
  // surplus is dropped at once, and what arrives is in order.
  StampedFrame frame;
  int dropped = 0;
  const auto start = Clock::now();
  for (int i = 1; i <= 200; ++i) {
    frame.stamp(uint64_t(i));
    auto r = sender->send(kWidth, kHeight, frame.bytes);
    if (!r) {
      EXPECT_TRUE(r.error().is("dropped")) << r.error().message();
      ++dropped;
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  EXPECT_GT(dropped, 0);
  std::printf("200 cuadros seguidos: %d descartados, %.1f ms en total\n", dropped, ms);
  std::this_thread::sleep_for(500ms);
  uint64_t last = 0;
  for (const auto& s : reader.seen()) {
    EXPECT_GT(s.number, last);
    last = s.number;
  }
}

TEST_F(PipeWireSenderTest, ComesBackWithTheDaemon) {
  auto sender = makeSender("prueba-vuelve");
  ASSERT_TRUE(sender->ready());
  daemons_.stop();
  ASSERT_TRUE(eventually([&] { return !sender->ready(); }));
  EXPECT_FALSE(sender->active());
  StampedFrame frame;
  EXPECT_FALSE(sender->send(kWidth, kHeight, frame.bytes).ok());
  ASSERT_TRUE(daemons_.start());
  ASSERT_TRUE(eventually([&] { return sender->ready(); }));
  StampReader reader(daemons_.env(), "prueba-vuelve");
  ASSERT_TRUE(eventually([&] { return sender->active(); }));
  uint64_t n = 0;
  ASSERT_TRUE(eventually([&] {
    frame.stamp(++n);
    (void)sender->send(kWidth, kHeight, frame.bytes);
    return !reader.seen().empty();
  }));
}

}  // namespace
}  // namespace nimbrel::test
