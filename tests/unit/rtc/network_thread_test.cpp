// The network thread's shared ticker: every registered ticker runs from one
// timer; tickers may add and remove tickers, themselves included, while
// they run.
#include "rtc/network_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace nimbrel::rtc {
namespace {

using namespace std::chrono_literals;

// Waits on the test thread until `done` holds, checking on the network thread.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 200; ++i) {
    bool ok = false;
    NetworkThread::get().invokeSync([&] { ok = done(); });
    if (ok) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(NetworkThreadTicker, TickersMayAddAndRemoveTickersWhileTheyRun) {
  auto& net = NetworkThread::get();
  // All counters are touched on the network thread only.
  int a = 0, b = 0, c = 0, late = 0;
  NetworkThread::TickerId idA = 0, idB = 0, idC = 0, idLate = 0;
  net.invokeSync([&] {
    // A removes itself and B on its second tick and then adds a new ticker.
    idA = net.addTicker([&] {
      if (++a == 2) {
        net.removeTicker(idA);
        net.removeTicker(idB);
        idLate = net.addTicker([&] { ++late; });
      }
    });
    idB = net.addTicker([&] { ++b; });
    idC = net.addTicker([&] { ++c; });
  });
  ASSERT_TRUE(eventually([&] { return late >= 3; }));
  int aNow = 0, bNow = 0;
  net.invokeSync([&] {
    aNow = a;
    bNow = b;
  });
  EXPECT_EQ(aNow, 2);
  // Tickers run in the order they were added: A removed B before B's second
  // tick.
  EXPECT_EQ(bNow, 1);
  std::this_thread::sleep_for(5 * NetworkThread::kTickInterval);
  net.invokeSync([&] {
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, bNow);
    EXPECT_GT(c, late);  // C kept ticking from the start
    net.removeTicker(idC);
    net.removeTicker(idLate);
    net.removeTicker(idLate);  // again: nothing
  });
  // With no ticker left the timer is gone; a new ticker starts it again.
  std::atomic<int> again = 0;
  NetworkThread::TickerId idAgain = 0;
  net.invokeSync([&] { idAgain = net.addTicker([&] { ++again; }); });
  ASSERT_TRUE(eventually([&] { return again >= 2; }));
  net.invokeSync([&] { net.removeTicker(idAgain); });
}

}  // namespace
}  // namespace nimbrel::rtc
