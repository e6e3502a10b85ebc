// The real app with STUN servers configured, as it runs by default, against
// servers inside the test's own namespace: one that answers, one that never
// answers, and a name whose DNS server never answers. Phones and viewers
// leave at every stage of their connection, many times over; each time the
// slot must come free, the next phone with the same link must be welcome,
// the status must answer, and at the end SIGTERM must end the app cleanly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "integration/media/peers.h"
#include "integration/servers/fixture.h"
#include "support/app_process.h"
#include "support/http_client.h"
#include "support/udp_responders.h"

namespace nimbrel::test {
namespace {

using Clock = std::chrono::steady_clock;

enum class Stun { Answering, Silent, Unresolvable, SilentThenAnswering };

const char* stunName(Stun s) {
  switch (s) {
    case Stun::Answering:
      return "Answering";
    case Stun::Silent:
      return "Silent";
    case Stun::Unresolvable:
      return "Unresolvable";
    case Stun::SilentThenAnswering:
      return "SilentThenAnswering";
  }
  return "";
}

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The app, a panel holding two slots, and the STUN (and DNS) servers of the
// mode under test.
class StunAppTest : public ::testing::TestWithParam<Stun> {
 protected:
  void SetUp() override {
    AppOptions o;
    o.dir = dir_.path;
    switch (GetParam()) {
      case Stun::Answering:
        o.stun = answering_.stunUrl();
        break;
      case Stun::Silent:
        o.stun = silent_.stunUrl();
        break;
      case Stun::SilentThenAnswering:
        o.stun = silent_.stunUrl() + "," + answering_.stunUrl();
        break;
      case Stun::Unresolvable: {
        // A DNS server of our own that never answers, seen only by the app
        // through a mount namespace of its own.
        if (geteuid() != 0) GTEST_SKIP() << "hace falta root para el espacio de montaje";
        dns_ = std::make_unique<UdpResponder>(UdpResponder::Mode::Silent, 53);
        ASSERT_TRUE(dns_->ok());
        auto conf = dir_.path / "resolv.conf";
        std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
        o.wrapper = {
            "/usr/bin/unshare", "-m", "--",
            "/bin/sh",          "-c", "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
            conf.string()};
        o.stun = "stun:stun.nimbrel.test:3478," + answering_.stunUrl();
        break;
      }
    }
    app_ = AppProcess::start(o);
    ASSERT_TRUE(app_);
    panel_ = std::make_unique<TestViewer>(app_->localAddress());
    tokens_ = panelTokens(*panel_, 2);
    ASSERT_EQ(tokens_.size(), 2u);
  }

  void TearDown() override {
    panel_.reset();
    if (!app_) return;
    auto exit = app_->stop(SIGTERM, 2s);
    ASSERT_TRUE(exit.has_value()) << "SIGTERM no terminó la app en 2 s\n" << app_->log();
    EXPECT_TRUE(exit->success()) << exit->result().error().message() << "\n" << app_->log();
  }

  // The status answers, and soon: nothing holds the server's threads.
  void expectStatusAnswers() {
    auto t = Clock::now();
    auto r = testing::httpGet(app_->localAddress(), "/api/status");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    statusMs_ = std::max(statusMs_, msSince(t));
  }

  // After a camera left: its "desconectado", "peer-left" when it had been
  // welcomed, and a slot list with cam1 free again.
  void expectSlotFreed(const std::string& id, size_t logFrom, bool welcomed) {
    ASSERT_TRUE(app_->waitForLine("(" + id + ")] desconectado", logFrom)) << app_->log();
    if (welcomed) {
      auto left =
          panel_->waitFor([&](const sfu::Msg& m) { return m.type == "peer-left" && m.id == id; });
      EXPECT_EQ(left.type, "peer-left") << app_->log();
    }
    auto slots = panel_->waitFor([](const sfu::Msg& m) {
      return m.type == "slots" && !m.slots.empty() && !m.slots[0].connected;
    });
    EXPECT_EQ(slots.type, "slots") << app_->log();
    expectStatusAnswers();
  }

  sfu::Msg join(Signalling& phone, const std::string& token) {
    sfu::Msg m;
    m.type = "join";
    m.role = "upstream";
    m.slot = "cam1";
    m.token = token;
    phone.send(m);
    return phone.waitFor(
        [](const sfu::Msg& r) { return r.type == "welcome" || r.type == "error"; });
  }

  testing::TempDir dir_;
  UdpResponder answering_{UdpResponder::Mode::Stun};
  UdpResponder silent_{UdpResponder::Mode::Silent};
  std::unique_ptr<UdpResponder> dns_;
  std::unique_ptr<AppProcess> app_;
  std::unique_ptr<TestViewer> panel_;
  std::vector<std::string> tokens_;
  double statusMs_ = 0;
};

enum class Stage { BeforeOffer, AfterOffer, AfterAnswer, WhilePublishing };

// A camera that goes away at `stage`: by dropping its connection (a lost
// network) or closing it (a closed tab), alternately.
TEST_P(StunAppTest, ACameraLeavingAtAnyStageFreesItsSlot) {
  constexpr int kRounds = 3;
  double offerMs = 0, firstOfferMs = -1, welcomeMs = 0;
  int offers = 0;
  // The first connection's offer comes first: it alone meets a silent
  // server that is not passed over yet.
  for (Stage stage :
       {Stage::AfterOffer, Stage::BeforeOffer, Stage::AfterAnswer, Stage::WhilePublishing}) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("etapa " + std::to_string(int(stage)) + ", vuelta " + std::to_string(round));
      panel_->drain(0ms);
      size_t logFrom = app_->lineCount();
      Signalling phone(app_->localAddress());
      auto t = Clock::now();
      auto welcome = join(phone, tokens_[0]);
      ASSERT_EQ(welcome.type, "welcome") << welcome.error << "\n" << app_->log();
      welcomeMs = std::max(welcomeMs, msSince(t));
      std::shared_ptr<rtc::PeerConnection> pc;
      std::shared_ptr<rtc::LocalTrack> track;
      if (stage != Stage::BeforeOffer) {
        auto offer = phone.waitType("offer");
        ASSERT_EQ(offer.type, "offer") << app_->log();
        offerMs += msSince(t);
        if (firstOfferMs < 0) firstOfferMs = msSince(t);
        ++offers;
        EXPECT_NE(offer.sdp.find("a=candidate:"), std::string::npos);
        if (stage != Stage::AfterOffer) {
          auto made = rtc::PeerConnection::make(loopbackSettings(), rtc::defaultCodecs(),
                                                rtc::defaultInterceptors());
          ASSERT_TRUE(made);
          pc = *made;
          track = *rtc::LocalTrack::make(vp8(), "t", "s");
          ASSERT_TRUE(pc->addTrack(track));
          auto answer = answerOffer(*pc, offer.sdp);
          ASSERT_TRUE(answer) << answer.error().message();
          sfu::Msg a;
          a.type = "answer";
          a.sdp = *answer;
          phone.send(a);
        }
        if (stage == Stage::WhilePublishing) {
          // Key frames until the hub has the video.
          uint8_t buf[300], payload[100] = {0x10, 0x00};
          bool ready = false;
          for (uint16_t i = 0; i < 2000 && !ready; ++i) {
            rtc::RtpHeader h;
            h.payloadType = 96;
            h.sequence = i;
            h.timestamp = i * 3000u;
            h.ssrc = 0x1234;
            h.marker = true;
            size_t n = rtc::buildRtp(buf, h, {}, payload);
            (void)track->writeRtp(std::span<const uint8_t>(buf, n));
            ready =
                panel_->waitFor([](const sfu::Msg& m) { return m.type == "upstream-ready"; }, 10ms)
                    .type == "upstream-ready";
          }
          ASSERT_TRUE(ready) << app_->log();
        }
      }
      if (round % 2 == 0)
        phone.ws->drop();
      else
        (void)phone.ws->close(1001);
      if (pc) pc->close();
      expectSlotFreed(welcome.id, logFrom, true);
    }
  }
  // The link still works: the next phone is welcome and gets its offer.
  Signalling next(app_->localAddress());
  EXPECT_EQ(join(next, tokens_[0]).type, "welcome");
  EXPECT_EQ(next.waitType("offer").type, "offer");
  std::printf(
      "[ medida ] STUN %s: bienvenida %.0f ms como máximo; oferta: la primera %.0f ms, %.0f ms de "
      "media (%d); /api/status %.0f ms como máximo\n",
      stunName(GetParam()), welcomeMs, firstOfferMs, offers ? offerMs / offers : 0.0, offers,
      statusMs_);
  // Every mode but the silent one has a server that answers; it was used.
  if (GetParam() != Stun::Silent) {
    EXPECT_GT(answering_.received(), 0);
  }
}

// A viewer that subscribes to a live camera and leaves before answering;
// the camera goes on and a later subscriber receives it.
TEST_P(StunAppTest, AViewerLeavingBeforeAnsweringDisturbsNothing) {
  TestPhone phone(app_->localAddress());
  ASSERT_EQ(phone.join("cam1", tokens_[0]).type, "welcome");
  phone.publish();
  auto ready = panel_->waitType("upstream-ready");
  ASSERT_TRUE(ready.peer.has_value()) << app_->log();
  const std::string cam = ready.peer->id;
  for (int round = 0; round < 4; ++round) {
    Signalling viewer(app_->localAddress());
    sfu::Msg m;
    m.type = "join";
    m.role = "downstream";
    m.name = "visor";
    viewer.send(m);
    ASSERT_EQ(viewer.waitType("welcome").type, "welcome");
    m = {};
    m.type = "subscribe";
    m.id = cam;
    viewer.send(m);
    if (round % 2 == 0) {
      ASSERT_EQ(viewer.waitType("offer").type, "offer") << app_->log();
    }
    if (round % 3 == 0)
      viewer.ws->drop();
    else
      (void)viewer.ws->close(1001);
    expectStatusAnswers();
  }
  TestViewer last(app_->localAddress());
  auto sub = last.subscribe(cam);
  ASSERT_TRUE(sub) << last.lastError;
  EXPECT_TRUE(eventually([&] { return sub->packets > 20; })) << app_->log();
  phone.leave();
}

INSTANTIATE_TEST_SUITE_P(Modes, StunAppTest,
                         ::testing::Values(Stun::Answering, Stun::Silent, Stun::Unresolvable,
                                           Stun::SilentThenAnswering),
                         [](const auto& info) { return std::string(stunName(info.param)); });

}  // namespace
}  // namespace nimbrel::test
