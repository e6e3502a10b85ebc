/*
 * Tests bringing up one tunnel run. findQuickURL picks a quick-tunnel URL out of one output line,
 * and ReadyWatch combines URL lines with the registration line into a single hand-over. startQuick
 * runs the client and returns a Tunnel once it is ready, or an error when it exits, exceeds its
 * limit or is cancelled. A returned Tunnel's done signal fires when the process ends, whether
 * through stop or from outside.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "tunnel/lines.h"
#include "tunnel/tunnel.h"
#include "unit/tunnel/fake_client.h"

namespace nimbrel::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::alive;
using testing::eventually;
using testing::FakeClient;

TEST(FindQuickURL, PatternAndLeftmostMatch) {
  struct Case {
    std::string line, want;
  };
  // The URL must be https with a single label of lowercase letters, digits or hyphens before the
  // domain. The domain must end at a boundary: end of text, space, '/', ':', ')' or a final '.'. A
  // later letter, underscore or '.evil' rejects the candidate, and the search moves on, so the
  // leftmost valid match wins.
  for (const Case& c : {
           Case{"INF |  https://abc-12.trycloudflare.com   |", "https://abc-12.trycloudflare.com"},
           Case{"https://a.trycloudflare.com https://b.trycloudflare.com",
                "https://a.trycloudflare.com"},
           Case{"x https://a.b.trycloudflare.com https://c.trycloudflare.com.evil", ""},
           Case{"https://c.trycloudflare.com.evil https://d.trycloudflare.com",
                "https://d.trycloudflare.com"},
           Case{"https://abc.trycloudflare.community", ""},
           Case{"https://abc.trycloudflare.comX", ""},
           Case{"https://abc.trycloudflare.com_", ""},
           Case{"https://abc.trycloudflare.com/", "https://abc.trycloudflare.com"},
           Case{"https://abc.trycloudflare.com:443", "https://abc.trycloudflare.com"},
           Case{"(https://abc.trycloudflare.com)", "https://abc.trycloudflare.com"},
           Case{"https://abc.trycloudflare.com", "https://abc.trycloudflare.com"},
           Case{"en https://abc.trycloudflare.com. Listo", "https://abc.trycloudflare.com"},
           Case{"https://ABC.trycloudflare.com", ""},
           Case{"https://abc.trycloudflareXcom", ""},
           Case{"https://abc_trycloudflare.com", ""},
           Case{"https://abctrycloudflare.com", ""},
           Case{"https://abc.trycloudflare.con", ""},
           Case{"https://abc_def.trycloudflare.com", ""},
           Case{"https://.trycloudflare.com", ""},
           Case{"http://abc.trycloudflare.com", ""},
           Case{"https://abc.trycloudflare.co", ""},
           Case{"https://https://z.trycloudflare.com", "https://z.trycloudflare.com"},
           Case{"", ""},
       }) {
    auto got = findQuickURL(c.line, kQuickDomain);
    EXPECT_EQ(got ? std::string(*got) : "", c.want) << c.line;
  }
  // The domain is a parameter, and a trailing slash is dropped from the result.
  EXPECT_EQ(findQuickURL("https://q.example.test/", "example.test").value_or(""),
            "https://q.example.test");
}

// A URL is handed over only once both a URL and the ready line have been seen. The latest URL
// before ready wins, nothing is handed over a second time, and ready with no URL hands over
// nothing.
TEST(ReadyWatch, HandsOverTheLastURLOnceBothWereSeen) {
  const std::string ready = "INF Registered tunnel connection connIndex=0";
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> handed;  // per line: "" for nothing
  };
  const std::vector<Case> cases = {
      {"url first", {"https://a.trycloudflare.com", ready}, {"", "https://a.trycloudflare.com"}},
      {"ready first", {ready, "https://a.trycloudflare.com"}, {"", "https://a.trycloudflare.com"}},
      {"same line", {ready + " https://a.trycloudflare.com"}, {"https://a.trycloudflare.com"}},
      {"later url wins before ready",
       {"https://a.trycloudflare.com", "https://b.trycloudflare.com", ready},
       {"", "", "https://b.trycloudflare.com"}},
      {"once only",
       {"https://a.trycloudflare.com", ready, "https://b.trycloudflare.com", ready},
       {"", "https://a.trycloudflare.com", "", ""}},
      {"ready without url", {ready, ready, "nada"}, {"", "", ""}},
  };
  for (const Case& c : cases) {
    // A fresh watch for each case, since it remembers what earlier lines showed.
    ReadyWatch watch{std::string(kQuickDomain)};
    for (size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(watch.feed(c.lines[i]).value_or(""), c.handed[i]) << c.name << " line " << i;
    }
  }
}

// Whatever order and output stream the mode uses, the result is run 1's URL with done not yet
// fired, and stop must then fire done.
TEST(StartQuick, ReadyInEveryOrderAndOnEitherStream) {
  for (const std::string mode :
       {"ready", "ready-first", "url-out", "ready-out", "two-urls", "flood"}) {
    FakeClient fake({mode});
    Result<TunnelPtr> t = startQuick(fake.exe(), std::string(kTarget), {}, 20s);
    ASSERT_TRUE(t) << mode << ": " << t.error().message();
    EXPECT_EQ((*t)->url(), fake.url(1)) << mode;
    EXPECT_FALSE((*t)->done()->raised()) << mode;
    (*t)->stop();
    EXPECT_TRUE((*t)->done()->waitFor(20s)) << mode;
  }
}

TEST(StartQuick, ArgumentList) {
  FakeClient fake({"ready"});
  Result<TunnelPtr> t =
      startQuick(fake.exe(), "https://127.0.0.1:8443", {"--protocol", "http2"}, 20s);
  ASSERT_TRUE(t) << t.error().message();
  // The fixed arguments "tunnel --url <target> --no-tls-verify" come first, and the extra
  // arguments are appended in order.
  EXPECT_EQ(fake.calls(),
            std::vector<std::string>{
                "tunnel --url https://127.0.0.1:8443 --no-tls-verify --protocol http2"});
}

TEST(StartQuick, ProcessEndsOrHangsBeforeReady) {
  struct Case {
    std::string mode;
    Duration limit;
    std::string error;
  };
  // The limit appears in whole seconds, truncated, so 1500ms reads "1 segundos" and 300ms reads "0
  // segundos".
  for (const Case& c : {
           Case{"url-exit0", 20s, "cloudflared terminó sin registrar el túnel"},
           Case{"fail", 20s, "código de salida 3"},
           Case{"no-ready", 1500ms, "el túnel no se registró en 1 segundos"},
           Case{"ready-no-url", 300ms, "el túnel no se registró en 0 segundos"},
           Case{"hang", 2s, "el túnel no se registró en 2 segundos"},
       }) {
    FakeClient fake({c.mode});
    Result<TunnelPtr> t = startQuick(fake.exe(), std::string(kTarget), {}, c.limit);
    ASSERT_FALSE(t) << c.mode;
    EXPECT_EQ(t.error().message(), c.error) << c.mode;
    // A client given up on is killed.
    ASSERT_EQ(fake.pids().size(), 1u);
    // Exactly one run happened, and its process must be gone whether it exited or was killed.
    pid_t pid = fake.pids()[0];
    EXPECT_TRUE(eventually([&] { return !alive(pid); })) << c.mode;
  }
}

TEST(StartQuick, ClientThatCannotRun) {
  const std::string dir = testing::makeTempDir("norun");
  // Both a missing path and a directory fail to run.
  for (const std::string& path : {dir + "/missing", dir}) {
    Result<TunnelPtr> t = startQuick(path, std::string(kTarget), {}, 5s);
    ASSERT_FALSE(t) << path;
    // The error names the path and then the underlying cause.
    EXPECT_EQ(t.error().message().rfind("no se pudo ejecutar cloudflared: " + path + ": ", 0), 0u)
        << t.error().message();
  }
  std::filesystem::remove_all(dir);
}

TEST(Tunnel, StopTwiceKillsOnceAndDoneStaysFired) {
  FakeClient fake({"ready"});
  Result<TunnelPtr> t = startQuick(fake.exe(), std::string(kTarget), {}, 20s);
  ASSERT_TRUE(t) << t.error().message();
  (*t)->stop();
  (*t)->stop();
  // Two stops still end in a single fired done signal that stays raised, and the process is gone.
  ASSERT_TRUE((*t)->done()->waitFor(20s));
  EXPECT_TRUE((*t)->done()->raised());
  EXPECT_FALSE(alive(fake.pids()[0]));
}

TEST(Tunnel, EndFromOutsideFiresDone) {
  FakeClient fake({"ready"});
  Result<TunnelPtr> t = startQuick(fake.exe(), std::string(kTarget), {}, 20s);
  ASSERT_TRUE(t) << t.error().message();
  ::kill(fake.pids()[0], SIGTERM);
  // A process ended from outside still fires done.
  EXPECT_TRUE((*t)->done()->waitFor(20s));
}

TEST(StartQuick, CancelGivesUpAndKills) {
  FakeClient fake({"hang"});
  auto cancel = makeSignal();
  std::thread canceller([&] {
    eventually([&] { return !fake.pids().empty(); });
    cancel->raise();
  });
  // QuickOptions carries the domain and the cancel signal; the cancel is raised only once the
  // client has recorded its pid.
  Result<TunnelPtr> t = startQuick(fake.exe(), std::string(kTarget), {}, 60s,
                                   QuickOptions{std::string(kQuickDomain), cancel});
  canceller.join();
  ASSERT_FALSE(t);
  // A cancelled start is a "stopped" error, and the hanging client is killed.
  EXPECT_TRUE(t.error().is("stopped"));
  EXPECT_TRUE(eventually([&] { return !alive(fake.pids()[0]); }));
}

TEST(StartQuick, CancelAfterReadyLeavesTheTunnelRunning) {
  FakeClient fake({"ready"});
  auto cancel = makeSignal();
  Result<TunnelPtr> t = startQuick(fake.exe(), std::string(kTarget), {}, 20s,
                                   QuickOptions{std::string(kQuickDomain), cancel});
  ASSERT_TRUE(t) << t.error().message();
  // Cancelling after the tunnel is ready changes nothing: done stays unfired and the process stays
  // alive.
  cancel->raise();
  EXPECT_FALSE((*t)->done()->waitFor(300ms));
  EXPECT_TRUE(alive(fake.pids()[0]));
}

}  // namespace
}  // namespace nimbrel::tunnel
