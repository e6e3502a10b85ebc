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
  std::string path;        // percent-decoded, canonical path ("/fonts/a.woff2")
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

// Plain-text error answer: the text and a line end, "Content-Type:
// text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
void writeError(Response& res, int status, std::string_view text);
// The router's answer for an unknown path: 404 "404 page not found".
void writeNotFound(Response& res);
// Redirects to `location`, a URL reference already escaped (escapePath).
// A path without scheme is made absolute against the request's directory
// and cleaned, keeping a trailing slash and the query. GET and HEAD also
// get a short HTML body.
void redirect(const Request& req, Response& res, std::string_view location, int status);

// Decodes %XX escapes in a request path; a malformed escape is an error.
Result<std::string> unescapePath(std::string_view raw);
// Escapes a decoded path for a Location header or a link: everything but
// letters, digits and -._~$&+,/:;=@ becomes %XX.
std::string escapePath(std::string_view path);
// Text for HTML: & < > " and ' become character references.
std::string htmlEscape(std::string_view s);
// Lexical clean-up of a slash-separated path: one slash between elements,
// no "." elements, ".." elements removed with the element before them (and
// at the root simply dropped). The result starts with "/" when the input
// did and keeps no trailing slash (but "/" stays "/"). Empty gives ".".
std::string cleanPath(std::string_view path);
// The router's form of a request path: rooted, cleaned, and ending in "/"
// when the input did.
std::string canonicalPath(std::string_view path);

// Standard reason phrase ("Not Found"); empty for unknown codes.
std::string_view statusText(int status);

}  // namespace nimbrel::web
