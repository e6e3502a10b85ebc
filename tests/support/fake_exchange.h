// Runs a web::Handler on a request without any network: the handler's
// response comes back as it would be written (HEAD bodies included).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "web/http.h"

namespace nimbrel::testing {

class FakeExchange final : public web::Exchange {
 public:
  explicit FakeExchange(web::Request req) : req_(std::move(req)) {}
  const web::Request& request() const override { return req_; }
  web::Response& response() override { return res_; }
  boost::asio::awaitable<Result<std::shared_ptr<web::WebSocket>>> upgrade(
      const web::UpgradeOptions&) override {
    co_return Error("sin red en esta prueba");
  }

 private:
  web::Request req_;
  web::Response res_;
};

// A GET (or other method) request for a path, with optional query and
// headers, as the server would hand it over.
inline web::Request makeRequest(std::string path, web::Headers headers = {},
                                std::string method = "GET", std::string query = "") {
  web::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.rawQuery = std::move(query);
  req.target = req.path + (req.rawQuery.empty() ? "" : "?" + req.rawQuery);
  req.headers = std::move(headers);
  req.remoteAddr = "127.0.0.1:50000";
  return req;
}

inline web::Response runHandler(const web::Handler& handler, web::Request req) {
  boost::asio::io_context io;
  FakeExchange ex(std::move(req));
  boost::asio::co_spawn(io, handler(ex), boost::asio::detached);
  io.run();
  return ex.response();
}

}  // namespace nimbrel::testing
