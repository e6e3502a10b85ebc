// An HTTP/1.1 server on an already bound listener: plain or TLS, a header
// read time limit, one coroutine per connection on its own strand, and a
// handler (usually a Router) per request.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "web/http.h"

namespace nimbrel::web {

// A TCP listener bound and listening, not yet serving.
class Listener {
 public:
  // Binds host:port ("127.0.0.1:8090"; port 0 picks a free one). The error
  // carries the system's text (for example "Address already in use").
  static Result<std::unique_ptr<Listener>> listen(asio::io_context& io, const std::string& addr);
  virtual ~Listener() = default;
  // The bound address as host:port.
  virtual std::string address() const = 0;
  virtual void close() = 0;
};

struct TlsIdentity {
  std::string certPem;
  std::string keyPem;
};

struct ServerOptions {
  std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(10);
  const TlsIdentity* tls = nullptr;  // serve HTTPS with this pair when set
};

class HttpServer {
 public:
  // Starts serving on the listener (taking it over). Returns at once; the
  // accept loop and the connections run on `io`. `onError` is called once
  // when the accept loop ends with an error other than a close.
  static Result<std::unique_ptr<HttpServer>> serve(asio::io_context& io,
                                                   std::unique_ptr<Listener> listener,
                                                   Handler handler, ServerOptions options,
                                                   std::function<void(const Error&)> onError = {});
  virtual ~HttpServer() = default;
  // Stops at once: closes the listener and every open HTTP connection.
  // Connections already taken over by a WebSocket are left to their
  // handlers. Idempotent.
  virtual void close() = 0;
};

}  // namespace nimbrel::web
