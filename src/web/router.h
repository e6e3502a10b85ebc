// Path router with exact and prefix routes. A pattern ending in "/" is a
// prefix route ("/fonts/"), any other one matches its path exactly. Exact
// routes win, then the longest prefix; a request for a prefix route's path
// without its slash ("/fonts") is redirected 301 to it ("/fonts/"); anything
// else is 404 "404 page not found". Routes answer every method. Requests
// reach the router with a canonical path (see canonicalPath).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "web/http.h"

namespace nimbrel::web {

class Router {
 public:
  // Registers a route; a later registration of the same pattern replaces it.
  void handle(std::string pattern, Handler handler);
  // The handler for a request path, or nullptr when the router answers
  // itself (redirect or 404) through `fallback`.
  const Handler* match(std::string_view path) const;
  // Serves one exchange.
  asio::awaitable<void> serve(Exchange& ex) const;
  // The router as a handler; the router must outlive it.
  Handler handler() const;

 private:
  std::map<std::string, Handler, std::less<>> exact_;
  std::map<std::string, Handler, std::less<>> prefix_;
};

// Serves `handler` with `prefix` cut from the request path (and 404 when
// the path does not start with it), like a mounted sub-tree.
Handler stripPrefix(std::string prefix, Handler handler);

}  // namespace nimbrel::web
