#include <gtest/gtest.h>

#include "unit/sfu/hub_fixture.h"

namespace nimbrel::test {
namespace {

using sfu::Msg;

class ClientTest : public HubFixture {};

TEST_F(ClientTest, QueueHoldsSixteenThenRepliesFailAndBroadcastsDrop) {
  LogCapture log;
  auto c = connect(true, /*start=*/false);
  for (int i = 0; i < 16; ++i) {
    Msg m;
    m.type = "n" + std::to_string(i);
    ASSERT_TRUE(c->client->send(m)) << i;
  }
  auto full = c->client->send(Msg{});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "el cliente no procesa los mensajes a tiempo");
  c->client->trySend(std::make_shared<const std::string>("x"));
  EXPECT_TRUE(log.has("[c100000] buffer lleno, se descarta el mensaje"));

  // The writer sends them in order, once it runs.
  boost::asio::co_spawn(c->ws->executor(), c->client->writePump(), boost::asio::detached);
  drain();
  auto written = c->next();
  ASSERT_EQ(written.size(), 16u);
  EXPECT_EQ(written.front(), R"({"type":"n0"})");
  EXPECT_EQ(written.back(), R"({"type":"n15"})");

  // After close, sends are dropped without an error and without a log line.
  c->client->close();
  drain();
  log.clear();
  EXPECT_TRUE(c->client->send(Msg{}));
  c->client->trySend(std::make_shared<const std::string>("x"));
  drain();
  EXPECT_TRUE(c->next().empty());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(c->ws->closed());
}

TEST_F(ClientTest, BlockedWriterLeavesSixteenWaitingPlusOneInFlight) {
  auto c = connect();
  c->ws->block(true);
  int accepted = 0;
  while (c->client->send(Msg{})) {
    ++accepted;
    drain();
  }
  EXPECT_EQ(accepted, 17);  // one taken by the writer, sixteen waiting
  c->ws->block(false);
  drain();
  EXPECT_EQ(c->next().size(), 17u);
}

TEST_F(ClientTest, FullQueueMakesTheReplyFailAndItsErrorIsDropped) {
  LogCapture log;
  auto c = connect(true, /*start=*/false);
  boost::asio::co_spawn(c->ws->executor(), c->client->readPump(), boost::asio::detached);
  for (int i = 0; i < 16; ++i) c->client->trySend(std::make_shared<const std::string>("x"));
  say(*c, R"({"type":"join","role":"downstream"})");
  EXPECT_TRUE(log.has("[panel (c100000)] error: el cliente no procesa los mensajes a tiempo"));
  // The client stays joined: it is in the room and gets broadcasts later.
  boost::asio::co_spawn(c->ws->executor(), c->client->writePump(), boost::asio::detached);
  drain();
  EXPECT_EQ(c->next().size(), 16u);
  room.broadcastSlots();
  drain();
  EXPECT_EQ(c->next(), std::vector<std::string>{R"({"type":"slots"})"});
}

TEST_F(ClientTest, DispatchErrors) {
  struct Step {
    const char* send;
    std::vector<std::string> replies;
  };
  auto err = [](const char* t) { return std::vector<std::string>{errorJson(t)}; };
  // An accepted count is answered with the new slot list (no public
  // address here, so no links or codes).
  auto slots = [](int n) {
    std::string list;
    for (int k = 1; k <= n; ++k) {
      list += std::string(k > 1 ? "," : "") + R"({"id":"cam)" + std::to_string(k) +
              R"(","label":"Cámara )" + std::to_string(k) +
              R"(","url":"","qr":"","connected":false})";
    }
    return std::vector<std::string>{R"({"type":"slots","slots":[)" + list + "]}"};
  };
  base.clear();
  const Step steps[] = {
      {"not json", err("mensaje inválido")},
      {R"({"type":"bye"})", {}},
      {R"({"type":"answer","id":"x","sdp":"v=0"})", err("primero entra con join")},
      {R"({"type":"subscribe","id":"x"})", err("primero entra con join")},
      {R"({"type":"set-slots","count":2})", err("primero entra con join")},
      {R"({"type":""})", err("primero entra con join")},
      {R"({"type":"JOIN"})", err("primero entra con join")},
      {R"({"type":"join","role":"upstream","slot":"cam1","token":""})",
       err("este enlace ya no es válido; escanea el QR que muestra el panel")},
      {R"({"type":"join","role":"downstream","name":"obs"})",
       {R"({"type":"welcome","id":"c100000"})", R"({"type":"slots"})", R"({"type":"peers"})"}},
      {R"({"type":"bye"})", {}},
      {R"({"type":""})", err("tipo de mensaje desconocido")},
      {R"({"type":"Subscribe"})", err("tipo de mensaje desconocido")},
      {R"({"type":"join"})", err("ya estás conectado")},
      {R"({"type":"set-slots","count":"3"})", err("mensaje inválido")},
      {R"({"type":"set-slots"})", err("el número de cámaras debe estar entre 1 y 12")},
      {R"({"type":"set-slots","count":0})", err("el número de cámaras debe estar entre 1 y 12")},
      {R"({"type":"set-slots","count":13})", err("el número de cámaras debe estar entre 1 y 12")},
      {R"({"type":"set-slots","count":1})", slots(1)},
      {R"({"type":"set-slots","count":12})", slots(12)},
      {R"({"type":"set-slots","count":-9223372036854775808})",
       err("el número de cámaras debe estar entre 1 y 12")},
      {R"({"type":"set-slots","count":4294967297})",  // 2^32 + 1
       err("el número de cámaras debe estar entre 1 y 12")},
      {R"({"type":"answer","sdp":"v=0"})", err("esa cámara no existe o todavía no tiene video")},
      {R"({"type":"subscribe","id":"nadie"})",
       err("esa cámara no existe o todavía no tiene video")},
      {R"({"type":"subscribe"})", err("esa cámara no existe o todavía no tiene video")},
  };
  LogCapture log;
  auto c = connect();
  for (const auto& s : steps) EXPECT_EQ(say(*c, s.send), s.replies) << s.send;
  EXPECT_EQ(room.slotCount(), 12u);
  EXPECT_TRUE(log.has("[obs (c100000)] conectado como panel"));
  EXPECT_TRUE(log.has("[obs (c100000)] error: tipo de mensaje desconocido"));
  EXPECT_TRUE(log.has("[obs (c100000)] error: ya estás conectado"));
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("mensaje inválido"), std::string::npos) << l;
}

TEST_F(ClientTest, NonLocalDownstreamJoinIsRefusedOnceAndCut) {
  LogCapture log;
  auto c = connect(/*local=*/false);
  EXPECT_EQ(
      say(*c, R"({"type":"join","role":"downstream"})"),
      std::vector<std::string>{errorJson("el panel solo puede conectarse desde esta computadora")});
  EXPECT_FALSE(c->ws->closed());
  runFor(std::chrono::milliseconds(60));
  EXPECT_TRUE(c->ws->closed());
  EXPECT_TRUE(c->next().empty());
  EXPECT_TRUE(log.has("[c100000] error: el panel solo puede conectarse desde esta computadora"));
  EXPECT_TRUE(log.has("[c100000] desconectado"));
}

TEST_F(ClientTest, SetSlotsIsRefusedToCameras) {
  // A non-local connection cannot join as panel, so only cameras can try.
  auto p = panel();
  say(*p, R"({"type":"set-slots","count":2})");
  auto remote = connect(/*local=*/false);
  auto local = connect(/*local=*/true);
  say(*remote, R"({"type":"join","role":"upstream","slot":"cam1","token":")" + token(1) + "\"}");
  say(*local, R"({"type":"join","role":"upstream","slot":"cam2","token":")" + token(2) + "\"}");
  for (auto* c : {remote.get(), local.get()}) {
    EXPECT_EQ(
        say(*c, R"({"type":"set-slots","count":3})"),
        std::vector<std::string>{errorJson("solo el panel puede cambiar el número de cámaras")});
  }
  EXPECT_EQ(room.slotCount(), 2u);
}

TEST_F(ClientTest, CameraJoinClaimsSlotAndWelcomesWithItsLabel) {
  LogCapture log;
  auto p = panel();
  say(*p, R"({"type":"set-slots","count":2})");
  p->next();
  auto cam = connect(false);
  auto got =
      say(*cam, R"({"type":"join","role":"upstream","slot":"cam2","token":")" + token(2) + "\"}");
  EXPECT_EQ(got,
            std::vector<std::string>{R"({"type":"welcome","name":"Cámara 2","id":"c200000"})"});
  auto slots = p->next();
  ASSERT_EQ(slots.size(), 1u);
  auto m = sfu::decode(slots[0]);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->slots[0].connected);
  EXPECT_TRUE(m->slots[1].connected);
  EXPECT_EQ(cam->client->role(), "upstream");
  EXPECT_TRUE(log.has("[Cámara 2 (c200000)] conectado como cámara"));

  // A camera never gets the slot list; a second join for another slot is
  // refused.
  say(*p, R"({"type":"set-slots","count":2})");
  EXPECT_TRUE(cam->next().empty());
  EXPECT_EQ(
      say(*cam, R"({"type":"join","role":"upstream","slot":"cam1","token":")" + token(1) + "\"}"),
      std::vector<std::string>{errorJson("ya estás conectado")});
  EXPECT_EQ(say(*cam, R"({"type":"subscribe","id":"c200000"})"),
            std::vector<std::string>{errorJson("ya estás conectado como cámara")});
  // Joined without media: no video yet.
  EXPECT_EQ(say(*p, R"({"type":"subscribe","id":"c200000"})"),
            std::vector<std::string>{errorJson("la cámara todavía no tiene video")});
}

TEST_F(ClientTest, DepartingCameraFreesSlotAndTellsTheOthers) {
  LogCapture log;
  auto p = panel();
  say(*p, R"({"type":"set-slots","count":1})");
  auto cam = connect(false);
  auto other = connect(false);
  say(*cam, R"({"type":"join","role":"upstream","slot":"cam1","token":")" + token(1) + "\"}");
  EXPECT_EQ(
      say(*other, R"({"type":"join","role":"upstream","slot":"cam1","token":")" + token(1) + "\"}"),
      std::vector<std::string>{errorJson("esa cámara ya está conectada desde otro celular")});
  p->next();

  cam->ws->closeNow();
  drain();
  auto got = p->next();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"({"type":"peer-left","id":"c200000"})");
  EXPECT_NE(got[1].find(R"("connected":false)"), std::string::npos);
  EXPECT_TRUE(log.has("[Cámara 1 (c200000)] se cortó la conexión: la conexión se cerró"));
  EXPECT_TRUE(log.has("[Cámara 1 (c200000)] desconectado"));

  // Now the second phone may take the slot.
  auto ok =
      say(*other, R"({"type":"join","role":"upstream","slot":"cam1","token":")" + token(1) + "\"}");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_NE(ok[0].find("welcome"), std::string::npos);
}

TEST_F(ClientTest, DownstreamLeavingSendsNoPeerLeft) {
  auto p = panel();
  auto q = panel();
  q->ws->closeNow();
  drain();
  EXPECT_TRUE(p->next().empty());
}

TEST_F(ClientTest, ConnectionWithoutJoinLogsItsBareId) {
  LogCapture log;
  auto c = connect();
  c->ws->closeNow();
  drain();
  EXPECT_TRUE(log.has("[c100000] desconectado"));
}

TEST_F(ClientTest, ReadLimitIs8192) {
  auto c = connect();
  EXPECT_EQ(c->ws->readLimit, 8192u);
}

}  // namespace
}  // namespace nimbrel::test
