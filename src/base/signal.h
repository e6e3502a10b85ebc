// One-shot signal and once-guard, the two pieces every long-lived task uses
// to stop exactly once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace nimbrel {

// Raised at most once; waiting on it after it was raised returns at once.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Raises the signal and runs the registered callbacks (on the raising
  // thread, without holding any lock). Later calls do nothing. Returns true
  // for the call that raised it.
  bool raise();
  bool raised() const;
  void wait() const;
  // False when the time ran out before the signal was raised.
  bool waitFor(std::chrono::steady_clock::duration timeout) const;
  // Runs `fn` once when the signal is raised; at once (on this thread) when
  // it already is.
  void onRaise(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
  std::vector<std::function<void()>> callbacks_;
};

using SignalPtr = std::shared_ptr<Signal>;
inline SignalPtr makeSignal() { return std::make_shared<Signal>(); }

// True for the first call of claim() only; makes stop and close operations
// idempotent.
class Once {
 public:
  bool claim() { return !done_.exchange(true); }
  bool done() const { return done_.load(); }

 private:
  std::atomic<bool> done_{false};
};

}  // namespace nimbrel
