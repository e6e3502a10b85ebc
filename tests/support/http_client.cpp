/*
 * Each public function parses host:port into an endpoint, builds a private io_context and runs one
 * coroutine on it to completion through runToEnd. requestOn connects either plainly or over TLS
 * and hands the stream to exchange, which writes the request and parses one response. rawOn writes
 * the given bytes and gathers everything read back. certificateOn only performs the handshake and
 * exports the peer certificate. Every TLS context skips server verification, and each call gets
 * its own connection and io_context.
 */
#include "support/http_client.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "base/strings.h"

namespace nimbrel::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

auto onEc(error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

// The last colon splits host from port, so "[::1]:8080" gives host "[::1]", which becomes "::1"
// once the brackets are dropped. The host must be a literal address, since no name lookup is done.
Result<tcp::endpoint> endpointOf(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Error("dirección sin puerto: " + addr);
  std::string host = addr.substr(0, colon);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return Error("dirección no válida: " + addr);
  return tcp::endpoint(ip, static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
}

// co_spawn with detached discards the coroutine's value, so this wrapper writes it into the
// caller's variable instead.
template <class T>
asio::awaitable<void> storeResult(asio::awaitable<Result<T>> body, Result<T>& out) {
  out = co_await std::move(body);
}

// Runs one coroutine to its end on a private io_context.
template <class T>
Result<T> runToEnd(asio::io_context& io, asio::awaitable<Result<T>> body) {
  // Stays as this error if the coroutine ends without storing a result.
  Result<T> out = Error("la petición no terminó");
  asio::co_spawn(io, storeResult(std::move(body), out), asio::detached);
  io.run();
  return out;
}

template <class Stream>
asio::awaitable<Result<HttpResponse>> exchange(Stream& stream, const HttpCall& call,
                                               const std::string& addr) {
  http::request<http::string_body> req;
  req.method_string(call.method);
  req.target(call.target);
  req.version(11);
  bool hasHost = false;
  // insert, unlike set, keeps repeated names, so duplicate headers go out as given. A Host header
  // is detected case-insensitively.
  for (const auto& [k, v] : call.headers) {
    req.insert(k, v);
    hasHost = hasHost || iequals(k, "Host");
  }
  if (!hasHost) req.set(http::field::host, addr);
  // Only a non-empty body gets a Content-Length from prepare_payload; an empty body is sent with
  // no length header unless the caller supplied one.
  if (!call.body.empty()) {
    req.body() = call.body;
    req.prepare_payload();
  }
  error_code ec;
  co_await http::async_write(stream, req, onEc(ec));
  if (ec) co_return Error("escritura: " + ec.message());
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises the body limit to 64 MiB, above beast's default.
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD response can announce a length but carries no body, and skip keeps the parser from
  // waiting for one.
  if (iequals(call.method, "HEAD")) parser.skip(true);
  co_await http::async_read(stream, buffer, parser, onEc(ec));
  if (ec) co_return Error("lectura: " + ec.message());
  auto res = parser.release();
  HttpResponse out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& field : res) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = std::move(res.body());
  co_return out;
}

asio::awaitable<Result<HttpResponse>> requestOn(tcp::endpoint ep, const HttpCall& call,
                                                const std::string& addr, asio::ssl::context& ctx) {
  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  if (call.tls) {
    beast::ssl_stream<beast::tcp_stream> stream(ex, ctx);
    // One deadline, set before connecting, covers the connect, the handshake, the write and the
    // read together.
    beast::get_lowest_layer(stream).expires_after(call.timeout);
    co_await beast::get_lowest_layer(stream).async_connect(ep, onEc(ec));
    if (ec) co_return Error("conexión: " + ec.message());
    co_await stream.async_handshake(asio::ssl::stream_base::client, onEc(ec));
    if (ec) co_return Error("TLS: " + ec.message());
    co_return co_await exchange(stream, call, addr);
  }
  beast::tcp_stream stream(ex);
  stream.expires_after(call.timeout);
  co_await stream.async_connect(ep, onEc(ec));
  if (ec) co_return Error("conexión: " + ec.message());
  co_return co_await exchange(stream, call, addr);
}

asio::awaitable<Result<std::string>> rawOn(tcp::endpoint ep, const std::string& bytes,
                                           std::chrono::milliseconds timeout) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(timeout);
  error_code ec;
  co_await stream.async_connect(ep, onEc(ec));
  if (ec) co_return Error("conexión: " + ec.message());
  co_await asio::async_write(stream, asio::buffer(bytes), onEc(ec));
  if (ec) co_return Error("escritura: " + ec.message());
  std::string out;
  char buf[4096];
  while (true) {
    // Bytes are appended before the error is checked, because a read that ends in an error can
    // still deliver data. Whatever arrived before the loop ends is returned as a success, not as
    // an error.
    size_t n = co_await stream.async_read_some(asio::buffer(buf), onEc(ec));
    out.append(buf, n);
    if (ec) break;  // end of stream, reset or time limit
  }
  co_return out;
}

asio::awaitable<Result<std::string>> certificateOn(tcp::endpoint ep, asio::ssl::context& ctx) {
  beast::ssl_stream<beast::tcp_stream> stream(co_await asio::this_coro::executor, ctx);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
  error_code ec;
  co_await beast::get_lowest_layer(stream).async_connect(ep, onEc(ec));
  if (ec) co_return Error("conexión: " + ec.message());
  co_await stream.async_handshake(asio::ssl::stream_base::client, onEc(ec));
  if (ec) co_return Error("TLS: " + ec.message());
  // The get1 call takes a reference to the certificate, which X509_free releases below.
  X509* cert = SSL_get1_peer_certificate(stream.native_handle());
  if (cert == nullptr) co_return Error("sin certificado");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // BIO_get_mem_data only points into the BIO's buffer, so the text is copied into pem before
  // BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_free(cert);
  co_return pem;
}

}  // namespace

// Returns the first match in arrival order. An empty value and a missing header both give an empty
// string, which only has can tell apart.
std::string HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

bool HttpResponse::has(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return true;
  }
  return false;
}

Result<HttpResponse> httpRequest(const std::string& addr, const HttpCall& call) {
  auto ep = endpointOf(addr);
  if (!ep) return std::move(ep).error();
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // The server certificate is not checked, so self-signed test certificates are accepted.
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::io_context io;
  return runToEnd(io, requestOn(*ep, call, addr, ctx));
}

Result<HttpResponse> httpGet(const std::string& addr, const std::string& target,
                             const HeaderList& headers, bool tls) {
  // The method, body and timeout keep HttpCall's defaults: GET, no body, 10 seconds.
  HttpCall call;
  call.target = target;
  call.headers = headers;
  call.tls = tls;
  return httpRequest(addr, call);
}

Result<std::string> rawExchange(const std::string& addr, const std::string& bytes,
                                std::chrono::milliseconds timeout) {
  auto ep = endpointOf(addr);
  if (!ep) return std::move(ep).error();
  asio::io_context io;
  // Unlike httpRequest, this path is always plain TCP and needs no TLS context.
  return runToEnd(io, rawOn(*ep, bytes, timeout));
}

Result<std::string> peerCertificatePem(const std::string& addr) {
  auto ep = endpointOf(addr);
  if (!ep) return std::move(ep).error();
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::io_context io;
  return runToEnd(io, certificateOn(*ep, ctx));
}

}  // namespace nimbrel::testing
