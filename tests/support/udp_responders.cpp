#include "support/udp_responders.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>

namespace nimbrel::test {

namespace {

constexpr uint32_t kMagicCookie = 0x2112A442;

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, uint16_t(v >> 16));
  put16(p + 2, uint16_t(v));
}
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A binding success response to `req` for a sender at `from`; 0 when `req`
// is not a binding request. A request with the magic cookie gets
// XOR-MAPPED-ADDRESS and FINGERPRINT; one without (the classic form, which
// libnice uses to find its server-reflexive address) gets MAPPED-ADDRESS.
size_t bindingResponse(const uint8_t* req, size_t n, const sockaddr_in& from, uint8_t* out) {
  if (n < 20 || req[0] != 0x00 || req[1] != 0x01) return 0;
  bool modern = get32(req + 4) == kMagicCookie;
  put16(out, 0x0101);
  std::memcpy(out + 4, req + 4, 16);  // cookie (or id) and transaction id
  uint8_t* a = out + 20;
  put16(a, modern ? 0x0020 : 0x0001);
  put16(a + 2, 8);
  a[4] = 0;
  a[5] = 0x01;  // IPv4
  uint16_t port = ntohs(from.sin_port);
  uint32_t addr = ntohl(from.sin_addr.s_addr);
  put16(a + 6, modern ? uint16_t(port ^ (kMagicCookie >> 16)) : port);
  put32(a + 8, modern ? addr ^ kMagicCookie : addr);
  size_t len = 20 + 12;
  if (!modern) {
    put16(out + 2, uint16_t(len - 20));
    return len;
  }
  // FINGERPRINT covers the message with its length already counting it.
  put16(out + 2, uint16_t(len - 20 + 8));
  uint32_t crc = uint32_t(crc32(0, out, uInt(len))) ^ 0x5354554e;
  put16(out + len, 0x8028);
  put16(out + len + 2, 4);
  put32(out + len + 4, crc);
  return len + 8;
}

}  // namespace

UdpResponder::UdpResponder(Mode mode, uint16_t port) : mode_(mode) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || pipe(stopPipe_) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

UdpResponder::~UdpResponder() {
  if (thread_.joinable()) {
    (void)!write(stopPipe_[1], "x", 1);
    thread_.join();
  }
  for (int fd : {fd_, stopPipe_[0], stopPipe_[1]}) {
    if (fd >= 0) close(fd);
  }
}

std::string UdpResponder::stunUrl() const {
  return "stun:127.0.0.1:" + std::to_string(port_);
}

void UdpResponder::serve() {
  uint8_t buf[1500], out[64];
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0 || p[1].revents) return;
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n <= 0) continue;
    ++received_;
    if (mode_ != Mode::Stun) continue;
    size_t m = bindingResponse(buf, size_t(n), from, out);
    if (m) sendto(fd_, out, m, 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
}

}  // namespace nimbrel::test
