/*
 * Tests the app layer: how dataDir picks a data directory from XDG_CONFIG_HOME, HOME and TMPDIR;
 * the fixed key set that statusViewJson writes; and an App's life through construction, startup,
 * tunnel reports and shutdown. The App tests share a fixture holding an in-memory file tree, a
 * Hub, a temporary data directory and two free loopback ports, and each test builds its own App
 * from these. Server URLs appear in status only after startup() succeeds. onTunnel updates both
 * the App's status and the Hub.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/app.h"
#include "integration/servers/fixture.h"
#include "server/server.h"
#include "sfu/hub.h"
#include "support/http_client.h"
#include "web/file_tree.h"

namespace nimbrel::app {
namespace {

// Sets (or with nullptr removes) environment variables for one test and
// puts the old values back afterwards.
class EnvScope {
 public:
  // The previous value, or its absence, is saved before the change. A name set twice is therefore
  // saved twice.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Restoring in reverse order of set() means that, for a name set more than once, the value from
  // before the first set is the one left at the end.
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The cases trace the fallback chain. An absolute XDG_CONFIG_HOME wins. An unset or empty one
// falls back to HOME/.config, but a relative one such as "relative/cfg" skips HOME and gives
// "/t/Nimbrel". With no usable HOME, TMPDIR is used, and with neither, /tmp.
TEST(DataDir, FromTheEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* tmpdir;
    const char* want;
  } cases[] = {
      {"/cfg", "/home/u", "/t", "/cfg/Nimbrel"},
      {nullptr, "/home/u", "/t", "/home/u/.config/Nimbrel"},
      {"", "/home/u", nullptr, "/home/u/.config/Nimbrel"},
      {nullptr, nullptr, "/t", "/t/Nimbrel"},
      {nullptr, "", "/t", "/t/Nimbrel"},
      {nullptr, nullptr, nullptr, "/tmp/Nimbrel"},
      {nullptr, "", "", "/tmp/Nimbrel"},
      {"relative/cfg", "/home/u", "/t", "/t/Nimbrel"},
  };
  for (const auto& c : cases) {
    // A fresh scope for each case restores the environment before the next case. A nullptr entry
    // unsets the variable rather than setting it empty.
    EnvScope env;
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    env.set("TMPDIR", c.tmpdir);
    EXPECT_EQ(dataDir(), c.want) << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
  }
}

// Even an empty view yields all five keys in a fixed order. servers.note is left out, non-ASCII
// text passes through unchanged, and embedded quotes are escaped.
TEST(StatusViewJson, EveryKeyAlwaysPresent) {
  EXPECT_EQ(statusViewJson({}),
            R"({"panelURL":"","phoneURL":"","tunnelURL":"","version":"","error":""})");
  StatusView v;
  v.servers.panelURL = "http://127.0.0.1:8090/panel";
  v.servers.phoneURL = v.servers.tunnelURL = "https://a";
  v.servers.note = "not shown";
  v.version = "0.2.4";
  v.error = "falló \"x\"";
  EXPECT_EQ(statusViewJson(v),
            R"({"panelURL":"http://127.0.0.1:8090/panel","phoneURL":"https://a",)"
            R"("tunnelURL":"https://a","version":"0.2.4","error":"falló \"x\""})");
}

class AppTest : public ::testing::Test {
 protected:
  AppOptions options() {
    AppOptions o;
    o.localAddr = testing::loopback(localPort_);
    o.phoneAddr = testing::loopback(phonePort_);
    o.dataDir = dir_.path.string();
    return o;
  }
  // The tree holds only the panel page, which is enough for the servers to start.
  web::FileTreePtr tree_ = web::MemoryTree::fromFiles({{"frontend/panel/panel.html", "<p>"}});
  std::shared_ptr<sfu::Hub> hub_ = std::make_shared<sfu::Hub>();
  testing::TempDir dir_;
  int localPort_ = testing::freePort();
  int phonePort_ = testing::freePort();
};

// The version comes from the constructor, so it is the only field filled before startup.
TEST_F(AppTest, StatusBeforeStartupHasTheVersionOnly) {
  App app(kVersion, tree_, hub_, options());
  StatusView v = app.status();
  EXPECT_EQ(v.version, kVersion);
  EXPECT_EQ(v.servers.panelURL, "");
  EXPECT_EQ(v.servers.phoneURL, "");
  EXPECT_EQ(v.servers.tunnelURL, "");
  EXPECT_EQ(v.error, "");
}

TEST_F(AppTest, StartupStatusTunnelReportsAndShutdown) {
  App app(kVersion, tree_, hub_, options());
  app.startup();
  StatusView v = app.status();
  EXPECT_EQ(v.error, "");
  EXPECT_EQ(v.servers.panelURL, "http://" + testing::loopback(localPort_) + "/panel");
  EXPECT_TRUE(std::filesystem::exists(dir_.path / "certs" / "cert.pem"));

  // A tunnel URL becomes the phone URL as well and is handed to the hub.
  app.onTunnel("https://x.trycloudflare.com", "");
  v = app.status();
  EXPECT_EQ(v.servers.phoneURL, "https://x.trycloudflare.com");
  EXPECT_EQ(v.servers.tunnelURL, "https://x.trycloudflare.com");
  EXPECT_EQ(hub_->tunnelURL(), "https://x.trycloudflare.com");
  // An empty URL with a note stands for a dropped tunnel. The check reads /api/status over HTTP,
  // where the servers report empty URLs and the note in the key order tunnelURL, phoneURL, note.
  app.onTunnel("", "El túnel se cortó. Reconectando…");
  auto status = testing::httpGet(testing::loopback(localPort_), "/api/status");
  ASSERT_TRUE(status.ok());
  EXPECT_NE(status->body.find("\"tunnelURL\":\"\",\"phoneURL\":\"\","
                              "\"note\":\"El túnel se cortó. Reconectando…\""),
            std::string::npos)
      << status->body;

  // Both ports free again after shutdown shows that both listeners were closed.
  app.shutdown();
  EXPECT_TRUE(testing::portFree(localPort_));
  EXPECT_TRUE(testing::portFree(phonePort_));
}

// Binding the local port first makes startup fail. The error is the App's context message joined
// to the system's message, and panelURL stays empty.
TEST_F(AppTest, FailedStartupIsReportedAndShutdownFindsNothing) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(
      io, {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(localPort_)});
  App app(kVersion, tree_, hub_, options());
  app.startup();
  StatusView v = app.status();
  EXPECT_EQ(v.error, "no se pudo abrir " + testing::loopback(localPort_) +
                         " (¿ya está en uso?): Address already in use");
  EXPECT_EQ(v.servers.panelURL, "");
  app.onTunnel("https://late.example", "nota");  // no servers: only the hub hears it
  // Shutting down with no servers running must keep the startup error in status.
  app.shutdown();
  EXPECT_EQ(app.status().error, v.error);
}

}  // namespace
}  // namespace nimbrel::app
