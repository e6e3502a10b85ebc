/*
 * Holds exact and prefix routes in two ordered maps keyed by pattern. handle files each pattern by
 * its trailing slash. match tries an exact route, then a prefix route equal to the path, then the
 * longest matching prefix. serve runs the match or answers with a redirect or a 404 itself.
 * stripPrefix wraps a handler in RewrittenExchange, which carries a copy of the request with a
 * shortened path and passes the response and upgrade through to the original exchange.
 */
#include "web/router.h"

#include "base/strings.h"

namespace nimbrel::web {

namespace {

// The same exchange with another request path (for mounted sub-trees).
class RewrittenExchange final : public Exchange {
 public:
  // The request is copied, so the rewritten path never changes what the outer exchange reports.
  RewrittenExchange(Exchange& inner, std::string path) : inner_(inner), req_(inner.request()) {
    req_.path = std::move(path);
  }
  const Request& request() const override { return req_; }
  Response& response() override { return inner_.response(); }
  asio::awaitable<Result<std::shared_ptr<WebSocket>>> upgrade(
      const UpgradeOptions& options) override {
    return inner_.upgrade(options);
  }

 private:
  Exchange& inner_;
  Request req_;
};

}  // namespace

void Router::handle(std::string pattern, Handler handler) {
  auto& table = !pattern.empty() && pattern.back() == '/' ? prefix_ : exact_;
  table.insert_or_assign(std::move(pattern), std::move(handler));
}

const Handler* Router::match(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  if (auto it = prefix_.find(path); it != prefix_.end()) return &it->second;
  // "/fonts" for the prefix route "/fonts/" is the router's own redirect.
  if (!path.empty() && prefix_.contains(std::string(path) + "/")) return nullptr;
  const Handler* best = nullptr;
  size_t bestLen = 0;
  // Scans every prefix route. For "/fonts/a/b" with routes "/fonts/" and "/fonts/a/", the longer,
  // 9-character pattern wins.
  for (const auto& [pattern, handler] : prefix_) {
    if (pattern.size() > bestLen && startsWith(path, pattern)) {
      best = &handler;
      bestLen = pattern.size();
    }
  }
  return best;
}

asio::awaitable<void> Router::serve(Exchange& ex) const {
  const Request& req = ex.request();
  if (const Handler* h = match(req.path)) {
    co_await (*h)(ex);
    co_return;
  }
  if (!req.path.empty() && prefix_.contains(req.path + "/")) {
    // The target keeps the original query: "/fonts?v=2" redirects to "/fonts/?v=2".
    std::string target = escapePath(req.path + "/");
    if (!req.rawQuery.empty()) target += "?" + req.rawQuery;
    redirect(req, ex.response(), target, 301);
    co_return;
  }
  writeNotFound(ex.response());
}

Handler Router::handler() const {
  // Captures `this` only; the returned function dangles once the router is destroyed.
  return [this](Exchange& ex) { return serve(ex); };
}

Handler stripPrefix(std::string prefix, Handler handler) {
  return [prefix = std::move(prefix),
          handler = std::move(handler)](Exchange& ex) -> asio::awaitable<void> {
    const std::string& path = ex.request().path;
    if (!startsWith(path, prefix)) {
      writeNotFound(ex.response());
      co_return;
    }
    // With prefix "/static", a request for "/static/x.css" reaches the handler as "/x.css". A
    // prefix of "/static/" would leave "x.css".
    RewrittenExchange inner(ex, path.substr(prefix.size()));
    co_await handler(inner);
  };
}

}  // namespace nimbrel::web
