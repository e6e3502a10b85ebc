// The HTTP server core on loopback: the header time limit, keep-alive,
// close() and the hand-over to the WebSocket layer.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "integration/servers/fixture.h"
#include "server/cert.h"
#include "support/http_client.h"
#include "web/server.h"
#include "web/websocket.h"

namespace nimbrel::web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Each reply body is the request method, a space and the path, so the tests can tell which request
// a response answers: "GET /a" for a GET, and 7 bytes for "HEAD /b", which a HEAD response reports
// only as its Content-Length.
Handler echoPath() {
  return [](Exchange& ex) -> asio::awaitable<void> {
    ex.response().body = ex.request().method + " " + ex.request().path;
    co_return;
  };
}

// A blocking client socket, for exchanges the HTTP
// client cannot express (idle gaps, raw frames).
class RawConn {
 public:
  // The socket runs on its own io_context and never on the server's threads, so every call on it
  // blocks the test thread until it completes.
  explicit RawConn(int port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  }
  void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // One response: the header and, unless it answers a HEAD, a body of its
  // Content-Length.
  std::string readResponse(bool headRequest = false) {
    boost::system::error_code ec;
    // read_until can pull bytes past the blank line into buf_. n counts only up to and including
    // the delimiter, so the extra bytes stay in buf_ for the body or for the next pipelined
    // response.
    size_t n = asio::read_until(socket_, buf_, "\r\n\r\n", ec);
    if (ec) return "error: " + ec.message();
    std::string header(static_cast<const char*>(buf_.data().data()), n);
    buf_.consume(n);
    size_t len = 0;
    // A HEAD response names the GET body's length but sends no body, so reading that many bytes
    // would block. Skipping 16 characters passes over "Content-Length: ", and stoul stops at the
    // "\r".
    if (auto p = header.find("Content-Length: "); p != std::string::npos && !headRequest) {
      len = std::stoul(header.substr(p + 16));
    }
    // Only the bytes not already buffered are read: if 3 of 7 body bytes came with the header, 4
    // more are requested.
    if (buf_.size() < len) asio::read(socket_, buf_, asio::transfer_exactly(len - buf_.size()), ec);
    std::string body(static_cast<const char*>(buf_.data().data()), len);
    buf_.consume(len);
    return header + body;
  }
  // True when the server closed the connection (end of stream or reset).
  bool closedByPeer() {
    char c;
    boost::system::error_code ec;
    // This blocks until a byte, an end of stream or an error arrives. Any byte the server sends
    // makes the result false.
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  asio::streambuf buf_;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void serve(Handler handler, std::chrono::milliseconds headerTimeout = 10s,
             const TlsIdentity* tls = nullptr) {
    // Port 0 lets the kernel choose the port, which is then parsed from the text after the last
    // colon of the reported address.
    auto l = Listener::listen(io_.io, "127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    std::string addr = (*l)->address();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    auto s = HttpServer::serve(io_.io, std::move(l).value(), std::move(handler),
                               ServerOptions{headerTimeout, tls});
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(s).value();
  }
  std::string addr() const { return testing::loopback(port_); }

  // server_ is declared after io_, so it is destroyed first, while the io threads are still
  // running.
  testing::IoThreads io_;
  int port_ = 0;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, ListenerReportsItsAddressAndRefusesBadOnes) {
  auto l = Listener::listen(io_.io, "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ((*l)->address().rfind("127.0.0.1:", 0), 0u);
  // These lack a port, have a non-numeric port, have one above 65535, or name a host that cannot
  // be resolved.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:x", "127.0.0.1:70000", "nohost.invalid:80"}) {
    EXPECT_FALSE(Listener::listen(io_.io, bad).ok()) << bad;
  }
}

TEST_F(HttpServerTest, SilentClientsAreCutAtTheHeaderLimit) {
  serve(echoPath(), 300ms);
  // The first case sends nothing; the second stops before the blank line that ends the header.
  // Both must get no reply and be closed well under the client's own 5 s limit.
  for (const char* sent : {"", "GET / HTTP/1.1\r\nHost: x\r\n"}) {
    auto start = std::chrono::steady_clock::now();
    auto r = testing::rawExchange(addr(), sent, 5s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "cut by the server, not the client";
  }
}

TEST_F(HttpServerTest, TheHeaderLimitCoversTheTlsHandshake) {
  auto id = server::newSelfSigned({});
  ASSERT_TRUE(id.ok());
  serve(echoPath(), 300ms, &*id);
  auto start = std::chrono::steady_clock::now();
  // This opens TCP but never starts TLS. The real TLS request after it shows that the server still
  // serves.
  auto r = testing::rawExchange(addr(), "", 5s);  // TCP only, never a handshake
  ASSERT_TRUE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  auto res = testing::httpGet(addr(), "/x", {}, /*tls=*/true);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, "GET /x");
}

TEST_F(HttpServerTest, NoLimitOnceTheHeaderIsIn) {
  serve(
      [](Exchange& ex) -> asio::awaitable<void> {
        // The handler waits 700 ms, more than twice the 300 ms limit, and still answers, because
        // the limit stops once the header has arrived.
        asio::steady_timer t(co_await asio::this_coro::executor, 700ms);
        co_await t.async_wait(asio::use_awaitable);
        ex.response().body = "slow";
      },
      300ms);
  auto res = testing::httpGet(addr(), "/");
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, "slow");
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsAndWaitsIdle) {
  serve(echoPath(), 300ms);
  RawConn c(port_);
  // Two requests go out in one write, so the second is read while the first is answered, and both
  // responses arrive in order.
  c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nHEAD /b HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = c.readResponse();
  EXPECT_NE(first.find("\r\n\r\nGET /a"), std::string::npos) << first;
  std::string second = c.readResponse(/*headRequest=*/true);
  EXPECT_NE(second.find("Content-Length: 7\r\n"), std::string::npos) << second;
  EXPECT_EQ(second.substr(second.size() - 4), "\r\n\r\n") << "HEAD has no body";
  // Idle between requests for longer than the header limit.
  std::this_thread::sleep_for(700ms);
  c.send("GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string third = c.readResponse();
  EXPECT_NE(third.find("Connection: close\r\n"), std::string::npos) << third;
  EXPECT_NE(third.find("GET /c"), std::string::npos) << third;
  // Connection: close makes the server shut the socket after it answers.
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(HttpServerTest, HandlerFailureIsAnInternalError) {
  serve([](Exchange&) -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  });
  auto res = testing::httpGet(addr(), "/");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 500);
}

TEST_F(HttpServerTest, CloseEndsOpenConnectionsAndFreesThePort) {
  serve(echoPath());
  RawConn idle(port_);
  idle.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(idle.readResponse().find("GET /a"), std::string::npos);
  // A second close must do nothing. The idle keep-alive connection is ended, and the port can be
  // bound again.
  server_->close();
  server_->close();
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_TRUE(testing::portFree(port_));
}

// A masked client text frame (payload under 126 bytes).
std::string clientFrame(const std::string& text) {
  std::string f;
  // 0x81 is FIN plus the text opcode. 0x80 sets the mask bit on the length, so "hola" gives 0x84.
  // Lengths of 126 or more would need an extended length field.
  f += static_cast<char>(0x81);
  f += static_cast<char>(0x80 | text.size());
  const char mask[4] = {1, 2, 3, 4};
  f.append(mask, 4);
  for (size_t i = 0; i < text.size(); ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
  return f;
}

TEST_F(HttpServerTest, WebSocketsOutliveClose) {
  serve([](Exchange& ex) -> asio::awaitable<void> {
    auto ws = co_await ex.upgrade(UpgradeOptions{});
    if (!ws) co_return;
    auto msg = co_await (*ws)->read();
    if (msg) (void)co_await (*ws)->writeText("echo " + *msg);
    (*ws)->closeNow();
  });
  RawConn c(port_);
  c.send(
      "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  std::string head = c.readResponse();
  ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  // Closing after the 101 must leave the upgraded socket working; the echo below proves it.
  server_->close();
  c.send(clientFrame("hola"));
  char frame[16] = {};
  boost::system::error_code ec;
  // 11 bytes are the 2-byte unmasked header (0x81 and length 9) plus "echo hola".
  size_t n = asio::read(c.socket(), asio::buffer(frame, 11), ec);
  ASSERT_EQ(n, 11u) << ec.message();
  EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x81);
  EXPECT_EQ(std::string(frame + 2, 9), "echo hola");
}

}  // namespace
}  // namespace nimbrel::web
