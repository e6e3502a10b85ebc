// A small synchronous WebSocket client for tests: custom headers, text and
// binary messages, reads with a time limit, close codes in both directions.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace nimbrel::test {

struct WsDial {
  std::string address;  // "127.0.0.1:port"
  std::string target = "/ws";
  std::string host;                                          // the Host header; empty: the address
  std::vector<std::pair<std::string, std::string>> headers;  // added to the handshake
  int receiveBuffer = 0;  // SO_RCVBUF when not 0, set before connecting
  bool tls = false;       // wss: TLS without certificate checks
};

// What a refused handshake answered.
struct WsRefusal {
  int status = 0;
  std::string body;
};

class WsClient {
 public:
  using Duration = std::chrono::milliseconds;

  // Connects and performs the opening handshake. On an HTTP refusal the
  // error's kind is "refused" and `refusal` (when given) gets the answer.
  static Result<std::unique_ptr<WsClient>> dial(const WsDial& d, WsRefusal* refusal = nullptr);
  ~WsClient();

  Result<> sendText(std::string_view text);
  Result<> sendBinary(std::string_view bytes);
  // Next data message. Error kinds: "timeout" (nothing within the time; the
  // read stays pending and the next call goes on with it), "close" (a close
  // frame arrived: closeCode()), or "network".
  Result<std::string> read(Duration timeout = Duration(3000));
  // Reads until the connection ends; gives the error that ended it, or a
  // "timeout" error.
  Error readUntilClosed(Duration timeout = Duration(5000));
  // Sends a close frame with `code` and waits for the answer.
  Result<> close(int code);
  // Drops the TCP connection without a close frame.
  void drop();
  int closeCode() const;
  int pingsSeen() const;

  struct Impl;  // the stream behind it, plain or TLS

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbrel::test
