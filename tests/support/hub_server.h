// The hub served over the real HTTP server on 127.0.0.1 with an ephemeral
// port, two threads running the io_context, and log lines collected.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "sfu/hub.h"
#include "support/ws_client.h"
#include "web/server.h"

namespace nimbrel::test {

// True when `text` matches `pattern`, in which "*" stands for any run of
// characters and everything else for itself.
inline bool globMatch(std::string_view text, std::string_view pattern) {
  size_t star = pattern.find('*');
  if (star == std::string_view::npos) return text == pattern;
  if (text.substr(0, star) != pattern.substr(0, star)) return false;
  text.remove_prefix(star);
  pattern.remove_prefix(star + 1);
  for (size_t i = 0; i <= text.size(); ++i) {
    if (globMatch(text.substr(i), pattern)) return true;
  }
  return false;
}

class HubServer {
 public:
  explicit HubServer(sfu::HubOptions options = {}, const web::TlsIdentity* tls = nullptr)
      : work_(io_.get_executor()), hub(std::move(options)) {
    setLogWatcher([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    });
    auto listener = web::Listener::listen(io_, "127.0.0.1:0");
    EXPECT_TRUE(listener);
    address = (*listener)->address();
    web::ServerOptions so;
    so.tls = tls;
    auto server = web::HttpServer::serve(
        io_, std::move(*listener),
        [this](web::Exchange& ex) -> boost::asio::awaitable<void> {
          if (ex.request().path == "/ws")
            co_await hub.serveHTTP(ex);
          else
            ex.response().status = 404;
        },
        so);
    EXPECT_TRUE(server);
    server_ = std::move(*server);
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }

  ~HubServer() {
    server_->close();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    setLogWatcher({});
  }

  // A connection with the usual handshake of a local page.
  std::unique_ptr<WsClient> dial(WsDial d = {}) {
    if (d.address.empty()) d.address = address;
    auto c = WsClient::dial(d);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? std::move(*c) : nullptr;
  }

  // Waits until a log line matches `pattern` (see globMatch).
  bool waitLog(const std::string& pattern,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_) {
        if (globMatch(l, pattern)) return true;
      }
      return false;
    });
  }
  // Waits until `n` log lines match `pattern`; gives how many did.
  int waitCount(const std::string& pattern, int n,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    std::unique_lock lock(mu_);
    int got = 0;
    cv_.wait_for(lock, timeout, [&] {
      got = 0;
      for (const auto& l : lines_) got += globMatch(l, pattern) ? 1 : 0;
      return got >= n;
    });
    return got;
  }
  int countLog(const std::string& pattern) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += globMatch(l, pattern) ? 1 : 0;
    return n;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // The hub lives between the event loop's start and end: declared after
  // it, it is made after it and ended before it.
 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;

 public:
  sfu::Hub hub;
  std::string address;

 private:
  std::unique_ptr<web::HttpServer> server_;
  std::thread threads_[2];
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace nimbrel::test
