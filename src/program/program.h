// The program switcher: which camera slot is on air, decoders kept running
// for it and for other live slots (so a cut is immediate), the on-air
// slot's frames written to the sink, and the output's figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/signal.h"
#include "program/decoder.h"
#include "program/source.h"

namespace nimbrel::program {

// The published state; the control socket sends it as JSON.
struct State {
  std::string selected;           // slot on air, empty for none
  std::vector<std::string> live;  // live slots in slot order
  bool receiver = false;          // the sink had a consumer on the last pass
  double fps = 0;                 // frames written per second, last window
  bool onAir = false;             // selected set and a frame went out less than 1 s ago
  int64_t maxGapMs = 0;           // largest gap between frames, last window
  int64_t stalls = 0;             // gaps over 150 ms (under 5 s) since start
  std::string error;              // last problem; cleared by the next frame out
};

// The number after a slot name's leading lower-case letters ("cam10" → 10).
std::optional<long long> slotNum(const std::string& slot);
// By number where both names have one and the numbers differ, else by bytes:
// cam1, cam2, cam10; names without a number after those with one.
std::vector<std::string> sortSlots(std::vector<std::string> slots);

// Gaps between frames that reached the sink.
struct OutputStats {
  using Clock = std::chrono::steady_clock;
  static constexpr auto kStall = std::chrono::milliseconds(150);
  static constexpr auto kIgnoreGap = std::chrono::seconds(5);

  int64_t written = 0;  // in the current window
  Clock::duration maxGap{};
  int64_t stalls = 0;
  std::optional<Clock::time_point> lastOut;

  void frameOut(Clock::time_point t);
};

struct ProgramOptions {
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::chrono::milliseconds period{250};
};

class Program : public std::enable_shared_from_this<Program> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxDecoders = 6;
  static constexpr auto kRetryAfter = std::chrono::seconds(2);
  static constexpr auto kKeyAfterStart = std::chrono::milliseconds(500);

  // `ffmpeg` empty: no decoder ever starts and the state says why.
  static std::shared_ptr<Program> make(std::shared_ptr<Source> src, std::shared_ptr<Sink> sink,
                                       std::string ffmpeg, ProgramOptions options = {});
  ~Program();

  // The control loop, every 250 ms until close(); run once, on a thread of
  // its own.
  void run();
  // Ends run() and waits until it and every decoder it started have ended.
  // Idempotent; run() must have been started.
  void close();
  // Puts a slot on air (empty: nothing); ends the automatic choice.
  void select(const std::string& slot);
  program::State state() const;

  // One pass of the loop: follows the live slots, the sink and the choice.
  void reconcile();
  // Every decoder's frame callback.
  void onFrame(Decoder& d, std::span<const uint8_t> frame);

 private:
  Program() = default;
  bool wantsFrame(const Decoder& d) const;

  std::shared_ptr<Source> src_;
  std::shared_ptr<Sink> sink_;
  std::string ffmpeg_;
  ProgramOptions options_;
  mutable std::mutex mu_;  // guards everything below up to stats_
  std::string selected_;
  bool chosen_ = false;
  std::map<std::string, std::shared_ptr<Decoder>> decoders_;
  std::map<std::string, Clock::time_point> failed_;
  std::vector<std::shared_ptr<Decoder>> stopping_;  // handed to stopping threads
  program::State state_;
  OutputStats stats_;
  Once stopOnce_;
  SignalPtr quit_ = makeSignal();
  SignalPtr done_ = makeSignal();
};

}  // namespace nimbrel::program
