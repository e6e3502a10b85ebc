/*
 * Gives tests a blocking WebSocket client on top of Beast's asynchronous API. StreamImpl
 * implements Impl once for plain TCP and once for TLS. dial connects synchronously and then runs
 * the handshake. Every operation starts an asynchronous call and pumps the io_context on the
 * calling thread through runUntil until a completion flag is set or a deadline passes. The read
 * buffer and the pending-read state live in Impl, so a read that timed out can be resumed by the
 * next call.
 */
#include "support/ws_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <optional>

namespace nimbrel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

struct WsClient::Impl {
  virtual ~Impl() = default;
  virtual Result<> write(std::string_view bytes, bool text) = 0;
  virtual void startRead() = 0;
  virtual void startClose(int code, std::optional<error_code>& done) = 0;
  virtual void drop() = 0;
  virtual int reasonCode() = 0;

  asio::io_context io;
  beast::flat_buffer buf;
  bool reading = false;
  std::optional<error_code> readDone;
  int closeCode = 0;
  int pings = 0;

  // Runs the io_context until `done` or the time is up.
  template <class Pred>
  bool runUntil(Pred done, Duration timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      auto now = std::chrono::steady_clock::now();
      if (now >= end) return false;
      // restart is needed because run_one_for returns at once after the io_context has run out of
      // work. Each pass handles at most one handler, then rechecks done and the deadline.
      io.restart();
      io.run_one_for(end - now);
    }
    return true;
  }

  Error failure(const error_code& ec) {
    // A close frame from the peer surfaces as error::closed. Its code is kept for closeCode() and
    // named in the message, e.g. "close 1000".
    if (ec == websocket::error::closed) {
      closeCode = reasonCode();
      return Error("close " + std::to_string(closeCode), "close");
    }
    return Error(ec.message(), "network");
  }
};

namespace {

template <class Stream>
struct StreamImpl : WsClient::Impl {
  template <class... Args>
  explicit StreamImpl(Args&&... args) : ws(io, std::forward<Args>(args)...) {}

  Result<> write(std::string_view bytes, bool text) override {
    std::optional<error_code> done;
    ws.text(text);
    ws.async_write(asio::buffer(bytes.data(), bytes.size()),
                   [&](error_code ec, size_t) { done = ec; });
    if (!runUntil([&] { return done.has_value(); }, WsClient::Duration(5000))) {
      return Error("write timed out", "timeout");
    }
    if (*done) return failure(*done);
    return ok();
  }
  void startRead() override {
    // The handler writes the member readDone, so a read left pending by a timed-out read() can
    // finish during a later call.
    ws.async_read(buf, [this](error_code ec, size_t) { readDone = ec; });
  }
  void startClose(int code, std::optional<error_code>& done) override {
    ws.async_close(websocket::close_reason(static_cast<uint16_t>(code)),
                   [&done](error_code ec) { done = ec; });
  }
  void drop() override {
    error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }
  int reasonCode() override { return ws.reason().code; }

  websocket::stream<Stream> ws;
};

using Plain = StreamImpl<beast::tcp_stream>;
using Tls = StreamImpl<beast::ssl_stream<beast::tcp_stream>>;

asio::ssl::context& clientContext() {
  static asio::ssl::context ctx = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    // One context is built on first use and shared by every TLS dial, and it verifies no
    // certificates.
    c.set_verify_mode(asio::ssl::verify_none);
    return c;
  }();
  return ctx;
}

template <class Impl>
Result<> open(Impl& impl, const WsDial& d, WsRefusal* refusal) {
  size_t colon = d.address.rfind(':');
  error_code ec;
  auto addr = asio::ip::make_address(d.address.substr(0, colon), ec);
  if (ec) return Error("bad address " + d.address);
  asio::ip::tcp::endpoint ep(addr, static_cast<uint16_t>(std::stoi(d.address.substr(colon + 1))));
  auto& sock = beast::get_lowest_layer(impl.ws).socket();
  sock.open(ep.protocol(), ec);
  // Any error from open or set_option leaves ec set, so connect is skipped and the failure is
  // reported as "connect".
  if (!ec && d.receiveBuffer > 0) {
    sock.set_option(asio::socket_base::receive_buffer_size(d.receiveBuffer), ec);
  }
  if (!ec) sock.connect(ep, ec);
  if (ec) return Error("connect: " + ec.message(), "network");
  if constexpr (std::is_same_v<Impl, Tls>) {
    impl.ws.next_layer().handshake(asio::ssl::stream_base::client, ec);
    if (ec) return Error("tls: " + ec.message(), "network");
  }

  auto headers = d.headers;
  impl.ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  // This pointer stays valid after dial moves the impl into a WsClient, because moving the
  // unique_ptr leaves the object where it is.
  impl.ws.control_callback([p = &impl](websocket::frame_type kind, std::string_view) {
    if (kind == websocket::frame_type::ping) ++p->pings;
  });
  // The asynchronous handshake keeps the answer of a refusal too.
  websocket::response_type res;
  std::optional<error_code> done;
  impl.ws.async_handshake(res, d.host.empty() ? d.address : d.host, d.target,
                          [&done](error_code e) { done = e; });
  if (!impl.runUntil([&] { return done.has_value(); }, WsClient::Duration(5000))) {
    return Error("handshake timed out", "timeout");
  }
  ec = *done;
  if (ec) {
    if (refusal) {
      refusal->status = static_cast<int>(res.result_int());
      refusal->body = res.body();
    }
    // A status other than 101 or 0 means the server answered over HTTP and refused, e.g. 403 gives
    // kind "refused". Any other failure, including a status of 0 or 101, counts as a network
    // failure.
    bool http = res.result_int() != 101 && res.result_int() != 0;
    return Error("handshake: " + ec.message() + " (" + std::to_string(res.result_int()) + ")",
                 http ? "refused" : "network");
  }
  return ok();
}

}  // namespace

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

// open runs on the concrete type, so the TLS handshake is compiled in only for Tls. The Impl is
// handed to a WsClient only after the handshake has succeeded.
Result<std::unique_ptr<WsClient>> WsClient::dial(const WsDial& d, WsRefusal* refusal) {
  std::unique_ptr<Impl> impl;
  if (d.tls) {
    auto t = std::make_unique<Tls>(clientContext());
    if (auto r = open(*t, d, refusal); !r) return r.error();
    impl = std::move(t);
  } else {
    auto p = std::make_unique<Plain>();
    if (auto r = open(*p, d, refusal); !r) return r.error();
    impl = std::move(p);
  }
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

Result<> WsClient::sendText(std::string_view text) {
  return impl_->write(text, true);
}
Result<> WsClient::sendBinary(std::string_view bytes) {
  return impl_->write(bytes, false);
}

Result<std::string> WsClient::read(Duration timeout) {
  Impl& p = *impl_;
  // A new read starts only when none is pending. After a timeout, reading stays true, so the next
  // call waits on the same operation and the same buffer instead of starting a second read.
  if (!p.reading) {
    p.reading = true;
    p.readDone.reset();
    p.buf.clear();
    p.startRead();
  }
  if (!p.runUntil([&] { return p.readDone.has_value(); }, timeout)) {
    return Error("no message in time", "timeout");
  }
  p.reading = false;
  if (*p.readDone) return p.failure(*p.readDone);
  return beast::buffers_to_string(p.buf.data());
}

Error WsClient::readUntilClosed(Duration timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each message read is discarded, and the time left is recomputed on every pass so the total
    // wait stays within timeout. The loop ends only with an error, so a clean close also comes
    // back as an Error of kind "close".
    auto left = std::chrono::duration_cast<Duration>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("still open", "timeout");
    auto r = read(left);
    if (!r) return r.error();
  }
}

Result<> WsClient::close(int code) {
  std::optional<error_code> done;
  impl_->startClose(code, done);
  if (!impl_->runUntil([&] { return done.has_value(); }, Duration(5000))) {
    return Error("close timed out", "timeout");
  }
  // Failures here are reported as "network" without going through failure(), so close does not
  // update closeCode().
  if (*done) return Error(done->message(), "network");
  return ok();
}

void WsClient::drop() {
  impl_->drop();
}
int WsClient::closeCode() const {
  return impl_->closeCode;
}
int WsClient::pingsSeen() const {
  return impl_->pings;
}

}  // namespace nimbrel::test
