// The process's network thread: one GLib main context on which every ICE
// agent, DTLS handshake and packet of the layer runs. Started on first use
// and kept for the process's life.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace nimbrel::rtc {

class NetworkThread {
 public:
  static NetworkThread& get();
  GMainContext* context() const { return ctx_; }
  bool isCurrent() const;
  // Runs `fn` on the network thread; at once when called from it.
  void invoke(std::function<void()> fn);
  // Runs `fn` on the network thread and waits for it (at once when called
  // from it).
  void invokeSync(const std::function<void()>& fn);

  // Periodic work of every connection runs from one timer, every
  // kTickInterval, instead of a timer each: every timer is a wake-up of
  // the thread and a poll over all of its sockets. The timer runs only while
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
  // GLib takes a socket's descriptor out of its poll set while the socket's
  // source is dispatched and puts it back after, waking the context each
  // time: one more loop iteration per packet. Nothing here runs the context
  // recursively, so every source (libnice's sockets among them) is allowed
  // to recurse, which skips that. Done from the tick for the sources
  // attached since the last one.
  void letNewSourcesRecurse();
  GMainContext* ctx_ = nullptr;
  std::vector<Ticker> tickers_;
  TickerId nextTicker_ = 1;
  bool ticking_ = false;
  GSource* tickTimer_ = nullptr;
  unsigned lastSourceSeen_ = 0;
};

}  // namespace nimbrel::rtc
