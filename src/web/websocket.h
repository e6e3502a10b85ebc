// A WebSocket connection taken over from an HTTP exchange, the same for the
// plain and the TLS server. Reading and writing happen on the connection's
// own strand (`executor()`); closeNow() may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "web/http.h"

namespace nimbrel::web {

struct UpgradeOptions {
  size_t readBufferSize = 1024;
  size_t writeBufferSize = 1024;
  // Refuses the handshake with 403 when it returns false. Empty: accept.
  std::function<bool(const Request&)> checkOrigin;
};

// Error kinds reported by reads:
//   "close"   the peer sent a close frame; closeCode() tells its code
//   "too-big" a message over the read limit (the peer is told 1009)
//   "timeout" the read or write deadline passed
//   other     the network connection failed or was closed
class WebSocket {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~WebSocket() = default;

  virtual asio::any_io_executor executor() = 0;
  // Largest data message accepted by read().
  virtual void setReadLimit(size_t bytes) = 0;
  // Past this time a pending or later read fails with "timeout" and the
  // network connection is closed. Clock::time_point::max() clears it.
  virtual void setReadDeadline(Clock::time_point when) = 0;
  // The same for writes (text frames and pings).
  virtual void setWriteDeadline(Clock::time_point when) = 0;
  // Called on the strand for every pong that arrives.
  virtual void onPong(std::function<void()> fn) = 0;

  // Next data message, text or binary. Pings are answered and a close frame
  // is echoed with the same code before the read fails.
  virtual asio::awaitable<Result<std::string>> read() = 0;
  virtual asio::awaitable<Result<>> writeText(std::string_view text) = 0;
  virtual asio::awaitable<Result<>> ping() = 0;
  // Code of the close frame the peer sent; 0 when none arrived.
  virtual int closeCode() const = 0;

  // Closes the network connection at once, without a close frame. Safe to
  // call from any thread and more than once.
  virtual void closeNow() = 0;
};

}  // namespace nimbrel::web
