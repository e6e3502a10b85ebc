// WebSocket connections on Boost.Beast, for plain TCP and TLS streams alike.
// Deadlines are our own timers on the connection's strand: when one passes
// while an operation of its kind is pending, the network connection is
// closed; otherwise the next operation of that kind fails at once.
#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>

#include "base/strings.h"
#include "web/websocket_accept.h"

namespace nimbrel::web {
namespace {

namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using Clock = WebSocket::Clock;

// One deadline: the time, whether it passed, and the timer that notices.
struct Deadline {
  // The timer runs on the connection's executor, so its callback runs alongside the connection's
  // other handlers.
  explicit Deadline(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  // time_point::max() means no deadline, and passed() stays false.
  Clock::time_point when = Clock::time_point::max();
  // Each arm bumps the generation, so a completion from an earlier arm is ignored even if it was
  // already queued when cancelled.
  unsigned generation = 0;
  bool pending = false;  // an operation of this kind is in progress
  bool passed() const { return when != Clock::time_point::max() && Clock::now() >= when; }
};

Error timeoutError() {
  return Error("se agotó el tiempo de espera", "timeout");
}

template <class Stream>
class Conn final : public WebSocket, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  Conn(Stream&& stream, const UpgradeOptions& opts)
      : ws_(std::move(stream)),
        ex_(ws_.get_executor()),
        read_(ex_),
        write_(ex_),
        bufferReserve_(opts.readBufferSize) {
    // Beast's own timeouts are switched off, both the TCP expiry and the WebSocket handshake and
    // idle timers. Only the Deadline timers end operations.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    // The decorator removes the Server field from the handshake response.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.erase(http::field::server); }));
    // The write buffer is kept at 8 bytes or more.
    ws_.write_buffer_bytes(std::max<size_t>(opts.writeBufferSize, 8));
    // 0 means no message size limit until setReadLimit is called.
    ws_.read_message_max(0);
    // Only pongs are passed on, and the callback runs inside Beast's read. The raw `this` is used
    // only while an operation of this Conn is running.
    ws_.control_callback([this](websocket::frame_type kind, std::string_view) {
      if (kind == websocket::frame_type::pong && onPong_) onPong_();
    });
  }

  websocket::stream<Stream>& ws() { return ws_; }

  asio::any_io_executor executor() override { return ex_; }

  void setReadLimit(size_t bytes) override {
    readLimit_ = bytes;
    // readLimit_ is kept only so the too-big error can state the limit.
    ws_.read_message_max(bytes);
  }
  void setReadDeadline(Clock::time_point when) override { arm(read_, when); }
  void setWriteDeadline(Clock::time_point when) override { arm(write_, when); }
  void onPong(std::function<void()> fn) override { onPong_ = std::move(fn); }

  asio::awaitable<Result<std::string>> read() override {
    // Holding `self` keeps the Conn alive until the coroutine ends, even if the caller drops its
    // pointer meanwhile.
    auto self = this->shared_from_this();
    // Once the read deadline has passed, every read closes the socket and fails at once, until the
    // deadline is re-armed.
    if (read_.passed()) {
      closeSocket();
      co_return timeoutError();
    }
    beast::flat_buffer buf;
    buf.reserve(bufferReserve_);
    error_code ec;
    // pending tells the timer callback whether an operation must be cut off. A deadline that
    // passes while nothing is pending only makes passed() true for the next call.
    read_.pending = true;
    co_await ws_.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    read_.pending = false;
    if (!ec) co_return beast::buffers_to_string(buf.data());
    // The peer sent a close frame. A close without a status code is recorded as 1005, and
    // closeCode() reports it afterwards.
    if (ec == websocket::error::closed) {
      closeCode_ = ws_.reason().code == websocket::close_code::none ? 1005 : ws_.reason().code;
      co_return Error(strf("el otro lado cerró la conexión (código %d)", closeCode_), "close");
    }
    if (ec == websocket::error::message_too_big) {
      co_return Error(strf("mensaje de más de %zu bytes", readLimit_), "too-big");
    }
    // A read aborted because the timer closed the socket reports a timeout, since failure checks
    // the deadline first.
    co_return failure(read_, ec);
  }

  asio::awaitable<Result<>> writeText(std::string_view text) override {
    auto self = this->shared_from_this();
    if (write_.passed()) {
      closeSocket();
      co_return timeoutError();
    }
    error_code ec;
    write_.pending = true;
    // Each call sends the whole text as one text message.
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(text.data(), text.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
    write_.pending = false;
    if (ec) co_return failure(write_, ec);
    co_return ok();
  }

  asio::awaitable<Result<>> ping() override {
    auto self = this->shared_from_this();
    if (write_.passed()) {
      closeSocket();
      co_return timeoutError();
    }
    error_code ec;
    write_.pending = true;
    // ping shares the write deadline and its pending flag with writeText.
    co_await ws_.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
    write_.pending = false;
    if (ec) co_return failure(write_, ec);
    co_return ok();
  }

  int closeCode() const override { return closeCode_; }

  void closeNow() override {
    // Runs closeSocket through the connection's executor, and `self` keeps the Conn alive until it
    // does.
    asio::dispatch(ex_, [self = this->shared_from_this()] { self->closeSocket(); });
  }

 private:
  void closeSocket() {
    error_code ignored;
    // The lowest layer is closed even under TLS, so pending reads and writes end with errors and
    // no close frame is sent. Cancelling the timers makes their callbacks see an error and return.
    auto& sock = beast::get_lowest_layer(ws_).socket();
    if (sock.is_open()) {
      sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
    }
    read_.timer.cancel();
    write_.timer.cancel();
  }

  // The deadline is checked first, so an abort caused by the timer reads as a timeout rather than
  // "closed".
  Error failure(const Deadline& d, const error_code& ec) {
    if (d.passed()) return timeoutError();
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      return Error("la conexión se cerró", "closed");
    }
    return Error(strf("error de red: %s", ec.message().c_str()), "network");
  }

  // Runs on the strand, like every setter.
  void arm(Deadline& d, Clock::time_point when) {
    d.when = when;
    unsigned gen = ++d.generation;
    // max() disarms the deadline: the timer is cancelled, and the generation bump also voids any
    // completion already queued.
    if (when == Clock::time_point::max()) {
      d.timer.cancel();
      return;
    }
    d.timer.expires_at(when);
    // The weak pointer keeps the timer from holding the Conn alive. `d` is a member, so the
    // reference is used only after lock() succeeds.
    d.timer.async_wait([weak = this->weak_from_this(), &d, gen](const error_code& ec) {
      auto self = weak.lock();
      if (!self || ec || gen != d.generation) return;
      if (d.pending) self->closeSocket();
    });
  }

  websocket::stream<Stream> ws_;
  asio::any_io_executor ex_;
  Deadline read_;
  Deadline write_;
  size_t bufferReserve_;
  size_t readLimit_ = 0;
  int closeCode_ = 0;
  std::function<void()> onPong_;
};

bool headerHasToken(const HttpRequest& req, http::field name, std::string_view token) {
  // Every instance of the header is searched, and each comma-separated token is trimmed and
  // compared without case, so "keep-alive, Upgrade" contains "upgrade".
  auto [it, end] = req.equal_range(name);
  for (; it != end; ++it) {
    std::string_view list = it->value();
    while (!list.empty()) {
      size_t comma = list.find(',');
      if (iequals(trim(list.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Sec-WebSocket-Key must be the base64 form of 16 bytes: 22 symbols and "==".
bool validKey(std::string_view key) {
  // The key is trimmed first, so surrounding spaces do not make it invalid.
  key = trim(key);
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return true;
}

// Empty when the request is a valid opening handshake, else what is wrong.
std::string handshakeProblem(const HttpRequest& req) {
  // The checks run in this order, and only the first problem found is reported.
  if (req.method() != http::verb::get) return "el método no es GET";
  if (req.version() < 11) return "la versión de HTTP no es 1.1";
  if (!headerHasToken(req, http::field::connection, "upgrade")) {
    return "falta \"upgrade\" en la cabecera Connection";
  }
  if (!headerHasToken(req, http::field::upgrade, "websocket")) {
    return "falta \"websocket\" en la cabecera Upgrade";
  }
  if (trim(req[http::field::sec_websocket_version]) != "13") {
    return "la versión de WebSocket no es 13";
  }
  if (!validKey(req[http::field::sec_websocket_key]))
    return "la clave Sec-WebSocket-Key no es válida";
  return {};
}

template <class Stream>
asio::awaitable<void> writeRefusal(Stream& stream, const HttpRequest& req, http::status status,
                                   std::string body) {
  // The refusal answers with HTTP 1.1 or higher and asks to close the connection. A 400 also
  // advertises WebSocket version 13.
  http::response<http::string_body> res{status, req.version() >= 11 ? req.version() : 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  if (status == http::status::bad_request) res.set(http::field::sec_websocket_version, "13");
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  error_code ec;  // the connection ends anyway
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
}

template <class Stream>
asio::awaitable<Result<std::shared_ptr<WebSocket>>> accept(Stream&& stream, HttpRequest&& req,
                                                           const Request& parsed,
                                                           const UpgradeOptions& opts) {
  // A refusal is written on the plain stream before the error is returned. The caller gets kind
  // "handshake" or "origin".
  if (std::string problem = handshakeProblem(req); !problem.empty()) {
    co_await writeRefusal(stream, req, http::status::bad_request, "Bad Request\n");
    co_return Error("la petición no es un saludo de WebSocket válido: " + problem, "handshake");
  }
  // Without a checkOrigin function, any origin is accepted.
  if (opts.checkOrigin && !opts.checkOrigin(parsed)) {
    co_await writeRefusal(stream, req, http::status::forbidden, "Forbidden\n");
    co_return Error(strf("el origen \"%s\" no está permitido", parsed.header("Origin").c_str()),
                    "origin");
  }
  // The stream moves into the Conn only after every check passes. If async_accept fails, the Conn
  // is dropped together with the stream.
  auto conn = std::make_shared<Conn<Stream>>(std::move(stream), opts);
  error_code ec;
  co_await conn->ws().async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return Error(strf("falló el saludo de WebSocket: %s", ec.message().c_str()), "handshake");
  co_return std::shared_ptr<WebSocket>(std::move(conn));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<WebSocket>>> acceptWebSocket(beast::tcp_stream&& stream,
                                                                    HttpRequest&& req,
                                                                    const Request& parsed,
                                                                    const UpgradeOptions& opts) {
  // The plain and TLS overloads both call the same template, so the two kinds of stream behave
  // alike.
  return accept(std::move(stream), std::move(req), parsed, opts);
}

asio::awaitable<Result<std::shared_ptr<WebSocket>>> acceptWebSocket(
    beast::ssl_stream<beast::tcp_stream>&& stream, HttpRequest&& req, const Request& parsed,
    const UpgradeOptions& opts) {
  return accept(std::move(stream), std::move(req), parsed, opts);
}

}  // namespace nimbrel::web
