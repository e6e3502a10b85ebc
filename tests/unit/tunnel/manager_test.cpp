/*
 * Drives the tunnel Manager against the fake client. Each connection first runs the client
 * plainly, then with "--protocol http2" when that run fails or exceeds quicWait. Every state is
 * reported through onChange and every retry pause is requested through adjustPause. Recorder
 * stores both under one mutex and wakes waiting tests through a condition variable. Each plan line
 * sets what one run does, and the last line repeats for later runs. Tests also cover stop, wait
 * and sleep in each state.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/log.h"
#include "tunnel/tunnel.h"
#include "unit/tunnel/fake_client.h"

namespace nimbrel::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::alive;
using testing::eventually;
using testing::FakeClient;

struct Event {
  std::string url, note;
  bool operator==(const Event&) const = default;
};

// Lets gtest print mismatched events readably.
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << "{\"" << e.url << "\", \"" << e.note << "\"}";
}

const Event kConnecting{"", kNoteConnecting};
const Event kDropped{"", kNoteDropped};
// failed(kBothExit3) gives "Túnel no disponible: QUIC: código de salida 3; HTTP/2: código de
// salida 3. Reintentando…".
Event failed(const std::string& why) {
  return {"", "Túnel no disponible: " + why + ". Reintentando…"};
}
// The failure text when both the QUIC run and the HTTP/2 run of one connection exit with code 3,
// as the "fail" plan does.
const std::string kBothExit3 = "QUIC: código de salida 3; HTTP/2: código de salida 3";

// Records the manager's reports and the pauses it asks for; every pause is
// waited as one millisecond.
class Recorder {
 public:
  // Only quicWait varies between tests; a short value forces the HTTP/2 fallback.
  ManagerConfig config(const FakeClient& fake, Duration quicWait = 20s) {
    ManagerConfig c;
    c.exe = fake.exe();
    c.quicWait = quicWait;
    c.http2Wait = 20s;
    c.onChange = [this](const std::string& url, const std::string& note) {
      std::lock_guard lock(mu_);
      events_.push_back({url, note});
      cv_.notify_all();
    };
    // Records each requested pause in whole seconds but returns 1ms, so retries happen at once
    // while the requested values stay visible to tests.
    c.adjustPause = [this](Duration d) {
      std::lock_guard lock(mu_);
      pauses_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      cv_.notify_all();
      return Duration(1ms);
    };
    return c;
  }

  bool waitFor(
      const std::function<bool(const std::vector<Event>&, const std::vector<long>&)>& pred) {
    std::unique_lock lock(mu_);
    // Gives up after 30 seconds, returning false if the predicate never held.
    return cv_.wait_for(lock, 30s, [&] { return pred(events_, pauses_); });
  }
  bool waitEvents(size_t n) {
    return waitFor([n](const auto& e, const auto&) { return e.size() >= n; });
  }
  bool waitPauses(size_t n) {
    return waitFor([n](const auto&, const auto& p) { return p.size() >= n; });
  }
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<long> pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<long> pauses_;
};

TEST(Manager, FirstAttemptSucceeds) {
  FakeClient fake({"ready"});
  Recorder rec;
  std::mutex logMu;
  std::vector<std::string> logged;
  // Keeps only log lines starting with "túnel", the manager's own tunnel lines.
  setLogWatcher([&](const std::string& line) {
    std::lock_guard lock(logMu);
    if (line.rfind("túnel", 0) == 0) logged.push_back(line);
  });
  Manager m(rec.config(fake));
  m.start();
  ASSERT_TRUE(rec.waitEvents(2));
  setLogWatcher({});
  EXPECT_EQ(rec.events(), (std::vector<Event>{kConnecting, {fake.url(1), ""}}));
  EXPECT_EQ(logged, (std::vector<std::string>{"túnel: Conectando el túnel de Cloudflare…",
                                              "túnel listo: " + fake.url(1)}));
  // A single run with no protocol flag means the first attempt succeeded and no fallback ran.
  EXPECT_EQ(fake.calls(),
            std::vector<std::string>{"tunnel --url https://127.0.0.1:8443 --no-tls-verify"});
}

TEST(Manager, QuicTimesOutAndHttp2Succeeds) {
  FakeClient fake({"hang", "ready"});
  Recorder rec;
  // With quicWait at 500ms the hanging first run times out, the HTTP/2 run reports run 2's URL,
  // and the abandoned run must end up killed.
  Manager m(rec.config(fake, 500ms));
  m.start();
  ASSERT_TRUE(rec.waitEvents(2));
  EXPECT_EQ(rec.events(), (std::vector<Event>{kConnecting, {fake.url(2), ""}}));
  EXPECT_EQ(fake.calls(),
            (std::vector<std::string>{
                "tunnel --url https://127.0.0.1:8443 --no-tls-verify",
                "tunnel --url https://127.0.0.1:8443 --no-tls-verify --protocol http2"}));
  EXPECT_TRUE(eventually([&] { return !alive(fake.pids()[0]); }));
}

TEST(Manager, FailuresPauseTwoFourEightUpToSixtyFour) {
  FakeClient fake({"fail"});
  Recorder rec;
  Manager m(rec.config(fake));
  m.start();
  ASSERT_TRUE(rec.waitPauses(8));
  m.stop();
  std::vector<long> pauses = rec.pauses();
  pauses.resize(8);
  // Pauses double from 2 seconds and stay capped at 64.
  EXPECT_EQ(pauses, (std::vector<long>{2, 4, 8, 16, 32, 64, 64, 64}));
  std::vector<Event> events = rec.events();
  ASSERT_GE(events.size(), 16u);
  for (size_t i = 0; i < 16; ++i) {
    // Events alternate between connecting and the combined failure, one pair per connection.
    EXPECT_EQ(events[i], i % 2 == 0 ? kConnecting : failed(kBothExit3)) << i;
  }
  // Each connection tries QUIC and then HTTP/2 again.
  auto calls = fake.calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[2], calls[0]);
  EXPECT_EQ(calls[3], calls[1]);
}

TEST(Manager, DroppedTunnelReconnectsAtOnceAndPausesRestart) {
  // Connection 1 fails (runs 1, 2), connection 2 comes up (run 3) and is
  // killed, connection 3 and on fail again.
  FakeClient fake({"fail", "fail", "ready", "fail"});
  Recorder rec;
  Manager m(rec.config(fake));
  m.start();
  ASSERT_TRUE(rec.waitEvents(4));
  ASSERT_EQ(rec.events()[3], (Event{fake.url(3), ""}));
  ::kill(fake.pids()[2], SIGKILL);
  // Killing run 3 (pid index 2) drops the live tunnel. The manager reports kDropped and reconnects
  // with no pause, and the pause sequence restarts: 2 before the drop, then 2 and 4 after it.
  ASSERT_TRUE(rec.waitPauses(3));
  m.stop();
  std::vector<long> pauses = rec.pauses();
  pauses.resize(3);
  EXPECT_EQ(pauses, (std::vector<long>{2, 2, 4}));
  std::vector<Event> events = rec.events();
  ASSERT_GE(events.size(), 9u);
  EXPECT_EQ(std::vector<Event>(events.begin(), events.begin() + 9),
            (std::vector<Event>{kConnecting,
                                failed(kBothExit3),
                                kConnecting,
                                {fake.url(3), ""},
                                kDropped,
                                kConnecting,
                                failed(kBothExit3),
                                kConnecting,
                                failed(kBothExit3)}));
}

TEST(Manager, StopWhileUpKillsTheClientAndReportsNothingMore) {
  FakeClient fake({"ready"});
  Recorder rec;
  auto m = std::make_unique<Manager>(rec.config(fake));
  m->start();
  ASSERT_TRUE(rec.waitEvents(2));
  m->stop();
  // stop kills the running client and reports nothing more; a second stop and wait both return
  // without another run.
  EXPECT_TRUE(eventually([&] { return !alive(fake.pids()[0]); }));
  m->stop();
  m->wait();
  EXPECT_EQ(rec.events().size(), 2u);
  EXPECT_EQ(fake.calls().size(), 1u);
}

TEST(Manager, StopWhileConnectingGivesUpTheAttempt) {
  FakeClient fake({"hang"});
  Recorder rec;
  // A 60-second quicWait means only stop can end this attempt within the test's polling limit.
  auto m = std::make_unique<Manager>(rec.config(fake, 60s));
  m->start();
  ASSERT_TRUE(eventually([&] { return !fake.pids().empty(); }));
  m->stop();
  // Without giving up, the attempt would last its full minute.
  EXPECT_TRUE(eventually([&] { return !alive(fake.pids()[0]); }));
  m->wait();
  // Giving up on a connection attempt produces no failure event.
  EXPECT_EQ(rec.events(), std::vector<Event>{kConnecting});
  EXPECT_EQ(fake.calls().size(), 1u);
}

TEST(Manager, StopBeforeStartEndsAtTheFirstCheck) {
  FakeClient fake({"ready"});
  Recorder rec;
  {
    Manager m(rec.config(fake));
    // Stopping before start is allowed and repeatable; a later start then wait ends without
    // launching the client.
    m.stop();
    m.stop();
    EXPECT_TRUE(m.stopped());
    m.start();
    m.wait();
    // sleep returns false at once when already stopped.
    EXPECT_FALSE(m.sleep(10s));
  }
  EXPECT_TRUE(rec.events().empty());
  EXPECT_TRUE(fake.calls().empty());
}

TEST(Manager, SleepWaitsTheWholePauseUnlessStopped) {
  FakeClient fake({"ready"});
  // Only exe is set, so onChange and adjustPause are left at their defaults.
  Manager m(ManagerConfig{fake.exe()});
  EXPECT_TRUE(m.sleep(20ms));
  EXPECT_FALSE(m.stopped());
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    m.stop();
  });
  // A stop from another thread cuts the 60-second sleep short and makes it return false; a 20ms
  // sleep without a stop returns true.
  EXPECT_FALSE(m.sleep(60s));
  stopper.join();
}

}  // namespace
}  // namespace nimbrel::tunnel
