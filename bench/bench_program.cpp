// link: nimbrel_program
// The program output on a VP8 recording from Chromium (1280×720):
// - the assembler's cost per packet;
// - the path from a frame's last packet, handed over by the camera's tap,
//   to its BGRA frame reaching the frame callback, through the real ffmpeg,
//   with the camera's pace made 30 frames a second; and ffmpeg's CPU time
//   over that run, as a share of one core.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "program/assembler.h"
#include "program/decoder.h"

namespace {

using namespace nimbrel;
using namespace nimbrel::program;
using Clock = std::chrono::steady_clock;

// One recorded RTP packet and the 32-bit time its record header carries.
struct Packet {
  std::vector<uint8_t> bytes;
  uint32_t atUs;
};

// Skips the text header up to the first newline, then reads records of a 4-byte big-endian time, a
// 2-byte big-endian length and that many packet bytes; header bytes 00 00 01 F4 05 DC give at =
// 500 and n = 1500.
std::vector<Packet> readRecording() {
  std::ifstream in(NIMBREL_SOURCE_DIR "/tests/fixtures/media/chromium_vp8.rtp", std::ios::binary);
  std::vector<uint8_t> d{std::istreambuf_iterator<char>(in), {}};
  std::vector<Packet> out;
  size_t i = size_t(std::find(d.begin(), d.end(), '\n') - d.begin()) + 1;
  while (i + 6 <= d.size()) {
    const uint32_t at = uint32_t(d[i]) << 24 | d[i + 1] << 16 | d[i + 2] << 8 | d[i + 3];
    const size_t n = size_t(d[i + 4]) << 8 | d[i + 5];
    i += 6;
    // A truncated final record ends the read instead of copying past the data.
    if (i + n > d.size()) break;
    out.push_back({{d.begin() + i, d.begin() + i + n}, at});
    i += n;
  }
  return out;
}

// The recording played in a loop: sequence numbers and timestamps carry on
// across passes, so it looks like one endless stream.
std::vector<std::vector<uint8_t>> looped(const std::vector<Packet>& rec, int passes,
                                         uint32_t tsStep, std::vector<bool>* last = nullptr) {
  std::vector<std::vector<uint8_t>> out;
  uint16_t seq = 0;
  uint32_t ts = 0;
  // The RTP timestamp is bytes 4 to 7, big-endian; prevTs starts at the first packet's, so the
  // first frame is frame 0.
  const uint32_t ts0 = uint32_t(rec[0].bytes[4]) << 24 | rec[0].bytes[5] << 16 |
                       rec[0].bytes[6] << 8 | rec[0].bytes[7];
  uint32_t frame = 0, prevTs = ts0;
  for (int p = 0; p < passes; ++p) {
    for (const auto& pkt : rec) {
      auto b = pkt.bytes;
      const uint32_t t = uint32_t(b[4]) << 24 | b[5] << 16 | b[6] << 8 | b[7];
      // The frame counter advances each time the recorded timestamp changes and again at the end
      // of each pass, so timestamps keep rising across passes.
      if (t != prevTs) ++frame, prevTs = t;
      // With tsStep 3000 on the 90 kHz clock, frames are 1/30 s apart: frame 7 gets timestamp
      // 21000.
      ts = frame * tsStep;
      // Sequence numbers run on across passes and wrap at 65536 through the uint16_t.
      b[2] = uint8_t(seq >> 8), b[3] = uint8_t(seq);
      b[4] = uint8_t(ts >> 24), b[5] = uint8_t(ts >> 16), b[6] = uint8_t(ts >> 8),
      b[7] = uint8_t(ts);
      ++seq;
      // Bit 7 of byte 1 is the RTP marker bit, recorded per packet as the frame's last packet.
      if (last) last->push_back(b[1] & 0x80);
      out.push_back(std::move(b));
    }
    ++frame;
  }
  return out;
}

void assemblerPush(benchmark::State& state) {
  const auto rec = readRecording();
  const auto packets = looped(rec, 4, 3000);
  auto codec = *specFor("video/VP8");
  size_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // parseRtp takes each packet by move, so every iteration needs fresh copies; copying happens
    // with timing paused.
    std::vector<std::vector<uint8_t>> copies = packets;  // the tap's copies, made outside
    state.ResumeTiming();
    // A new Assembler each iteration starts with no partial frame, so every iteration does the
    // same work.
    Assembler a(codec);
    for (auto& p : copies) {
      auto parsed = parseRtp(std::move(p));
      frames += a.push(std::move(*parsed)).size();
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations() * packets.size()));
  // A rate inverted gives time per packet rather than packets per second.
  state.counters["ns_per_packet"] =
      benchmark::Counter(double(state.iterations() * packets.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // The frames the Assembler returned, per iteration.
  state.counters["frames"] = double(frames) / double(state.iterations());
}
BENCHMARK(assemblerPush)->Unit(benchmark::kMicrosecond);

// A Source whose tap only stores the listener, so the benchmark itself pushes packets at its own
// pace; keyframe requests are ignored.
class PacedSource : public Source {
 public:
  std::vector<std::string> liveSlots() override { return {"cam1"}; }
  Result<SourceTap> tap(const std::string&, PacketListener l) override {
    listener = std::move(l);
    return SourceTap{"video/VP8", 90000, [] {}, makeSignal()};
  }
  void requestKeyframe(const std::string&) override {}
  PacketListener listener;
};

// User plus system CPU time of this process's ffmpeg child, in seconds.
double ffmpegCpuSeconds() {
  double total = 0;
  DIR* dir = opendir("/proc");
  while (dirent* e = dir ? readdir(dir) : nullptr) {
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(ffmpeg)") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string st;
    long ppid = 0, skip = 0, utime = 0, stime = 0;
    rest >> st >> ppid;
    for (int k = 0; k < 9; ++k) rest >> skip;
    rest >> utime >> stime;
    // Only ffmpeg processes whose parent is this process are counted.
    if (ppid == getpid()) total += double(utime + stime) / double(sysconf(_SC_CLK_TCK));
  }
  if (dir) closedir(dir);
  return total;
}

// Runs once: each frame's last packet is held until start + 33333 µs × frame index, and its
// hand-over time is paired by index with the decoder callback's output time.
void lastPacketToFrame(benchmark::State& state) {
  const auto rec = readRecording();
  std::vector<bool> isLast;
  const int passes = 5;  // about 10 s at 30 frames a second
  const auto packets = looped(rec, passes, 3000, &isLast);
  for (auto _ : state) {
    auto src = std::make_shared<PacedSource>();
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Clock::time_point> lastIn, out;
    auto d = startDecoder("/usr/bin/ffmpeg", "cam1", src, [&](Decoder&, std::span<const uint8_t>) {
      std::lock_guard lock(mu);
      out.push_back(Clock::now());
      cv.notify_all();
    });
    if (!d) {
      state.SkipWithError(d.error().message().c_str());
      return;
    }
    const auto start = Clock::now();
    const double cpu0 = ffmpegCpuSeconds();
    size_t frame = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
      if (isLast[i]) {
        // The timestamp is taken right before the last packet reaches the listener, so the latency
        // covers only the assembler, ffmpeg and the callback.
        std::this_thread::sleep_until(start + std::chrono::microseconds(33333 * frame++));
        std::lock_guard lock(mu);
        lastIn.push_back(Clock::now());
      }
      src->listener(packets[i]);
    }
    {
      std::unique_lock lock(mu);
      // Waits up to 5 s for as many frames out as last packets went in; fewer frames are still
      // reported.
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return out.size() >= lastIn.size(); });
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = ffmpegCpuSeconds() - cpu0;
    (*d)->stop();
    std::vector<double> ms;
    for (size_t i = 0; i < std::min(out.size(), lastIn.size()); ++i) {
      ms.push_back(std::chrono::duration<double, std::milli>(out[i] - lastIn[i]).count());
    }
    // The first 30 latencies, about one second at this pace, are dropped as warm-up; fewer than 31
    // matched frames leave steady empty.
    std::vector<double> steady(ms.begin() + std::min<size_t>(ms.size(), 30), ms.end());
    std::sort(steady.begin(), steady.end());
    if (steady.empty()) {
      state.SkipWithError("sin cuadros");
      return;
    }
    state.counters["frames_in"] = double(lastIn.size());
    state.counters["frames_out"] = double(out.size());
    state.counters["latency_p50_ms"] = steady[steady.size() / 2];
    // Index size × 9 / 10 of the sorted values: with 100 values, index 90.
    state.counters["latency_p90_ms"] = steady[steady.size() * 9 / 10];
    state.counters["latency_max_ms"] = steady.back();
    state.counters["first_frame_ms"] = ms.empty() ? 0 : ms.front();
    // ffmpeg's CPU seconds over wall seconds; 2 s of CPU over 10 s reads 20.
    state.counters["ffmpeg_cpu_pct"] = 100.0 * cpu / seconds;
  }
}
// UseRealTime, because the work happens on other threads and in the ffmpeg process.
BENCHMARK(lastPacketToFrame)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
