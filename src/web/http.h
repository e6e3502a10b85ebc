// The HTTP layer both servers and the hub share: a parsed request, a plain
// response, and the handler type the router dispatches to. Built on
// Boost.Beast; only web/*.cpp include Beast itself.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace nimbrel::web {

namespace asio = boost::asio;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;      // "GET", "HEAD", ...
  std::string target;      // the request target as received ("/fonts/a.woff2?x=1")
  std::string path;        // percent-decoded, cleaned path ("/fonts/a.woff2")
  std::string rawQuery;    // what follows "?" in the target, undecoded
  Headers headers;         // in arrival order, names as received
  std::string remoteAddr;  // peer as host:port; IPv6 hosts in brackets ("[::1]:5000")
  bool tls = false;        // arrived on the HTTPS server

  // First value of the header, names compared without regard to case; empty
  // when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  std::string host() const { return header("Host"); }
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // Replaces every header with that name (case-insensitive).
  void set(std::string_view name, std::string value);
  std::string header(std::string_view name) const;
};

class WebSocket;
struct UpgradeOptions;

// One request being served. A handler either fills the response (sent
// after the handler returns) or upgrades the connection to a WebSocket.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const Request& request() const = 0;
  virtual Response& response() = 0;
  // Takes the connection over. On failure the HTTP error answer (403 for a
  // refused origin, 4xx for an invalid handshake) has already been sent and
  // the connection ends after the handler returns.
  virtual asio::awaitable<Result<std::shared_ptr<WebSocket>>> upgrade(
      const UpgradeOptions& options) = 0;
};

using Handler = std::function<asio::awaitable<void>(Exchange&)>;

}  // namespace nimbrel::web
