// Many GLib main contexts driven by one thread from one epoll set.
//
// Every ICE agent gets a context of its own, so a packet on a connection
// costs a pass over that connection's few sources and an epoll wait that
// returns what is ready, instead of a poll over every socket of the process
// and a walk over every source of every connection.
//
// Contexts come from newContext(): they wake the loop whenever a source is
// attached to them, from any thread, which is how the loop learns of new
// timers and sockets. Everything else about them is plain GLib.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

typedef struct _GMainContext GMainContext;

namespace nimbrel::rtc {

class ContextLoop {
 public:
  // Construct on the thread that will run the loop.
  ContextLoop();
  ~ContextLoop();  // releases the contexts still driven
  ContextLoop(const ContextLoop&) = delete;
  ContextLoop& operator=(const ContextLoop&) = delete;

  // The loop's own context, for work that belongs to no connection.
  GMainContext* home() const { return home_; }
  // A new context, owned by the thread that runs the loop: call from that
  // thread. The loop holds the reference until release().
  GMainContext* newContext();
  // Stops driving `ctx` and drops the loop's reference (loop thread). Safe
  // from inside one of the context's own sources: it goes once that
  // dispatch returns. Unknown or released contexts are ignored.
  void release(GMainContext* ctx);

  // One round: waits until a descriptor is ready, a source is due or
  // `maxWaitMs` passes (-1: no limit), then dispatches what is ready.
  void iterate(int maxWaitMs);
  // Rounds until stop(); stop() may come from any thread, any number of
  // times.
  void run();
  void stop();

 private:
  struct Entry;
  // Waits at most `ms` (-1: no limit) and marks what is ready.
  void waitReady(int ms);
  void refresh(Entry& e);
  void sync(Entry& e, bool force);
  void watch(Entry& e, int fd, uint32_t events);
  void unwatch(Entry& e, int fd);  // when `e` still holds its registration
  void letSourcesRecurse(Entry& e);
  void dispatch(Entry& e);
  void sweep();

  int epfd_ = -1;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::vector<Entry*> owner_;  // descriptor -> entry it is registered for
  std::atomic<bool> stopped_{false};
  GMainContext* home_ = nullptr;
};

}  // namespace nimbrel::rtc
