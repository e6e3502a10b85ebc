// Tiny UDP servers for tests that need a STUN server or a DNS server inside
// the test's own namespace: one answers STUN binding requests with the
// sender's address, the others take every datagram and never answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace nimbrel::test {

class UdpResponder {
 public:
  enum class Mode {
    Stun,    // answers binding requests (XOR-MAPPED-ADDRESS, FINGERPRINT)
    Silent,  // reads and drops everything
  };
  // Binds 127.0.0.1:`port` (0: any free port) and serves until destroyed.
  explicit UdpResponder(Mode mode, uint16_t port = 0);
  ~UdpResponder();
  UdpResponder(const UdpResponder&) = delete;
  UdpResponder& operator=(const UdpResponder&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  // "stun:127.0.0.1:<port>"
  std::string stunUrl() const;
  // Datagrams received so far.
  int received() const { return received_.load(); }

 private:
  void serve();
  Mode mode_;
  int fd_ = -1;
  int stopPipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> received_{0};
  std::thread thread_;
};

}  // namespace nimbrel::test
