// The hub over real WebSockets on loopback: handshakes, message sequences,
// limits, time-outs and the log lines they leave.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <fstream>

#include "sfu/msg.h"
#include "support/hub_server.h"

namespace nimbrel::test {
namespace {

using namespace std::chrono_literals;

// Builds the exact bytes of an error message from the hub. The text is inserted without escaping,
// so it only suits texts without quotes or backslashes.
std::string errorJson(const std::string& text) {
  return R"({"type":"error","error":")" + text + R"("})";
}

// A failed read records a test failure and gives an empty string, so the test can go on and report
// later mismatches too.
std::string readOk(WsClient& c) {
  auto m = c.read();
  EXPECT_TRUE(m) << (m ? "" : m.error().message());
  return m ? *m : "";
}

// Input that doesn't decode records a failure and yields a default-built Msg, so the caller's
// field checks fail too.
sfu::Msg readMsg(WsClient& c) {
  auto m = sfu::decode(readOk(c));
  EXPECT_TRUE(m);
  return m ? *m : sfu::Msg{};
}

// Joins as the panel and takes the three answers; gives the client id.
std::string joinPanel(WsClient& c, const std::string& name = "") {
  // The name is added only when one is given. Without one the hub labels the client "panel" in its
  // log lines, as the log checks in other tests expect. The three replies must come as welcome,
  // slots and then peers.
  std::string join = R"({"type":"join","role":"downstream")";
  if (!name.empty()) join += R"(,"name":")" + name + "\"";
  EXPECT_TRUE(c.sendText(join + "}"));
  auto welcome = readMsg(c);
  EXPECT_EQ(welcome.type, "welcome");
  EXPECT_EQ(readMsg(c).type, "slots");
  EXPECT_EQ(readMsg(c).type, "peers");
  return welcome.id;
}

// The token is everything after "#t=" in the slot URL. For example, ".../join?slot=cam2#t=abc"
// gives "abc".
std::string tokenOf(const sfu::SlotInfo& s) {
  return s.url.substr(s.url.find("#t=") + 3);
}

// Builds a camera join message. An empty slot or token is kept as an empty string, which the token
// test uses.
std::string cameraJoin(const std::string& slot, const std::string& token) {
  return R"({"type":"join","role":"upstream","slot":")" + slot + R"(","token":")" + token + "\"}";
}

// A raw HTTP exchange: sends `request` and reads until the server closes,
// or only the header when `headOnly`.
std::string rawHttp(const std::string& address, const std::string& request, bool headOnly = false) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  size_t colon = address.rfind(':');
  boost::system::error_code ec;
  s.connect({asio::ip::make_address(address.substr(0, colon)),
             static_cast<uint16_t>(std::stoi(address.substr(colon + 1)))},
            ec);
  // A failed connection gives an empty string, which then fails the caller's prefix checks.
  if (ec) return "";
  asio::write(s, asio::buffer(request), ec);
  std::string out;
  if (headOnly) {
    asio::read_until(s, asio::dynamic_buffer(out), "\r\n\r\n", ec);
  } else {
    // Without headOnly the read lasts until the server closes. The end-of-file error is absorbed
    // into ec and only the bytes are returned.
    asio::read(s, asio::dynamic_buffer(out), ec);
  }
  return out;
}

TEST(Hub, FreshJoinThenTwoSlotsExactBytes) {
  HubServer srv;
  auto c = srv.dial();
  ASSERT_TRUE(c->sendText(R"({"type":"join","role":"downstream"})"));
  auto welcome = readOk(*c);
  auto id = sfu::decode(welcome)->id;
  // The client id must be eight lower-case hexadecimal characters.
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(welcome, R"({"type":"welcome","id":")" + id + "\"}");
  EXPECT_EQ(readOk(*c), R"({"type":"slots"})");
  EXPECT_EQ(readOk(*c), R"({"type":"peers"})");
  ASSERT_TRUE(c->sendText(R"({"type":"set-slots","count":2})"));
  // Two slots get default labels and ids. With no public address set, each url and qr is empty and
  // each connected flag is false.
  EXPECT_EQ(readOk(*c), R"({"type":"slots","slots":[)"
                        R"({"id":"cam1","label":"Cámara 1","url":"","qr":"","connected":false},)"
                        R"({"id":"cam2","label":"Cámara 2","url":"","qr":"","connected":false}]})");
  EXPECT_TRUE(srv.waitLog("[panel (" + id + ")] conectado como panel"));
}

TEST(Hub, HandshakeRefusals) {
  HubServer srv;
  std::string port = srv.address.substr(srv.address.rfind(':') + 1);
  // The port one above the server's gives an origin that differs from the accepted one only in its
  // port.
  std::string otherPort = std::to_string(std::stoi(port) + 1);
  struct Case {
    std::string origin;
    int status;
  } cases[] = {
      {"http://127.0.0.1:" + port, 101},
      {"http://127.0.0.1:" + otherPort, 403},
      {"http://localhost:" + port, 403},
      {"https://evil.example", 403},
      {"null", 403},
  };
  // Only an origin naming the server's own loopback address and port is accepted. Another port,
  // the name "localhost", a foreign host and "null" are each refused with 403 and the body
  // "Forbidden\n".
  for (const auto& c : cases) {
    WsDial d{srv.address};
    d.headers = {{"Origin", c.origin}};
    WsRefusal refusal;
    auto conn = WsClient::dial(d, &refusal);
    if (c.status == 101) {
      EXPECT_TRUE(conn) << c.origin;
      continue;
    }
    ASSERT_FALSE(conn) << c.origin;
    EXPECT_EQ(refusal.status, c.status) << c.origin;
    EXPECT_EQ(refusal.body, "Forbidden\n");
  }
  EXPECT_TRUE(srv.waitLog("no se pudo abrir el websocket: el origen \"null\" no está permitido"));
  // Each of the four refused origins must leave exactly one failure line in the log.
  EXPECT_EQ(srv.waitCount("no se pudo abrir el websocket: *", 4), 4);

  // Requests that are no WebSocket handshake at all.
  std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  std::string host = "Host: " + srv.address + "\r\n";
  // The four requests are a plain GET, a handshake with version 8 instead of 13, one with an
  // unusable key, and a POST. Each must get a 400 answer whose body is "Bad Request\n".
  const std::string bad[] = {
      "GET /ws HTTP/1.1\r\n" + host + "\r\n",
      "GET /ws HTTP/1.1\r\n" + host +
          "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n"
          "Sec-WebSocket-Key: " +
          key + "\r\n\r\n",
      "GET /ws HTTP/1.1\r\n" + host +
          "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
          "Sec-WebSocket-Key: short\r\n\r\n",
      "POST /ws HTTP/1.1\r\n" + host +
          "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
          "Sec-WebSocket-Key: " +
          key + "\r\nContent-Length: 0\r\n\r\n",
  };
  for (const auto& req : bad) {
    std::string res = rawHttp(srv.address, req);
    // rfind with a start position of 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(res.rfind("HTTP/1.1 400 ", 0), 0u) << req << "\n---\n" << res;
    EXPECT_NE(res.find("\r\n\r\nBad Request\n"), std::string::npos) << res;
  }
  // A valid handshake with an upper-case token list is accepted.
  std::string res = rawHttp(srv.address,
                            "GET /ws HTTP/1.1\r\n" + host +
                                "Connection: keep-alive, UPGRADE\r\n"
                                "Upgrade: WebSocket\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: " +
                                key + "\r\n\r\n",
                            /*headOnly=*/true);
  // Header tokens are matched case-insensitively and can sit inside a list. The 101 answer must
  // carry the accept value computed from the key. headOnly is needed because the connection stays
  // open after the 101.
  EXPECT_EQ(res.rfind("HTTP/1.1 101 ", 0), 0u) << res;
  EXPECT_NE(res.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << res;
}

TEST(Hub, OnlyLocalRequestsMayJoinAsPanel) {
  sfu::HubOptions opts;
  // The close delay is shortened to 200 ms so the timing check below runs quickly.
  opts.closeDelay = 200ms;
  HubServer srv(opts);
  std::string port = srv.address.substr(srv.address.rfind(':') + 1);
  struct Case {
    const char* what;
    std::string host;
    std::vector<std::pair<std::string, std::string>> headers;
    bool local;
  } cases[] = {
      {"plain", "", {}, true},
      {"localhost", "localhost:" + port, {}, true},
      {"tunnel ray", "", {{"Cf-Ray", "8a1b2c3d4e5f-MAD"}}, false},
      {"tunnel client address", "", {{"Cf-Connecting-Ip", "203.0.113.7"}}, false},
      {"rebinding name",
       "evil.example:" + port,
       {{"Origin", "http://evil.example:" + port}},
       false},
  };
  // A client counts as local only without tunnel headers and with a loopback Host, or localhost on
  // the server port. A tunnel header, or a foreign Host and Origin, gets one error message. The
  // connection then ends after the close delay, with no close frame, which the client reports as a
  // "network" end.
  for (const auto& c : cases) {
    WsDial d{srv.address};
    d.host = c.host;
    d.headers = c.headers;
    auto conn = srv.dial(d);
    ASSERT_TRUE(conn) << c.what;
    ASSERT_TRUE(conn->sendText(R"({"type":"join","role":"downstream","name":"obs"})"));
    if (c.local) {
      EXPECT_EQ(readMsg(*conn).type, "welcome") << c.what;
      continue;
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(readOk(*conn), errorJson("el panel solo puede conectarse desde esta computadora"))
        << c.what;
    // Nothing else arrives: the connection just ends, a little later.
    auto end = conn->readUntilClosed();
    EXPECT_TRUE(end.is("network")) << c.what << ": " << end.message();
    // 150 ms is less than the 200 ms close delay, which leaves room for scheduling.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms) << c.what;
  }
  // Only the three non-local cases log the refusal.
  EXPECT_EQ(srv.countLog("[*] error: el panel solo puede conectarse desde esta computadora"), 3);
}

TEST(Hub, OversizedMessageIsCutWith1009) {
  HubServer srv;
  auto c = srv.dial();
  // Exactly the limit is fine: a "bye" padded with spaces.
  std::string bye = R"({"type":"bye"})";
  // The read limit is 8192 bytes. A padded bye of exactly 8192 bytes is accepted and needs no
  // reply, so the next read times out.
  ASSERT_TRUE(c->sendText(bye + std::string(8192 - bye.size(), ' ')));
  EXPECT_TRUE(c->read(200ms).error().is("timeout"));
  // 9000 bytes is over the limit, so the server closes with code 1009 and logs the cut.
  ASSERT_TRUE(c->sendText(std::string(9000, 'x')));
  auto end = c->readUntilClosed();
  EXPECT_TRUE(end.is("close")) << end.message();
  EXPECT_EQ(c->closeCode(), 1009);
  EXPECT_TRUE(srv.waitLog("[*] se cortó la conexión: mensaje de más de 8192 bytes"));
  EXPECT_TRUE(srv.waitLog("[*] desconectado"));
}

TEST(Hub, HowTheConnectionEndsDecidesTheLogLines) {
  HubServer srv;
  struct Case {
    int code;  // 0: drop the TCP connection
    bool cut;
  } cases[] = {{1000, false}, {1001, false}, {4000, true}, {0, true}};
  for (const auto& c : cases) {
    auto conn = srv.dial();
    std::string id = joinPanel(*conn, "caso" + std::to_string(c.code));
    std::string label = "[caso" + std::to_string(c.code) + " (" + id + ")]";
    if (c.code) {
      ASSERT_TRUE(conn->close(c.code));
    } else {
      conn->drop();
    }
    EXPECT_TRUE(srv.waitLog(label + " desconectado")) << c.code;
    EXPECT_EQ(srv.countLog(label + " se cortó la conexión: *"), c.cut ? 1 : 0) << c.code;
  }
  EXPECT_EQ(srv.countLog("*se cortó la conexión: el otro lado cerró la conexión (código 4000)"), 1);
}

TEST(Hub, PingsKeepAReadingClientAndCutASilentOne) {
  // Pings go out every 100 ms and a pong must arrive within 500 ms. In 1.2 s the silent client
  // misses pongs long enough to be cut.
  sfu::HubOptions opts;
  opts.pingPeriod = 100ms;
  opts.pongWait = 500ms;
  HubServer srv(opts);
  auto reader = srv.dial();
  std::string readerId = joinPanel(*reader);
  auto silent = srv.dial();
  std::string silentId = joinPanel(*silent, "mudo");

  // The silent one keeps sending but never reads, so it never answers a ping.
  auto until = std::chrono::steady_clock::now() + 1200ms;
  while (std::chrono::steady_clock::now() < until) {
    // No data messages arrive, so each 50 ms read times out. Pings that reach the reader in the
    // meantime are counted by pingsSeen().
    EXPECT_TRUE(reader->read(50ms).error().is("timeout"));
    (void)silent->sendText(R"({"type":"bye"})");
  }
  EXPECT_GE(reader->pingsSeen(), 5);
  EXPECT_TRUE(
      srv.waitLog("[mudo (" + silentId + ")] se cortó la conexión: se agotó el tiempo de espera"));
  EXPECT_EQ(srv.countLog("[panel (" + readerId + ")] se cortó*"), 0);
}

TEST(Hub, CameraJoinAndTokenChecks) {
  HubServer srv;
  // Slot URLs, and so tokens, exist only once a public address is set.
  srv.hub.setTunnelURL("https://abc.trycloudflare.com");
  auto panel = srv.dial();
  joinPanel(*panel);
  ASSERT_TRUE(panel->sendText(R"({"type":"set-slots","count":2})"));
  auto slots = readMsg(*panel).slots;
  ASSERT_EQ(slots.size(), 2u);
  std::string good = tokenOf(slots[1]);
  std::string wrongDigit = good;
  // Replacing the character at index 5 with 'a', or with 'b' when it already is 'a', always gives
  // a token that differs in exactly one place.
  wrongDigit[5] = wrongDigit[5] == 'a' ? 'b' : 'a';

  // The Cf-Ray header makes this client non-local, as a phone coming through the tunnel would be.
  auto phone = srv.dial({srv.address, "/ws", "", {{"Cf-Ray", "x"}}});
  const std::string badLink = "este enlace ya no es válido; escanea el QR que muestra el panel";
  // The refusals are a token with one character changed, a token missing its first character, an
  // empty token, a slot that doesn't exist and no slot at all. Each gets the same error, and the
  // connection stays open.
  for (const auto& [slot, token] :
       std::vector<std::pair<std::string, std::string>>{{"cam2", wrongDigit},
                                                        {"cam2", good.substr(1)},
                                                        {"cam2", ""},
                                                        {"cam3", good},
                                                        {"", good}}) {
    ASSERT_TRUE(phone->sendText(cameraJoin(slot, token)));
    EXPECT_EQ(readOk(*phone), errorJson(badLink)) << slot << " " << token;
  }
  // Still open after the refusals: the right token is accepted.
  ASSERT_TRUE(phone->sendText(cameraJoin("cam2", good)));
  auto welcome = readMsg(*phone);
  EXPECT_EQ(welcome.type, "welcome");
  EXPECT_EQ(welcome.name, "Cámara 2");
  // Once the camera joins, the panel receives a slot list in which cam2 is connected and keeps the
  // same URL.
  auto update = readMsg(*panel);
  EXPECT_TRUE(update.slots.at(1).connected);
  EXPECT_EQ(update.slots.at(1).url, slots[1].url);
  EXPECT_TRUE(srv.waitLog("[Cámara 2 (" + welcome.id + ")] conectado como cámara"));

  // A second phone with the same link waits until the first one leaves.
  auto second = srv.dial();
  ASSERT_TRUE(second->sendText(cameraJoin("cam2", good)));
  EXPECT_EQ(readOk(*second), errorJson("esa cámara ya está conectada desde otro celular"));
  // When the first phone leaves, the panel first gets peer-left and then a slot list with cam2
  // disconnected. Only after that can the second phone join.
  ASSERT_TRUE(phone->close(1001));
  EXPECT_EQ(readMsg(*panel).type, "peer-left");
  EXPECT_FALSE(readMsg(*panel).slots.at(1).connected);
  ASSERT_TRUE(second->sendText(cameraJoin("cam2", good)));
  EXPECT_EQ(readMsg(*second).type, "welcome");
}

TEST(Hub, RemovingASlotCutsItsPhoneHalfASecondLater) {
  // Uses the default close delay of 500 ms.
  HubServer srv;  // the real 500 ms
  srv.hub.setTunnelURL("https://abc.trycloudflare.com");
  auto panel = srv.dial();
  joinPanel(*panel);
  ASSERT_TRUE(panel->sendText(R"({"type":"set-slots","count":2})"));
  auto slots = readMsg(*panel).slots;
  auto phone = srv.dial();
  ASSERT_TRUE(phone->sendText(cameraJoin("cam2", tokenOf(slots[1]))));
  std::string id = readMsg(*phone).id;
  // Skips the panel's slot update about the camera joining.
  readMsg(*panel);

  ASSERT_TRUE(panel->sendText(R"({"type":"set-slots","count":1})"));
  auto start = std::chrono::steady_clock::now();
  // The phone first gets the error, and the panel gets a one-slot list.
  EXPECT_EQ(readOk(*phone), errorJson("el panel quitó esta cámara"));
  EXPECT_EQ(readMsg(*panel).slots.size(), 1u);
  auto end = phone->readUntilClosed();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(end.is("network")) << end.message();
  // The connection ends without a close frame at least 400 ms later, which allows slack under the
  // 500 ms delay. After that the panel hears peer-left with the phone's id.
  EXPECT_GE(took, 400ms);
  auto left = readMsg(*panel);
  EXPECT_EQ(left.type, "peer-left");
  EXPECT_EQ(left.id, id);
}

TEST(Hub, NewPublicAddressResendsLinksToDownstreamClientsOnly) {
  HubServer srv;
  auto panel = srv.dial();
  joinPanel(*panel);
  auto viewer = srv.dial();
  joinPanel(*viewer, "obs");
  ASSERT_TRUE(panel->sendText(R"({"type":"set-slots","count":3})"));
  for (auto* c : {panel.get(), viewer.get()}) {
    // With no public address every url and qr is empty. Joining them tests both fields at once.
    for (const auto& s : readMsg(*c).slots) EXPECT_EQ(s.url + s.qr, "");
  }

  srv.hub.setTunnelURL("https://abc-def.trycloudflare.com");
  EXPECT_EQ(srv.hub.tunnelURL(), "https://abc-def.trycloudflare.com");
  std::vector<sfu::SlotInfo> slots;
  for (auto* c : {panel.get(), viewer.get()}) {
    slots = readMsg(*c).slots;
    ASSERT_EQ(slots.size(), 3u);
    for (const auto& s : slots) {
      // Each URL must start with the public address, then "/join?slot=", the slot id and "#t=".
      // Each QR must be a base64 PNG data URL.
      EXPECT_EQ(s.url.rfind("https://abc-def.trycloudflare.com/join?slot=" + s.id + "#t=", 0), 0u);
      EXPECT_EQ(s.qr.rfind("data:image/png;base64,", 0), 0u);
    }
  }
  auto phone = srv.dial();
  ASSERT_TRUE(phone->sendText(cameraJoin("cam1", tokenOf(slots[0]))));
  EXPECT_EQ(readMsg(*phone).type, "welcome");
  // Skips the slot updates caused by the camera joining.
  readMsg(*panel);
  readMsg(*viewer);

  // The same address again is sent again, and never to the camera.
  srv.hub.setTunnelURL("https://abc-def.trycloudflare.com");
  // Setting the same address again still sends new slot lists.
  EXPECT_EQ(readMsg(*panel).type, "slots");
  EXPECT_EQ(readMsg(*viewer).type, "slots");
  srv.hub.setTunnelURL("");
  EXPECT_EQ(readMsg(*panel).slots.at(0).url, "");
  // Clearing the address sends empty URLs. The camera never gets slot lists, so its read times
  // out.
  EXPECT_TRUE(phone->read(200ms).error().is("timeout"));
}

TEST(Hub, SlowReaderLosesBroadcastsButKeepsItsConnection) {
  HubServer srv;
  srv.hub.setTunnelURL("https://abc-def.trycloudflare.com");
  WsDial d{srv.address};
  // A 4096-byte receive buffer makes the socket fill quickly.
  d.receiveBuffer = 4096;
  auto slow = srv.dial(d);
  std::string id = joinPanel(*slow);
  ASSERT_TRUE(slow->sendText(R"({"type":"set-slots","count":12})"));
  // Each slot list is tens of kilobytes: the socket fills, then the queue.
  for (int i = 0; i < 400 && srv.countLog("*buffer lleno*") == 0; ++i) {
    srv.hub.setTunnelURL("https://abc-def.trycloudflare.com");
  }
  // A full buffer drops the message for that client but keeps its connection.
  EXPECT_TRUE(srv.waitLog("[panel (" + id + ")] buffer lleno, se descarta el mensaje"));
  // Reading again drains what was queued; the connection is still there.
  for (;;) {
    // Drains what was queued until the connection stays silent for a second.
    auto m = slow->read(1000ms);
    if (!m) {
      EXPECT_TRUE(m.error().is("timeout")) << m.error().message();
      break;
    }
  }
  // A subscribe to an unknown id still gets its error reply, which shows the connection still
  // works both ways.
  ASSERT_TRUE(slow->sendText(R"({"type":"subscribe","id":"nadie"})"));
  EXPECT_EQ(readOk(*slow), errorJson("esa cámara no existe o todavía no tiene video"));
}

// A client frame with the given first byte, masked (or not), of `payload`.
std::string frame(uint8_t first, const std::string& payload, bool masked = true) {
  // The first byte is used as given, holding the final-frame flag, the reserved bits and the
  // opcode. A payload under 126 bytes gets a 7-bit length. A longer one gets the marker 126 and a
  // 16-bit length, so payloads must stay under 65536 bytes. Each payload byte is XORed with the
  // fixed mask at i % 4. For example, "x" with 0x81 gives 81 81 07 01 02 03 followed by 'x'^7.
  std::string f(1, char(first));
  const char mask[4] = {7, 1, 2, 3};
  if (payload.size() < 126) {
    f += char((masked ? 0x80 : 0) | payload.size());
  } else {
    f += char((masked ? 0x80 : 0) | 126);
    f += char(payload.size() >> 8);
    f += char(payload.size() & 0xff);
  }
  if (masked) f.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) f += char(payload[i] ^ (masked ? mask[i % 4] : 0));
  return f;
}

TEST(Hub, MalformedFramesEndOnlyTheirConnection) {
  namespace asio = boost::asio;
  HubServer srv;
  auto panel = srv.dial();
  joinPanel(*panel);
  // The second byte sets the mask bit and selects an 8-byte length. That length is far over the
  // read limit, and the four bytes appended after it are the mask key.
  std::string hugeLength = "\x81\xff\x7f\xff\xff\xff\xff\xff\xff\xff";
  hugeLength += "\x01\x02\x03\x04";
  const struct {
    const char* what;
    // The cases are an unmasked frame, a reserved opcode, a set reserved bit, invalid UTF-8 in
    // text, a continuation with nothing to continue, a ping without the final flag, a ping over
    // 125 bytes, the huge length and a close code the protocol doesn't allow.
    std::string bytes;
  } cases[] = {
      {"unmasked", frame(0x81, R"({"type":"bye"})", false)},
      {"reserved opcode", frame(0x83, "x")},
      {"reserved bit", frame(0xC1, "x")},
      {"invalid UTF-8", frame(0x81, "{\"type\":\"b\xff\xfe\"}")},
      {"continuation first", frame(0x80, "x")},
      {"fragmented ping", frame(0x09, "x")},
      {"long ping", frame(0x89, std::string(200, 'p'))},
      {"length of 2^63", hugeLength},
      {"close with a bad code", frame(0x88, std::string("\x03\xe7", 2))},
  };
  std::string port = srv.address.substr(srv.address.rfind(':') + 1);
  for (const auto& c : cases) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(port))});
    std::string hello =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + port +
        "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    asio::write(s, asio::buffer(hello));
    std::string in;
    boost::system::error_code ec;
    asio::read_until(s, asio::dynamic_buffer(in), "\r\n\r\n", ec);
    // The handshake must succeed before the bad frame is sent, so that the failure comes from the
    // frame itself.
    ASSERT_EQ(in.rfind("HTTP/1.1 101", 0), 0u) << c.what << ": " << in;
    asio::write(s, asio::buffer(c.bytes), ec);
    // The server ends the connection (a close frame at most, then the end).
    in.clear();
    asio::read(s, asio::dynamic_buffer(in), ec);
    // The server may end the connection with a clean close or a reset. Any bytes it sent first
    // must begin with 0x88, the first byte of a close frame.
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset)
        << c.what << ": " << ec.message();
    if (!in.empty()) {
      EXPECT_EQ(uint8_t(in[0]), 0x88) << c.what;
    }
  }
  // Everyone else is still served.
  ASSERT_TRUE(panel->sendText(R"({"type":"set-slots","count":1})"));
  EXPECT_EQ(readMsg(*panel).slots.size(), 1u);
  EXPECT_TRUE(srv.dial());
}

TEST(Hub, ServesOverTls) {
  // Uses the openssl command line to make a self-signed P-256 certificate for localhost in a
  // temporary directory. It reads both PEM texts into a TlsIdentity and then removes the
  // directory.
  char dir[] = "/tmp/nimbrel-hub-tls-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string d = dir;
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-subj /CN=localhost -days 1 -keyout " +
      d + "/key.pem -out " + d + "/cert.pem >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto slurp = [](const std::string& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  web::TlsIdentity id{slurp(d + "/cert.pem"), slurp(d + "/key.pem")};
  if (std::system(("rm -rf " + d).c_str()) != 0) ADD_FAILURE();

  HubServer srv({}, &id);
  WsDial dial{srv.address};
  dial.tls = true;
  auto c = srv.dial(dial);
  ASSERT_TRUE(c);
  joinPanel(*c);
  ASSERT_TRUE(c->sendText(R"({"type":"set-slots","count":1})"));
  EXPECT_EQ(readMsg(*c).slots.size(), 1u);
  // The 8192-byte read limit and the 1009 close work over TLS as well.
  ASSERT_TRUE(c->sendText(std::string(9000, 'x')));
  EXPECT_TRUE(c->readUntilClosed().is("close"));
  EXPECT_EQ(c->closeCode(), 1009);
}

}  // namespace
}  // namespace nimbrel::test
