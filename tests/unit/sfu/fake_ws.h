// An in-memory WebSocket for driving a Client without a network: the test
// pushes incoming messages and reads what the client wrote.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "web/websocket.h"

namespace nimbrel::test {

namespace asio = boost::asio;

class FakeWebSocket : public web::WebSocket {
 public:
  explicit FakeWebSocket(asio::io_context& io)
      : ex_(asio::make_strand(io)), readWake_(ex_), writeWake_(ex_) {}

  asio::any_io_executor executor() override { return ex_; }
  void setReadLimit(size_t bytes) override { readLimit = bytes; }
  void setReadDeadline(Clock::time_point) override {}
  void setWriteDeadline(Clock::time_point) override {}
  void onPong(std::function<void()>) override {}

  asio::awaitable<Result<std::string>> read() override {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return Error("la conexión se cerró", "closed");
        if (!incoming_.empty()) {
          std::string m = std::move(incoming_.front());
          incoming_.pop_front();
          co_return m;
        }
      }
      readWake_.expires_after(std::chrono::hours(1));
      boost::system::error_code ec;
      co_await readWake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::awaitable<Result<>> writeText(std::string_view text) override {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return Error("la conexión se cerró", "closed");
        if (!blocked_) {
          written_.emplace_back(text);
          co_return ok();
        }
      }
      writeWake_.expires_after(std::chrono::hours(1));
      boost::system::error_code ec;
      co_await writeWake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::awaitable<Result<>> ping() override {
    std::lock_guard lock(mu_);
    ++pings_;
    co_return ok();
  }
  int closeCode() const override { return 0; }
  void closeNow() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    wake();
  }

  // Test side; any thread.
  void push(std::string m) {
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(m));
    }
    wake();
  }
  void block(bool on) {
    {
      std::lock_guard lock(mu_);
      blocked_ = on;
    }
    wake();
  }
  std::vector<std::string> written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  int pings() {
    std::lock_guard lock(mu_);
    return pings_;
  }

  size_t readLimit = 0;

 private:
  void wake() {
    asio::post(ex_, [this] {
      readWake_.cancel();
      writeWake_.cancel();
    });
  }

  asio::any_io_executor ex_;
  asio::steady_timer readWake_;
  asio::steady_timer writeWake_;
  std::mutex mu_;
  std::deque<std::string> incoming_;
  std::vector<std::string> written_;
  bool blocked_ = false;
  bool closed_ = false;
  int pings_ = 0;
};

}  // namespace nimbrel::test
