// The public tunnel through the real binary, run headless with a fake tunnel
// client: the status and the join links follow the tunnel, a drop
// reconnects, shutdown kills the client first, and through a relaying fake
// only what phones may do gets through.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/process.h"
#include "integration/servers/fixture.h"
#include "support/http_client.h"
#include "support/ws_client.h"
#include "unit/tunnel/fake_client.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::loopback;
using tunnel::testing::alive;
using tunnel::testing::eventually;
using tunnel::testing::FakeClient;

const std::string kBinary = std::string(NIMBREL_BINARY_DIR) + "/nimbrel";
const std::string kConnecting = "Conectando el túnel de Cloudflare…";

// True once `pid` is gone, a zombie, or has SIGKILL pending: killed, even
// if the kernel has not finished it yet.
bool killedOrDying(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return true;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) return true;
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      unsigned long long mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
      if (mask & (1ull << (SIGKILL - 1))) return true;
    }
  }
  return false;
}

// The app as a child process; its standard error is collected line by line.
class AppProcess {
 public:
  AppProcess(std::vector<std::pair<std::string, std::string>> env) {
    ProcessOptions o;
    o.path = kBinary;
    o.args = {"--headless"};
    o.env = std::move(env);
    o.env.emplace_back("DISPLAY", "");
    o.env.emplace_back("WAYLAND_DISPLAY", "");
    o.pipeStderr = true;
    auto p = Process::start(o);
    EXPECT_TRUE(p.ok()) << (p ? "" : p.error().message());
    if (!p) return;
    proc_ = std::move(p).value();
    reader_ = std::thread([this, fd = proc_->takeStderr()]() mutable {
      (void)readLines(fd.get(), 1 << 20, [this](std::string_view l) {
        std::lock_guard lock(mu_);
        lines_.emplace_back(l);
      });
    });
  }
  ~AppProcess() {
    if (proc_) {
      proc_->kill(SIGKILL);
      proc_->wait();
    }
    if (reader_.joinable()) reader_.join();
  }
  bool running() const { return proc_ != nullptr; }
  Process& proc() { return *proc_; }

  // Waits up to `limit` for the app to end; one still running then is
  // killed, and that is a failure too.
  ::testing::AssertionResult exitsCleanly(std::chrono::milliseconds limit = 30s) {
    if (!proc_) return ::testing::AssertionFailure() << "the app did not start";
    auto waiter = std::async(std::launch::async, [p = proc_.get()] { return p->wait(); });
    if (waiter.wait_for(limit) != std::future_status::ready) {
      proc_->kill(SIGKILL);
      waiter.wait();
      return ::testing::AssertionFailure()
             << "the app was still running after " << limit.count() << " ms\n"
             << log();
    }
    ExitStatus st = waiter.get();
    if (!st.success()) {
      return ::testing::AssertionFailure()
             << "exit code " << st.code << ", signal " << st.signal << "\n"
             << log();
    }
    return ::testing::AssertionSuccess();
  }
  // SIGTERM, then as exitsCleanly.
  ::testing::AssertionResult quits() {
    if (proc_) proc_->kill(SIGTERM);
    return exitsCleanly();
  }
  bool logged(const std::string& text) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string log() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

 private:
  std::unique_ptr<Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class AppTunnelTest : public ::testing::Test {
 protected:
  std::vector<std::pair<std::string, std::string>> env(const std::string& cloudflared) {
    std::vector<std::pair<std::string, std::string>> e = {
        {"NIMBREL_LOCAL_ADDR", loopback(localPort_)},
        {"NIMBREL_PHONE_ADDR", loopback(phonePort_)},
        {"NIMBREL_DATA_DIR", (dir_.path / "data").string()},
        {"NIMBREL_STUN", ""},
        // The fakes need the system's tools; without a client path, the
        // search path holds nothing at all, so an installed client is not
        // found either.
        {"PATH", cloudflared.empty() ? (dir_.path / "emptybin").string() : "/usr/bin:/bin"},
        {"NIMBREL_CLOUDFLARED", cloudflared}};
    std::filesystem::create_directories(dir_.path / "emptybin");
    return e;
  }

  std::optional<json> status() {
    auto r = testing::httpGet(loopback(localPort_), "/api/status");
    if (!r.ok() || r->status != 200) return std::nullopt;
    return json::parse(r->body, nullptr, false);
  }
  // Polls the status until `pred` holds; the last status seen.
  json waitStatus(const std::function<bool(const json&)>& pred,
                  std::chrono::milliseconds limit = 30s) {
    json last;
    eventually(
        [&] {
          auto s = status();
          if (s && !s->is_discarded()) last = *s;
          return s && !s->is_discarded() && pred(*s);
        },
        limit);
    return last;
  }

  int localPort_ = testing::freePort();
  int phonePort_ = testing::freePort();
  testing::TempDir dir_;
};

// A signalling connection that reads JSON messages.
struct Signalling {
  std::unique_ptr<test::WsClient> ws;

  static Signalling dial(const std::string& addr, const std::string& host = {}) {
    test::WsDial d;
    d.address = addr;
    d.host = host;
    auto c = test::WsClient::dial(d);
    EXPECT_TRUE(c.ok()) << (c ? "" : c.error().message());
    return Signalling{c ? std::move(c).value() : nullptr};
  }
  // A connection that could not be made fails every send and read.
  void send(const json& m) {
    ASSERT_NE(ws, nullptr);
    ASSERT_TRUE(ws->sendText(m.dump()).ok());
  }
  json read(std::chrono::milliseconds limit = 10s) {
    if (!ws) return json{{"readError", "not connected"}};
    auto r = ws->read(limit);
    if (!r) return json{{"readError", r.error().message()}};
    return json::parse(*r, nullptr, false);
  }
  // Reads until a message of `type` arrives, for at most `limit`.
  json until(const std::string& type, std::chrono::milliseconds limit = 20s) {
    return untilWhere(
        type, [](const json&) { return true; }, limit);
  }
  // Reads "slots" messages until one satisfies `pred`, for at most `limit`.
  json slotsWhere(const std::function<bool(const json&)>& pred,
                  std::chrono::milliseconds limit = 20s) {
    return untilWhere(
        "slots", [&](const json& m) { return pred(m.value("slots", json::array())); }, limit);
  }

 private:
  json untilWhere(const std::string& type, const std::function<bool(const json&)>& pred,
                  std::chrono::milliseconds limit) {
    using std::chrono::steady_clock;
    auto end = steady_clock::now() + limit;
    json last;
    while (steady_clock::now() < end) {
      json m =
          read(std::chrono::duration_cast<std::chrono::milliseconds>(end - steady_clock::now()));
      if (m.contains("readError")) {
        m["last"] = last;
        return m;
      }
      if (m.value("type", "") == type) {
        if (pred(m)) return m;
        last = m;
      }
    }
    return json{{"readError", "no matching \"" + type + "\" in time"}, {"last", last}};
  }
};

// A local downstream client, joined.
Signalling downstream(const std::string& localAddr, const std::string& name) {
  Signalling c = Signalling::dial(localAddr);
  c.send({{"type", "join"}, {"role", "downstream"}, {"name", name}});
  EXPECT_EQ(c.until("peers").value("type", ""), "peers") << name;
  return c;
}

// A local panel: joined and with two slots.
Signalling panel(const std::string& localAddr) {
  Signalling p = downstream(localAddr, "panel");
  p.send({{"type", "set-slots"}, {"count", 2}});
  return p;
}

bool allOf(std::string_view text, const char* chars) {
  return !text.empty() && text.find_first_not_of(chars) == std::string_view::npos;
}

// Two slots whose join links are `base`/join?slot=camN#t=<32 hex digits>
// with a QR code each, or, with an empty base, two slots without either.
bool linksFollow(const json& slots, const std::string& base) {
  if (slots.size() != 2) return false;
  for (size_t i = 0; i < slots.size(); ++i) {
    std::string url = slots[i].value("url", "");
    std::string qr = slots[i].value("qr", "");
    if (base.empty()) {
      if (!url.empty() || !qr.empty()) return false;
      continue;
    }
    const std::string head = base + "/join?slot=cam" + std::to_string(i + 1) + "#t=";
    if (url.rfind(head, 0) != 0) return false;
    std::string token = url.substr(head.size());
    if (token.size() != 32 || !allOf(token, "0123456789abcdef")) return false;
    if (qr.rfind("data:image/png;base64,", 0) != 0) return false;
  }
  return true;
}

TEST_F(AppTunnelTest, NotesURLsReconnectionAndShutdownOrder) {
  FakeClient fake({"slow", "slow"});
  AppProcess app(env(fake.exe()));
  ASSERT_TRUE(app.running());

  json s = waitStatus([](const json& j) { return j.value("note", "") == kConnecting; });
  ASSERT_EQ(s.value("note", ""), kConnecting) << s.dump();
  EXPECT_EQ(s.value("tunnelURL", "x"), "");
  EXPECT_EQ(s.value("phoneURL", "x"), "");

  Signalling viewer = downstream(loopback(localPort_), "visor");
  Signalling p = panel(loopback(localPort_));
  // Every downstream client gets the links of `base`.
  auto linksSeenBy = [](std::initializer_list<Signalling*> clients,
                        const std::string& base) -> ::testing::AssertionResult {
    for (Signalling* c : clients) {
      json m = c->slotsWhere([&](const json& slots) { return linksFollow(slots, base); });
      if (m.contains("readError")) {
        return ::testing::AssertionFailure() << "base \"" << base << "\": " << m.dump();
      }
    }
    return ::testing::AssertionSuccess();
  };
  ASSERT_TRUE(eventually([&] { return !fake.url(1).empty(); }));
  const std::string first = fake.url(1);
  // The hub takes the URL just before the servers drop the note.
  s = waitStatus([&](const json& j) {
    return j.value("tunnelURL", "") == first && j.value("note", "x").empty();
  });
  ASSERT_EQ(s.value("tunnelURL", ""), first) << s.dump();
  EXPECT_EQ(s.value("phoneURL", ""), first);
  EXPECT_EQ(s.value("note", "x"), "");
  ASSERT_TRUE(linksSeenBy({&p, &viewer}, first));
  EXPECT_EQ(fake.calls()[0], "tunnel --url https://" + loopback(phonePort_) + " --no-tls-verify");

  // The client dies: the links go, the note says so, a new tunnel comes.
  ::kill(fake.pids()[0], SIGKILL);
  ASSERT_TRUE(linksSeenBy({&p, &viewer}, ""));
  EXPECT_TRUE(eventually([&] { return app.logged("El túnel se cortó. Reconectando…"); }))
      << app.log();
  s = waitStatus([](const json& j) { return j.value("note", "") == kConnecting; });
  EXPECT_EQ(s.value("note", ""), kConnecting);
  ASSERT_TRUE(eventually([&] { return !fake.url(2).empty(); }));
  const std::string second = fake.url(2);
  s = waitStatus([&](const json& j) {
    return j.value("tunnelURL", "") == second && j.value("note", "x").empty();
  });
  ASSERT_EQ(s.value("tunnelURL", ""), second) << s.dump();
  EXPECT_EQ(s.value("phoneURL", ""), second);
  EXPECT_EQ(s.value("note", "x"), "");
  ASSERT_TRUE(linksSeenBy({&p, &viewer}, second));

  // Shutdown: by the time the local server stops answering, the client has
  // been killed.
  pid_t client = fake.pids()[1];
  ASSERT_FALSE(killedOrDying(client));
  app.proc().kill(SIGTERM);
  bool orderHeld = true, closed = false;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (!closed && std::chrono::steady_clock::now() < end) {
    // Closed first: a client found alive after that was killed too late.
    closed = testing::portFree(localPort_);
    if (closed && !killedOrDying(client)) orderHeld = false;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(orderHeld);
  EXPECT_TRUE(app.exitsCleanly());
  EXPECT_TRUE(eventually([&] { return !alive(client); }));
}

TEST_F(AppTunnelTest, WithoutAClientTheAppRunsWithANote) {
  struct Case {
    std::string var, note;
  };
  const std::string missing = (dir_.path / "no-existe").string();
  for (const Case& c : {Case{"", "Túnel no disponible: no se encontró cloudflared"},
                        Case{missing,
                             "Túnel no disponible: NIMBREL_CLOUDFLARED apunta a un "
                             "archivo que no existe: " +
                                 missing}}) {
    AppProcess app(env(c.var));
    json s = waitStatus([&](const json& j) { return j.value("note", "") == c.note; });
    EXPECT_EQ(s.value("note", ""), c.note) << s.dump();
    EXPECT_EQ(s.value("tunnelURL", "x"), "");
    EXPECT_EQ(s.value("phoneURL", "x"), "");
    EXPECT_TRUE(app.quits());
  }
}

TEST_F(AppTunnelTest, ADirectoryAsClientFailsAtStartAndRetries) {
  AppProcess app(env(dir_.path.string()));
  json s = waitStatus([](const json& j) {
    return j.value("note", "")
               .rfind("Túnel no disponible: QUIC: no se pudo ejecutar cloudflared: ", 0) == 0;
  });
  std::string note = s.value("note", "");
  EXPECT_NE(note.find("; HTTP/2: no se pudo ejecutar cloudflared: "), std::string::npos) << note;
  EXPECT_TRUE(note.ends_with(". Reintentando…")) << note;
  EXPECT_TRUE(app.quits());
}

class RelayTest : public AppTunnelTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path / "relay");
    std::filesystem::create_symlink(
        std::filesystem::path(NIMBREL_SOURCE_DIR) / "tests/fixtures/tunnel/relay-cloudflared",
        dir_.path / "relay" / "cloudflared");
  }
  std::string relay() const { return (dir_.path / "relay" / "cloudflared").string(); }
};

TEST_F(RelayTest, PhonesGetInAndLocalOperationsAreRefused) {
  AppProcess app(env(relay()));
  json s = waitStatus([](const json& j) { return !j.value("tunnelURL", "").empty(); });
  const std::string url = s.value("tunnelURL", "");
  // https://relay-<port>.trycloudflare.com, the relay listening on <port>.
  const std::string prefix = "https://relay-", suffix = ".trycloudflare.com";
  ASSERT_TRUE(url.starts_with(prefix) && url.ends_with(suffix)) << s.dump();
  const std::string port = url.substr(prefix.size(), url.size() - prefix.size() - suffix.size());
  ASSERT_TRUE(allOf(port, "0123456789")) << url;
  const std::string host = url.substr(std::string("https://").size());
  const std::string relayAddr = loopback(std::stoi(port));

  Signalling p = panel(loopback(localPort_));
  json slots = p.slotsWhere([&](const json& sl) { return linksFollow(sl, url); });
  ASSERT_FALSE(slots.contains("readError")) << slots.dump();
  const std::string link = slots["slots"][0]["url"];
  const std::string token = link.substr(link.find("#t=") + 3);

  // The phone page comes through; the panel's routes do not exist there.
  auto page = testing::httpGet(relayAddr, "/join?slot=cam1", {{"Host", host}});
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<html"), std::string::npos);
  for (const std::string path : {"/panel", "/api/status", "/view", "/program", "/vcam"}) {
    auto r = testing::httpGet(relayAddr, path, {{"Host", host}});
    ASSERT_TRUE(r.ok()) << path;
    EXPECT_EQ(r->status, 404) << path;
  }

  // A camera joins its slot with its token.
  Signalling cam = Signalling::dial(relayAddr, host);
  cam.send({{"type", "join"}, {"role", "upstream"}, {"slot", "cam1"}, {"token", token}});
  json welcome = cam.read();
  EXPECT_EQ(welcome.value("type", ""), "welcome") << welcome.dump();
  EXPECT_EQ(welcome.value("name", ""), "Cámara 1");
  EXPECT_EQ(cam.read().value("type", ""), "offer");
  json connected = p.slotsWhere(
      [](const json& sl) { return sl.size() == 2 && sl[0].value("connected", false); });
  EXPECT_FALSE(connected.contains("readError")) << connected.dump();

  // ...but may not change the number of slots.
  cam.send({{"type", "set-slots"}, {"count", 3}});
  json refused = cam.until("error");
  EXPECT_EQ(refused.value("error", ""), "solo el panel puede cambiar el número de cámaras");

  // A downstream join through the tunnel is refused and closed, also when
  // its Host names this computer: the tunnel's headers give it away.
  for (const std::string& asHost : {host, loopback(phonePort_)}) {
    Signalling remotePanel = Signalling::dial(relayAddr, asHost);
    ASSERT_NE(remotePanel.ws, nullptr) << asHost;
    remotePanel.send({{"type", "join"}, {"role", "downstream"}, {"name", "panel"}});
    json err = remotePanel.read();
    EXPECT_EQ(err.value("type", ""), "error") << asHost << ": " << err.dump();
    EXPECT_EQ(err.value("error", ""), "el panel solo puede conectarse desde esta computadora")
        << asHost;
    Error end = remotePanel.ws->readUntilClosed(std::chrono::milliseconds(5000));
    EXPECT_FALSE(end.is("timeout")) << asHost << ": " << end.message();
  }

  EXPECT_TRUE(app.quits());
}

}  // namespace
}  // namespace nimbrel
