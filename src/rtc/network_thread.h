// The process's network thread: every ICE agent, DTLS handshake and packet
// of the layer runs on it. Each agent has a GLib context of its own, all
// driven by one loop (see context_loop.h); the thread's own work (tasks,
// the ticker) runs on a context of its own too. Started on first use and
// kept for the process's life.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace nimbrel::rtc {

class ContextLoop;

class NetworkThread {
 public:
  static NetworkThread& get();
  // A context of its own for one agent, and its release (network thread).
  GMainContext* newContext();
  void releaseContext(GMainContext* ctx);
  bool isCurrent() const;
  // Runs `fn` on the network thread; at once when called from it.
  void invoke(std::function<void()> fn);
  // Runs `fn` on the network thread and waits for it (at once when called
  // from it).
  void invokeSync(const std::function<void()>& fn);

  // Periodic work of every connection runs from one timer, every
  // kTickInterval, instead of a timer each: every timer firing is a wake-up
  // of the thread. The timer runs only while
  // a ticker is registered. Both calls on the network thread only; a ticker
  // may add or remove tickers (itself too) while it runs.
  static constexpr std::chrono::milliseconds kTickInterval{20};
  using TickerId = uint64_t;
  TickerId addTicker(std::function<void()> fn);
  void removeTicker(TickerId id);

 private:
  struct Ticker {
    TickerId id;  // 0 once removed during a tick
    std::function<void()> fn;
  };
  NetworkThread();
  static int onTick(void* self);
  ContextLoop* loop_ = nullptr;  // lives as long as the thread
  GMainContext* ctx_ = nullptr;
  std::vector<Ticker> tickers_;
  TickerId nextTicker_ = 1;
  bool ticking_ = false;
  GSource* tickTimer_ = nullptr;
};

}  // namespace nimbrel::rtc
