// Phones behind every kind of NAT against this computer behind every kind,
// in a simulated network (net_bed.h): the real app in the computer's
// namespace, a test phone and a subscriber on our own WebRTC stack in the
// phone's. Signalling reaches the app directly, as the tunnel would carry it;
// only the media crosses the routers. One bed for the program and one app
// per mode, shared by every pair.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "base/strings.h"
#include "integration/media/peers.h"
#include "integration/nat/net_bed.h"
#include "integration/servers/fixture.h"
#include "rtc/network_thread.h"
#include "support/app_process.h"
#include "support/http_client.h"

namespace nimbrel::test {
namespace {

using Clock = std::chrono::steady_clock;

enum class Mode { Stun, Turn, TurnUnreachable, TurnWrongCredential };

const char* modeName(Mode m) {
  switch (m) {
    case Mode::Stun:
      return "Stun";
    case Mode::Turn:
      return "Turn";
    case Mode::TurnUnreachable:
      return "TurnUnreachable";
    case Mode::TurnWrongCredential:
      return "TurnWrongCredential";
  }
  return "";
}

constexpr Nat kNats[] = {Nat::None, Nat::FullCone, Nat::PortRestricted, Nat::Symmetric};

// Without a relay, a symmetric NAT meets only a peer that accepts datagrams
// from any port: a public address or a full cone.
bool solvableWithoutRelay(Nat phone, Nat computer) {
  auto strict = [](Nat n) { return n == Nat::PortRestricted || n == Nat::Symmetric; };
  bool symmetric = phone == Nat::Symmetric || computer == Nat::Symmetric;
  return !(symmetric && strict(phone) && strict(computer));
}

struct Outcome {
  bool connected = false;
  bool video = false;         // the subscriber got the camera's packets
  double ms = 0;              // answer to video at the hub, or to the phone's ICE failure
  std::string pair;           // the hub's selected pair
  std::string hubCandidates;  // the offer's, to tell why a pair failed
};

// "local relay 192.0.2.1:49160, remoto srflx 203.0.113.2:50012" from the
// app's line, or empty.
std::string selectedPair(AppProcess& app, size_t from) {
  auto at = app.waitForLine("par ICE elegido: ", from, std::chrono::milliseconds(2000));
  if (!at) return "";
  auto log = app.log();
  size_t pos = 0;
  for (size_t i = 0; i < *at; ++i) pos = log.find('\n', pos) + 1;
  auto line = log.substr(pos, log.find('\n', pos) - pos);
  return line.substr(line.find("par ICE elegido: ") + 17);
}

// The candidate types of a pair: "relay ↔ srflx".
std::string pairTypes(const std::string& pair) {
  auto type = [&](const char* side) {
    auto at = pair.find(side);
    if (at == std::string::npos) return std::string("?");
    at += strlen(side);
    return pair.substr(at, pair.find(' ', at) - at);
  };
  return type("local ") + " ↔ " + type("remoto ");
}

class NatBedTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "hace falta root para los espacios de red";
    bed_ = sharedBed();
    ASSERT_TRUE(bed_);
    AppOptions o;
    o.dir = dir_.path;
    o.stun = bed_->stunUrl();
    auto turnAt = [](const char* host) {
      return strf("turn:%s:%d?transport=udp,turn:%s:%d?transport=tcp", host, NetBed::kCoturnPort,
                  host, NetBed::kCoturnPort);
    };
    credential_ = NetBed::kTurnCredential;
    switch (GetParam()) {
      case Mode::Stun:
        break;
      case Mode::Turn:
        o.env = {{"NIMBREL_TURN", turnAt(NetBed::kCoturnAddress)}};
        break;
      case Mode::TurnUnreachable:
        // In the public segment's range, but nobody's address.
        o.env = {{"NIMBREL_TURN", turnAt("203.0.113.99")}};
        break;
      case Mode::TurnWrongCredential:
        o.env = {{"NIMBREL_TURN", turnAt(NetBed::kCoturnAddress)}};
        credential_ = "no-es-la-clave";
        break;
    }
    if (GetParam() != Mode::Stun) {
      o.env.push_back({"NIMBREL_TURN_USER", NetBed::kTurnUser});
      o.env.push_back({"NIMBREL_TURN_CREDENTIAL", credential_});
    }
    // The app and every signalling socket live in the computer's namespace.
    bed_->computer().run([&] {
      app_ = AppProcess::start(o);
      if (app_) panel_ = std::make_unique<TestViewer>(app_->localAddress());
    });
    ASSERT_TRUE(app_);
    tokens_ = panelTokens(*panel_, 1);
    ASSERT_EQ(tokens_.size(), 1u);
  }

  void TearDown() override {
    panel_.reset();
    if (app_) {
      auto exit = app_->stop(SIGTERM, std::chrono::milliseconds(3000));
      EXPECT_TRUE(exit && exit->success()) << app_->log();
      // The secret stays out of the log whatever happened.
      EXPECT_EQ(app_->log().find(credential_), std::string::npos);
    }
  }

  // One bed for the whole program. Every peer connection of this process
  // gathers on the network thread, which stays in the namespace it started
  // in: started from the bed's phone, its sockets are the phone's.
  static NetBed* sharedBed() {
    static testing::TempDir dir;
    static std::unique_ptr<NetBed> bed = [] {
      auto made = NetBed::make(dir.path);
      EXPECT_TRUE(made) << made.error().message();
      if (!made) return std::unique_ptr<NetBed>();
      (*made)->phone().run([] { rtc::NetworkThread::get(); });
      return std::move(*made);
    }();
    return bed.get();
  }

  // One phone publishing from behind `phone` to the hub behind `computer`;
  // it leaves at the end and the slot must be free again.
  Outcome connect(Nat phone, Nat computer) {
    Outcome out;
    auto set = bed_->setNat(phone, computer);
    EXPECT_TRUE(set) << set.error().message();
    if (!set) return out;
    rtc::Settings settings;
    settings.stunUrls = {bed_->stunUrl()};
    panel_->drain(std::chrono::milliseconds(0));
    size_t logFrom = app_->lineCount();
    std::unique_ptr<TestPhone> cam;
    bed_->computer().run(
        [&] { cam = std::make_unique<TestPhone>(app_->localAddress(), settings); });
    auto welcome = cam->join("cam1", tokens_[0]);
    EXPECT_EQ(welcome.type, "welcome") << welcome.error;
    auto start = Clock::now();
    bed_->phone().run([&] { cam->publish(); });
    // Up to libnice's own give-up time (about 30 s of checks).
    auto limit = start + std::chrono::seconds(45);
    while (Clock::now() < limit) {
      if (panel_
              ->waitFor([](const sfu::Msg& m) { return m.type == "upstream-ready"; },
                        std::chrono::milliseconds(20))
              .type == "upstream-ready") {
        out.connected = true;
        break;
      }
      if (cam->state() == rtc::ConnectionState::Failed) break;
    }
    out.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    for (size_t at = cam->offerSdp.find("a=candidate:"); at != std::string::npos;
         at = cam->offerSdp.find("a=candidate:", at + 1)) {
      out.hubCandidates += cam->offerSdp.substr(at, cam->offerSdp.find('\r', at) - at) + "\n";
    }
    if (out.connected) {
      out.pair = selectedPair(*app_, logFrom);
      out.video = subscriberGetsVideo(settings);
    }
    cam->leave();
    EXPECT_TRUE(app_->waitForLine("(" + welcome.id + ")] desconectado", logFrom)) << app_->log();
    auto slots = panel_->waitFor([](const sfu::Msg& m) {
      return m.type == "slots" && !m.slots.empty() && !m.slots[0].connected;
    });
    EXPECT_EQ(slots.type, "slots") << "la ranura no quedó libre\n" << app_->log();
    return out;
  }

  // A subscriber in the phone's network gets the camera through the hub.
  bool subscriberGetsVideo(const rtc::Settings& settings) {
    std::unique_ptr<TestViewer> viewer;
    bed_->computer().run(
        [&] { viewer = std::make_unique<TestViewer>(app_->localAddress(), settings); });
    std::string cam;
    for (const auto& p : viewer->peers.peers) {
      if (p.role == "upstream") cam = p.id;
    }
    if (cam.empty()) return false;
    std::shared_ptr<TestViewer::Subscription> sub;
    bed_->phone().run([&] { sub = viewer->subscribe(cam); });
    return sub && eventually([&] { return sub->packets > 20; }, std::chrono::seconds(15));
  }

  testing::TempDir dir_;
  NetBed* bed_ = nullptr;
  std::unique_ptr<AppProcess> app_;
  std::unique_ptr<TestViewer> panel_;
  std::vector<std::string> tokens_;
  std::string credential_;
};

std::string cell(const Outcome& o) {
  if (!o.connected) return strf("no (ICE falla a los %.1f s)", o.ms / 1000);
  return strf("sí, %.2f s, %s%s", o.ms / 1000, pairTypes(o.pair).c_str(),
              o.video ? "" : " (sin vídeo al suscriptor)");
}

class NatMatrixTest : public NatBedTest {};
class BadRelayTest : public NatBedTest {};

// Every pair of NAT kinds; without a relay exactly the pairs ICE can solve
// connect, with one every pair does, the hardest through the relay.
TEST_P(NatMatrixTest, EveryPairOfNatKinds) {
  bool turn = GetParam() == Mode::Turn;
  std::map<std::pair<Nat, Nat>, Outcome> results;
  for (Nat phone : kNats) {
    for (Nat computer : kNats) {
      SCOPED_TRACE(std::string("teléfono ") + natName(phone) + ", equipo " + natName(computer));
      Outcome o = connect(phone, computer);
      results[{phone, computer}] = o;
      bool expected = turn || solvableWithoutRelay(phone, computer);
      EXPECT_EQ(o.connected, expected) << o.hubCandidates << app_->log();
      EXPECT_TRUE(!o.connected || o.video);
      if (turn && phone == Nat::Symmetric && computer == Nat::Symmetric) {
        EXPECT_EQ(pairTypes(o.pair).rfind("relay ", 0), 0u) << o.pair;
      }
      std::printf("[ medida ] %s: teléfono %s × equipo %s: %s [%s]\n", modeName(GetParam()),
                  natName(phone), natName(computer), cell(o).c_str(), o.pair.c_str());
    }
  }
  // The table, kept as an artifact for the README.
  std::string table = strf("NAT del teléfono \\ del equipo (%s) |", turn ? "con TURN" : "sin TURN");
  for (Nat c : kNats) table += std::string(" ") + natName(c) + " |";
  table += "\n---|---|---|---|---|\n";
  for (Nat p : kNats) {
    table += natName(p) + std::string(" |");
    for (Nat c : kNats) table += " " + cell(results[{p, c}]) + " |";
    table += "\n";
  }
  std::printf("%s", table.c_str());
  auto dir = std::filesystem::path(NIMBREL_BINARY_DIR) / "artifacts";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / strf("nat-matrix-%s.md", modeName(GetParam()))) << table;
  // The secret appears in no document a page can read.
  bed_->computer().run([&] {
    auto status = testing::httpGet(app_->localAddress(), "/api/status");
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->body.find(credential_), std::string::npos);
  });
}

// A TURN setting that cannot work is said once in the log, and phones
// connect over STUN and host candidates. The connection that finds the
// relay failing offers host candidates only (libnice drops the STUN answer
// on a socket waiting for an allocation), so the hub leaves the relay out
// for a while and the next connections have their server-reflexive address.
TEST_P(BadRelayTest, FallsBackToStun) {
  Outcome first = connect(Nat::PortRestricted, Nat::FullCone);
  std::printf("[ medida ] %s: la primera conexión: %s\n", modeName(GetParam()),
              cell(first).c_str());
  for (int round = 0; round < 2; ++round) {
    Outcome o = connect(Nat::PortRestricted, Nat::FullCone);
    EXPECT_TRUE(o.connected && o.video) << o.hubCandidates << app_->log();
    EXPECT_EQ(o.pair.find("relay"), std::string::npos) << o.pair;
    EXPECT_NE(o.hubCandidates.find("typ srflx"), std::string::npos) << o.hubCandidates;
  }
  auto log = app_->log();
  const std::string said = "no dio ninguna dirección de relay";
  auto at = log.find(said);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(said, at + 1), std::string::npos) << "dicho más de una vez\n" << log;
}

std::string paramName(const ::testing::TestParamInfo<Mode>& info) {
  return modeName(info.param);
}
INSTANTIATE_TEST_SUITE_P(Modes, NatMatrixTest, ::testing::Values(Mode::Stun, Mode::Turn),
                         paramName);
INSTANTIATE_TEST_SUITE_P(Modes, BadRelayTest,
                         ::testing::Values(Mode::TurnUnreachable, Mode::TurnWrongCredential),
                         paramName);

}  // namespace
}  // namespace nimbrel::test
