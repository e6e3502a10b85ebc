// The HTTP/1.1 server on Boost.Beast: an accept loop on the listener's
// strand, one coroutine per connection on a strand of its own, plain or
// TLS. The header time limit covers the TLS handshake and the request
// header; the wait for a further request on a kept-alive connection and
// the rest of the exchange have no limit.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <ctime>
#include <future>
#include <mutex>
#include <set>
#include <type_traits>

#include "base/log.h"
#include "base/signal.h"
#include "base/strings.h"
#include "web/listener_impl.h"
#include "web/server.h"
#include "web/websocket_accept.h"

namespace nimbrel::web {

namespace {

namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Headers larger than 64 KiB end the read with header_limit, which is answered 431.
constexpr size_t kHeaderLimit = 64 * 1024;
// Bodies over 1 MiB end the read with body_limit, which is answered 413.
constexpr uint64_t kBodyLimit = 1 << 20;

// Failures are stored in `ec` instead of being thrown from co_await, so each step checks `ec`
// itself.
auto onEc(error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

// "Mon, 02 Jan 2006 15:04:05 GMT", independent of the C locale.
std::string httpDate() {
  // Fixed English name tables and gmtime_r (UTC) keep the header format the same whatever the
  // process locale.
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return strf("%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
              months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A common base lets Core keep plain and TLS sessions in one set and close them without knowing
// the stream type.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Closes the network connection unless a WebSocket has taken it over.
  virtual void closeNow() = 0;
};

// What the accept loop, the sessions and close() share.
struct Core {
  // Shared through shared_ptr by the accept loop, every session coroutine and HttpServerImpl, so
  // it lives as long as the last of them. `mu` guards only `closed` and `sessions`.
  Core(asio::io_context& io, std::unique_ptr<ListenerImpl> l) : io(io), listener(std::move(l)) {}
  asio::io_context& io;
  std::unique_ptr<ListenerImpl> listener;
  Handler handler;
  std::chrono::steady_clock::duration headerTimeout{};
  std::unique_ptr<asio::ssl::context> ssl;
  std::function<void(const Error&)> onError;

  std::mutex mu;
  bool closed = false;
  std::set<std::shared_ptr<SessionBase>> sessions;

  bool track(const std::shared_ptr<SessionBase>& s) {
    std::lock_guard lock(mu);
    // Once close() has begun, new sessions are refused. A connection accepted during close is
    // therefore dropped instead of escaping the close sweep.
    if (closed) return false;
    sessions.insert(s);
    return true;
  }
  // Called both on upgrade and when the session ends. Erasing an entry that is already gone does
  // nothing.
  void untrack(const std::shared_ptr<SessionBase>& s) {
    std::lock_guard lock(mu);
    sessions.erase(s);
  }
  bool isClosed() {
    std::lock_guard lock(mu);
    return closed;
  }
};

template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  // Forwards everything to the stream's constructor: a socket for plain sessions, or a tcp_stream
  // plus the SSL context for TLS.
  template <class... Args>
  explicit Session(Args&&... args)
      : stream(std::forward<Args>(args)...), executor(stream.get_executor()) {}

  void closeNow() override {
    // Runs on the session's strand, where handedOver is read safely. The captured shared_ptr keeps
    // the session alive until the task has run, even if the coroutine ends first.
    asio::dispatch(executor, [self = this->shared_from_this()] {
      if (!self->handedOver) beast::get_lowest_layer(self->stream).close();
    });
  }

  Stream stream;
  asio::any_io_executor executor;  // kept: the stream may be moved away
  bool handedOver = false;         // touched only on the strand
};

template <class Stream>
class SessionExchange final : public Exchange {
 public:
  SessionExchange(Core& core, Session<Stream>& session, HttpRequest& raw, Request parsed)
      : core_(core), session_(session), raw_(raw), req_(std::move(parsed)) {}

  const Request& request() const override { return req_; }
  Response& response() override { return res_; }
  bool upgraded() const { return upgraded_; }

  asio::awaitable<Result<std::shared_ptr<WebSocket>>> upgrade(
      const UpgradeOptions& options) override {
    // Only one upgrade per exchange. A second one fails with the "upgraded" code.
    if (upgraded_) co_return Error("la conexión ya no es HTTP", "upgraded");
    upgraded_ = true;
    // Marked before the stream is moved, so neither closeNow nor runSession's final close touches
    // the socket the WebSocket now owns. The untrack removes it from close()'s sweep.
    session_.handedOver = true;
    core_.untrack(session_.shared_from_this());
    // Both the stream and the raw request are moved out. After this the session holds a moved-from
    // stream, and serveConnection returns without writing.
    co_return co_await acceptWebSocket(std::move(session_.stream), std::move(raw_), req_, options);
  }

 private:
  Core& core_;
  Session<Stream>& session_;
  HttpRequest& raw_;
  Request req_;
  Response res_;
  bool upgraded_ = false;
};

// The request as handlers see it; an error text for a request that cannot
// be served (answered 400).
std::string parseRequest(const HttpRequest& raw, const tcp::socket& socket, bool tls,
                         Request& out) {
  out.method = std::string(raw.method_string());
  out.target = std::string(raw.target());
  std::string_view target = out.target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && iequals(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      size_t slash = target.find('/');
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  // Only origin-form targets are served. "*" and authority-form targets such as "host:443" are
  // refused 400.
  if (target.empty() || target[0] != '/') return "invalid URI";
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  // The query is kept undecoded. A target ending in "?" gives an empty rawQuery, the same as
  // having no query at all.
  if (q != std::string_view::npos) out.rawQuery = std::string(target.substr(q + 1));
  auto path = unescapePath(rawPath);
  if (!path) return "invalid URI";
  out.path = std::move(path).value();

  size_t hosts = 0;
  for (const auto& field : raw) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    if (field.name() == http::field::host) ++hosts;
  }
  if (hosts > 1) return "too many Host headers";
  // Beast encodes HTTP/1.1 as 11, so Host may be missing only from HTTP/1.0 requests.
  if (hosts == 0 && raw.version() >= 11) return "missing required Host header";

  error_code ec;
  auto peer = socket.remote_endpoint(ec);
  // When the peer address cannot be read, remoteAddr stays empty instead of failing the request.
  if (!ec) out.remoteAddr = formatPeer(peer);
  out.tls = tls;
  return {};
}

template <class Stream>
asio::awaitable<void> writeResponse(Stream& stream, bool head, Response& res, bool keepAlive,
                                    error_code& ec) {
  // Always answers as HTTP/1.1. Handler headers are inserted in order, so a repeated name is sent
  // repeated.
  http::response<http::string_body> out{static_cast<http::status>(res.status), 11};
  for (const auto& [name, value] : res.headers) out.insert(name, value);
  // A Date set by the handler is kept; otherwise the current time is added.
  if (out.find(http::field::date) == out.end()) out.set(http::field::date, httpDate());
  // 1xx, 204 and 304 answers carry no body and no Content-Length. Every other answer gets the
  // body's length.
  bool bodyless = res.status < 200 || res.status == 204 || res.status == 304;
  if (bodyless) {
    out.erase(http::field::content_length);
  } else {
    out.content_length(res.body.size());
  }
  out.keep_alive(keepAlive);
  // HEAD writes only the header. Its Content-Length still reports the size of the body the handler
  // produced, which matches what GET would send.
  if (head || bodyless) {
    http::response_serializer<http::string_body> sr{out};
    co_await http::async_write_header(stream, sr, onEc(ec));
  } else {
    // The body is moved out of `res`, so the Response is spent after writing.
    out.body() = std::move(res.body);
    co_await http::async_write(stream, out, onEc(ec));
  }
}

// The answer to a request that cannot be read or parsed; the connection
// ends after it.
template <class Stream>
asio::awaitable<void> writeRefusal(Stream& stream, int status, std::string body) {
  Response res;
  res.status = status;
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(body);
  error_code ec;
  // keepAlive is false, so the answer says Connection: close. A write error is ignored because the
  // connection ends anyway.
  co_await writeResponse(stream, false, res, false, ec);
}

bool isParseError(const error_code& ec) {
  // Any error in Beast's HTTP category except end_of_stream, where the peer closed between
  // requests, and partial_message, where it closed mid-request. Those two get no answer because
  // nobody is left to read it.
  static const auto& httpCategory = make_error_code(http::error::bad_target).category();
  return ec.category() == httpCategory && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

template <class Stream>
asio::awaitable<void> endConnection(Core& core, Stream& stream) {
  auto& lowest = beast::get_lowest_layer(stream);
  error_code ec;
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    // The TLS close_notify exchange is bounded by the header time limit so that a silent peer
    // cannot hold the connection open.
    lowest.expires_after(core.headerTimeout);
    co_await stream.async_shutdown(onEc(ec));
  } else {
    // Plain connections half-close for sending first, so the peer reads the whole response before
    // the socket closes.
    lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
  }
  lowest.close();
}

template <class Stream>
asio::awaitable<void> serveConnection(Core& core, Session<Stream>& s) {
  constexpr bool tls = std::is_same_v<Stream, TlsStream>;
  auto& lowest = beast::get_lowest_layer(s.stream);
  beast::flat_buffer buffer;
  error_code ec;
  // This one timer covers both the TLS handshake and the first request header.
  lowest.expires_after(core.headerTimeout);
  if constexpr (tls) {
    co_await s.stream.async_handshake(asio::ssl::stream_base::server, onEc(ec));
    if (ec) co_return;
  }
  for (bool first = true;; first = false) {
    if (!first) {
      // Bytes already buffered, such as a pipelined next request, skip the idle wait. Otherwise
      // the wait for the next request has no time limit.
      if (buffer.size() == 0) {
        // Between requests the connection may stay idle for any time; the
        // header limit starts with the next request's first bytes.
        lowest.expires_never();
        size_t n = co_await s.stream.async_read_some(buffer.prepare(4096), onEc(ec));
        if (ec) co_return;
        buffer.commit(n);
      }
      lowest.expires_after(core.headerTimeout);
    }
    // A fresh parser for each request, since a Beast parser handles only one message. Both limits
    // must be set before reading.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    co_await http::async_read_header(s.stream, buffer, parser, onEc(ec));
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await writeRefusal(s.stream, 431, "431 Request Header Fields Too Large");
      } else if (isParseError(ec)) {
        co_await writeRefusal(s.stream, 400, "400 Bad Request");
      }
      co_return;
    }
    // The time limit ends with the header: reading the body, running the handler and writing the
    // answer are unbounded.
    lowest.expires_never();
    if (!parser.is_done()) {
      co_await http::async_read(s.stream, buffer, parser, onEc(ec));
      if (ec) {
        if (ec == http::error::body_limit) {
          co_await writeRefusal(s.stream, 413, "413 Request Entity Too Large");
        } else if (isParseError(ec)) {
          co_await writeRefusal(s.stream, 400, "400 Bad Request");
        }
        co_return;
      }
    }
    HttpRequest raw = parser.release();
    Request parsed;
    // `raw` has to outlive the exchange, because SessionExchange keeps a reference to it for a
    // possible upgrade.
    if (std::string problem = parseRequest(raw, lowest.socket(), tls, parsed); !problem.empty()) {
      co_await writeRefusal(s.stream, 400, "400 Bad Request: " + problem);
      co_return;
    }
    bool keepAlive = raw.keep_alive();
    const bool head = raw.method() == http::verb::head;
    std::string canonical = canonicalPath(parsed.path);
    SessionExchange<Stream> ex(core, s, raw, std::move(parsed));
    // A decoded path that is not canonical gets a 301 instead of the handler: "/a/./b" goes to
    // "/a/b", and "/x/../y" goes to "/y", with the query kept. CONNECT is exempt.
    if (canonical != ex.request().path && ex.request().method != "CONNECT") {
      std::string location = escapePath(canonical);
      if (!ex.request().rawQuery.empty()) location += "?" + ex.request().rawQuery;
      redirect(ex.request(), ex.response(), location, 301);
    } else {
      bool failed = false;
      try {
        co_await core.handler(ex);
      } catch (const std::exception& e) {
        logf("servidor HTTP: %s %s: %s", ex.request().method.c_str(), ex.request().path.c_str(),
             e.what());
        failed = true;
      }
      // The stream now belongs to the WebSocket, so nothing more is written here.
      if (ex.upgraded()) co_return;
      if (failed) {
        // Anything the handler had already put on the response is discarded. The 500 answer also
        // closes the connection.
        ex.response() = Response{};
        writeError(ex.response(), 500, "Internal Server Error");
        keepAlive = false;
      }
    }
    // A handler that sets "Connection: close" ends the connection after this answer, whatever the
    // client asked for.
    if (iequals(ex.response().header("Connection"), "close")) keepAlive = false;
    co_await writeResponse(s.stream, head, ex.response(), keepAlive, ec);
    if (ec) co_return;
    if (!keepAlive) {
      co_await endConnection(core, s.stream);
      co_return;
    }
  }
}

template <class Stream>
asio::awaitable<void> runSession(std::shared_ptr<Core> core, std::shared_ptr<Session<Stream>> s) {
  try {
    // Both shared_ptrs keep the Core and the session alive for the whole connection, including
    // when close() drops its own references.
    co_await serveConnection(*core, *s);
  } catch (const std::exception& e) {
    logf("servidor HTTP: la conexión terminó con error: %s", e.what());
  }
  core->untrack(s);
  // Closes the socket on every exit, whether by error, exception or refusal, unless a WebSocket
  // has taken the stream.
  if (!s->handedOver) beast::get_lowest_layer(s->stream).close();
}

void startSession(const std::shared_ptr<Core>& core, tcp::socket socket) {
  // A generic lambda, so plain and TLS sessions share the same tracking and spawning code.
  auto spawn = [&](auto session) {
    if (!core->track(session)) return;  // closed meanwhile: the socket goes with `session`
    // The session's executor is the strand the socket was accepted on, so the coroutine and
    // closeNow never run at the same time.
    asio::co_spawn(session->executor, runSession(core, session), asio::detached);
  };
  if (core->ssl) {
    spawn(std::make_shared<Session<TlsStream>>(beast::tcp_stream(std::move(socket)), *core->ssl));
  } else {
    spawn(std::make_shared<Session<beast::tcp_stream>>(std::move(socket)));
  }
}

// Accept failures that pass (out of descriptors or memory, a connection
// reset before it was taken): wait and try again.
bool temporary(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::interrupted ||
         ec == asio::error::try_again || ec.value() == ENFILE;
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Core> core) {
  auto& acceptor = core->listener->acceptor();
  std::chrono::milliseconds backoff{0};
  for (;;) {
    error_code ec;
    // Each accepted connection gets a new strand of its own.
    tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(core->io), onEc(ec));
    // A closed server or an aborted accept ends the loop quietly. This is how close() stops it.
    if (core->isClosed() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (temporary(ec)) {
        // Backoff grows 5, 10, 20 … ms up to 1000 ms and goes back to zero after the next
        // successful accept.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        asio::steady_timer timer(acceptor.get_executor(), backoff);
        co_await timer.async_wait(onEc(ec));
        continue;
      }
      // Any other accept error is reported once through onError and stops accepting. The sessions
      // already open keep running.
      if (core->onError) core->onError(Error(ec.message(), "accept"));
      co_return;
    }
    backoff = std::chrono::milliseconds(0);
    startSession(core, std::move(socket));
  }
}

Result<std::unique_ptr<asio::ssl::context>> makeTlsContext(const TlsIdentity& id) {
  try {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    error_code ec;
    // Only TLS 1.2 and later are allowed: SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are switched off.
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1,
                     ec);
    // The certificate chain and the key are both PEM. The first failure stops the rest and becomes
    // a "tls" error.
    if (!ec) ctx->use_certificate_chain(asio::buffer(id.certPem), ec);
    if (!ec) ctx->use_private_key(asio::buffer(id.keyPem), asio::ssl::context::pem, ec);
    if (ec) return Error("certificado TLS no válido: " + ec.message(), "tls");
    return ctx;
  } catch (const std::exception& e) {
    // Exceptions thrown while building the context are returned as "tls" errors instead of
    // propagating.
    return Error(std::string("no se pudo preparar TLS: ") + e.what(), "tls");
  }
}

class HttpServerImpl final : public HttpServer {
 public:
  explicit HttpServerImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // Destroying the server closes it. `once_` makes an earlier explicit close() the only one that
  // does any work.
  ~HttpServerImpl() override { close(); }

  void close() override {
    if (!once_.claim()) return;
    std::vector<std::shared_ptr<SessionBase>> open;
    {
      std::lock_guard lock(core_->mu);
      // `closed` is set before the snapshot, so track refuses any session that arrives afterwards.
      // The closeNow calls run after the lock is released.
      core_->closed = true;
      open.assign(core_->sessions.begin(), core_->sessions.end());
    }
    closeAcceptor();
    for (const auto& s : open) s->closeNow();
  }

 private:
  // Closes the acceptor on its strand. From outside the io_context's threads
  // this waits for it, so that the port is free when close() returns.
  void closeAcceptor() {
    auto core = core_;
    auto& acceptor = core->listener->acceptor();
    // On a stopped io_context a posted task would never run, so the acceptor is closed directly.
    if (core->io.stopped()) {
      core->listener->close();
      return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    asio::post(acceptor.get_executor(), [core, done] {
      core->listener->close();
      done->set_value();
    });
    // On one of the io_context's threads it does not wait, since that thread may be the one needed
    // to run the posted close. Elsewhere it waits at most two seconds.
    if (!core->io.get_executor().running_in_this_thread()) {
      future.wait_for(std::chrono::seconds(2));
    }
  }

  std::shared_ptr<Core> core_;
  Once once_;
};

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::serve(asio::io_context& io,
                                                      std::unique_ptr<Listener> listener,
                                                      Handler handler, ServerOptions options,
                                                      std::function<void(const Error&)> onError) {
  // Ownership moves to `impl` only when the cast succeeds. Until release(), a failed cast leaves
  // the listener owned by `listener` and freed on return, and a successful one is never owned
  // twice.
  std::unique_ptr<ListenerImpl> impl(dynamic_cast<ListenerImpl*>(listener.get()));
  if (!impl) return Error("el escuchador no es de este servidor", "listener");
  listener.release();
  auto core = std::make_shared<Core>(io, std::move(impl));
  core->handler = std::move(handler);
  core->headerTimeout = options.headerTimeout;
  core->onError = std::move(onError);
  // A TLS setup failure returns before the accept loop starts, so nothing is accepted.
  if (options.tls != nullptr) {
    auto ctx = makeTlsContext(*options.tls);
    if (!ctx) return std::move(ctx).error();
    core->ssl = std::move(ctx).value();
  }
  // The loop runs on the acceptor's strand, the same one closeAcceptor posts to.
  asio::co_spawn(core->listener->acceptor().get_executor(), acceptLoop(core), asio::detached);
  return std::unique_ptr<HttpServer>(std::make_unique<HttpServerImpl>(core));
}

}  // namespace nimbrel::web
