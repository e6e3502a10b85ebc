// The program control socket "/vcam" over a real WebSocket on the local
// server: what it pushes, when, and whom it refuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "assets/assets.h"
#include "integration/servers/fixture.h"
#include "server/server.h"
#include "server/vcam.h"
#include "sfu/hub.h"
#include "support/ws_client.h"

namespace nimbrel::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::loopback;

// Starts the full server pair but keeps only the local port, where /vcam is dialled; the phone
// server gets a free port the tests never use.
class VcamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing::freePort();
    Config c;
    c.assets = assets::embeddedTree();
    c.hub = std::make_shared<sfu::Hub>();
    c.certDir = (dir_.path / "certs").string();
    c.phoneAddr = loopback(testing::freePort());
    c.localAddr = loopback(port_);
    auto s = Servers::start(io_.io, c);
    ASSERT_TRUE(s.ok()) << s.error().message();
    servers_ = *s;
  }
  void TearDown() override {
    if (servers_) servers_->close();
  }
  // Dials /vcam on the local server with the host and headers of `d`. Without `refusal`, a failed
  // dial is a test failure. With it, the test reads the status and body from `refusal` and gets
  // null in place of a client.
  std::unique_ptr<test::WsClient> dial(test::WsDial d = {}, test::WsRefusal* refusal = nullptr) {
    d.address = loopback(port_);
    d.target = "/vcam";
    auto ws = test::WsClient::dial(d, refusal);
    if (!refusal) {
      EXPECT_TRUE(ws.ok()) << ws.error().message();
    }
    return ws ? std::move(*ws) : nullptr;
  }

  testing::IoThreads io_;
  testing::TempDir dir_;
  int port_ = 0;
  std::shared_ptr<Servers> servers_;
};

// The state arrives on connect and repeats about a second later while unchanged. A select is
// answered at once with the new state.
TEST_F(VcamTest, PushesTheStateAndAnswersASelectAtOnce) {
  auto ws = dial();
  ASSERT_TRUE(ws);
  auto first = ws->read(2000ms);
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto j = json::parse(*first);
  EXPECT_EQ(j["type"], "program");
  EXPECT_EQ(j["selected"], "");
  EXPECT_TRUE(j["live"].is_null());
  EXPECT_EQ(j["onAir"], false);
  EXPECT_FALSE(j.contains("error"));  // ffmpeg is installed here

  // Unchanged: nothing more until about a second after the first.
  auto quiet = ws->read(600ms);
  // Nothing arrives within 600 ms, then the same message arrives within a further 1.5 s. So the
  // repeat comes between 0.6 and 2.1 s after the first message.
  ASSERT_FALSE(quiet.ok());
  EXPECT_TRUE(quiet.error().is("timeout"));
  auto again = ws->read(1500ms);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);

  // Other types change nothing and keep the connection.
  ASSERT_TRUE(ws->sendText(R"({"type":"hola","slot":"cam2"})").ok());
  ASSERT_TRUE(ws->sendText(R"({"type":"select","slot":"cam3","extra":1})").ok());
  auto cut = ws->read(2000ms);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(json::parse(*cut)["selected"], "cam3");

  // A second page sees the same state.
  auto other = dial();
  ASSERT_TRUE(other);
  auto seen = other->read(2000ms);
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(json::parse(*seen)["selected"], "cam3");

  // A select without a slot clears the selection to "".
  ASSERT_TRUE(ws->sendText(R"({"type":"select"})").ok());
  auto none = ws->read(2000ms);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(json::parse(*none)["selected"], "");
}

// Plain text, a non-string type and a JSON array each end the connection. readUntilClosed must see
// the close before 3 s, not time out.
TEST_F(VcamTest, MessageThatIsNotJsonClosesTheSocket) {
  for (const char* bad : {"no soy json", R"({"type":5})", "[1]"}) {
    auto ws = dial();
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->sendText(bad).ok());
    auto err = ws->readUntilClosed(3000ms);
    EXPECT_FALSE(err.is("timeout")) << bad;
  }
}

// Either tunnel header, or a Host other than this computer's, gets 403 with the same body. A
// foreign Origin also gets 403, though its body is not checked.
TEST_F(VcamTest, OnlyForThisComputer) {
  struct Case {
    const char* name;
    std::string host;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  for (const Case& c : {Case{"tunnel ray", "", {{"Cf-Ray", "8a1b2c3d4e5f-MAD"}}},
                        Case{"tunnel client", "", {{"Cf-Connecting-Ip", "203.0.113.9"}}},
                        Case{"rebinding host", "evil.example:8090", {}}}) {
    test::WsDial d;
    d.host = c.host;
    d.headers = c.headers;
    test::WsRefusal refusal;
    auto ws = dial(d, &refusal);
    EXPECT_EQ(ws, nullptr) << c.name;
    EXPECT_EQ(refusal.status, 403) << c.name;
    EXPECT_EQ(refusal.body, "solo disponible en esta computadora\n") << c.name;
  }
  test::WsDial foreign;
  foreign.headers = {{"Origin", "http://evil.example"}};
  test::WsRefusal refusal;
  EXPECT_EQ(dial(foreign, &refusal), nullptr);
  EXPECT_EQ(refusal.status, 403);
}

// Keys come in a fixed order, and fps always carries a decimal point, as in 0.0. live is null in
// the default state and an array once set. error is appended last only when set, with its quotes
// escaped.
TEST(ProgramMessage, KeysInOrder) {
  program::State s;
  EXPECT_EQ(programMessage(s),
            R"({"type":"program","selected":"","live":null,"receiver":false,"fps":0.0,)"
            R"("onAir":false,"maxGapMs":0,"stalls":0})");
  s.selected = "cam2";
  s.live = {"cam1", "cam2"};
  s.receiver = true;
  s.fps = 29.5;
  s.onAir = true;
  s.maxGapMs = 41;
  s.stalls = 3;
  s.error = "ffmpeg: algo \"raro\"";
  EXPECT_EQ(programMessage(s),
            R"({"type":"program","selected":"cam2","live":["cam1","cam2"],"receiver":true,)"
            R"("fps":29.5,"onAir":true,"maxGapMs":41,"stalls":3,"error":"ffmpeg: algo \"raro\""})");
}

}  // namespace
}  // namespace nimbrel::server
