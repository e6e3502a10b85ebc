// One thread driving many GLib contexts: timers, sockets and sources
// attached from anywhere must all be seen, including when a socket number is
// closed and reused between two rounds.
#include "rtc/context_loop.h"

#include <glib-unix.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

namespace nimbrel::rtc {
namespace {

// Rounds until `done` holds (false after a few seconds).
template <class F>
bool roundsUntil(ContextLoop& loop, F done) {
  for (int i = 0; i < 500 && !done(); ++i) loop.iterate(10);
  return done();
}

gboolean callFn(gpointer data) {
  (*static_cast<std::function<bool()>*>(data))();
  return G_SOURCE_REMOVE;
}

// A one-shot timeout source on `ctx` that runs `fn`.
void after(GMainContext* ctx, unsigned ms, std::function<bool()>* fn) {
  GSource* s = g_timeout_source_new(ms);
  g_source_set_callback(s, callFn, fn, nullptr);
  g_source_attach(s, ctx);
  g_source_unref(s);
}

// One end of a datagram socket pair watched on a context; the other end
// writes.
struct Watched {
  int rd = -1, wr = -1;
  GSource* src = nullptr;
  int hits = 0;

  static gboolean onReady(gint fd, GIOCondition, gpointer self) {
    char b[16];
    while (recv(fd, b, sizeof b, MSG_DONTWAIT) > 0) ++static_cast<Watched*>(self)->hits;
    return G_SOURCE_CONTINUE;
  }
  void open(GMainContext* ctx) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
    rd = sv[0];
    wr = sv[1];
    src = g_unix_fd_source_new(rd, G_IO_IN);
    g_source_set_callback(src, G_SOURCE_FUNC(onReady), this, nullptr);
    g_source_attach(src, ctx);
  }
  void send() { ASSERT_EQ(write(wr, "x", 1), 1); }
  void close() {
    if (src) {
      g_source_destroy(src);
      g_source_unref(src);
      src = nullptr;
    }
    if (rd >= 0) ::close(rd);
    if (wr >= 0) ::close(wr);
    rd = wr = -1;
  }
  ~Watched() { close(); }
};

TEST(ContextLoop, TimersOnEveryContextFireIncludingOnesStartedFromAnotherContext) {
  ContextLoop loop;
  GMainContext* a = loop.newContext();
  GMainContext* b = loop.newContext();
  bool aFired = false, bFired = false;
  // A's timer starts one on B from inside A's dispatch, on the loop's own
  // thread: B must still learn of it.
  std::function<bool()> onB = [&] { return bFired = true; };
  std::function<bool()> onA = [&] {
    after(b, 5, &onB);
    return aFired = true;
  };
  after(a, 5, &onA);
  EXPECT_TRUE(roundsUntil(loop, [&] { return aFired && bFired; }));
}

TEST(ContextLoop, SourceAttachedFromAnotherThreadWakesAWaitingLoop) {
  ContextLoop loop;
  GMainContext* ctx = loop.newContext();
  bool ran = false;
  std::function<bool()> fn = [&] { return ran = true; };
  for (int i = 0; i < 3; ++i) loop.iterate(0);  // whatever setting up left
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    g_main_context_invoke(ctx, callFn, &fn);
  });
  // Nothing is due: only the wake-up ends the wait before its limit.
  for (int i = 0; i < 3 && !ran; ++i) loop.iterate(10000);
  t.join();
  EXPECT_TRUE(ran);
}

TEST(ContextLoop, SocketsAreServedAndAContextMayBeReleasedFromItsOwnDispatch) {
  ContextLoop loop;
  GMainContext* a = loop.newContext();
  GMainContext* b = loop.newContext();
  Watched wa, wb;
  wa.open(a);
  wb.open(b);
  loop.iterate(0);
  wa.send();
  wb.send();
  wb.send();
  EXPECT_TRUE(roundsUntil(loop, [&] { return wa.hits == 1 && wb.hits == 2; }));

  bool released = false;
  std::function<bool()> drop = [&] {
    loop.release(a);
    return released = true;
  };
  after(a, 1, &drop);
  EXPECT_TRUE(roundsUntil(loop, [&] { return released; }));
  wb.send();
  EXPECT_TRUE(roundsUntil(loop, [&] { return wb.hits == 3; }));
}

// A socket closed and a new one opened on the same number between two
// rounds, on the same context or another: the new one must be watched.
TEST(ContextLoop, ReusedSocketNumberIsWatchedAgain) {
  for (bool sameContext : {true, false}) {
    SCOPED_TRACE(sameContext ? "same context" : "other context");
    ContextLoop loop;
    GMainContext* a = loop.newContext();
    GMainContext* b = loop.newContext();
    Watched first, second;
    first.open(a);
    loop.iterate(0);
    int number = first.rd;
    std::function<bool()> swap = [&] {
      first.close();
      second.open(sameContext ? a : b);
      return true;
    };
    after(a, 1, &swap);
    ASSERT_TRUE(roundsUntil(loop, [&] { return second.src != nullptr; }));
    if (second.rd != number && second.wr != number) GTEST_SKIP() << "number not reused";
    second.send();
    EXPECT_TRUE(roundsUntil(loop, [&] { return second.hits == 1; }));
  }
}

TEST(ContextLoop, StopFromAnotherThreadEndsRunAndMayBeRepeated) {
  ContextLoop loop;
  std::promise<void> running, ended;
  std::function<bool()> started = [&] {
    running.set_value();
    return false;
  };
  std::function<bool()> nothing = [] { return false; };
  after(loop.home(), 0, &started);
  std::thread stopper([&] {
    // Only once run() is under way, so that the stop has to wake it.
    running.get_future().wait();
    loop.stop();
    loop.stop();
    // A loop that missed the stop sleeps until a source comes: report the
    // miss, then attach one so that the test ends.
    if (ended.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "run() did not end on stop()";
      after(loop.home(), 0, &nothing);
    }
  });
  loop.run();
  ended.set_value();
  stopper.join();
  // Stopped for good: a later stop() is harmless and run() returns at once.
  loop.stop();
  loop.run();
}

}  // namespace
}  // namespace nimbrel::rtc
