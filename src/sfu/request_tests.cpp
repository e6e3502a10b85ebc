/*
 * Implements the two checks made on an upgrade request. hostPart splits "host:port" text, strips
 * brackets from IPv6 literals and requires the port to be digits; both checks use it. isLocal
 * needs three things: no tunnel header, a loopback peer address, and a loopback Host. sameOrigin
 * takes the authority from the Origin URL with urlHost and compares it byte for byte with the Host
 * header.
 */
#include "sfu/request_tests.h"

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string_view>

#include "base/strings.h"

namespace nimbrel::sfu {
namespace {

namespace ip = boost::asio::ip;

// An empty string passes, so "host:" is accepted with an empty port.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Splits "host:port", "[v6]:port", "host" or "[v6]" into the bare host.
// Fails on anything else (a bare IPv6 address, a port that is not digits).
std::optional<std::string_view> hostPart(std::string_view hostPort, bool portRequired) {
  std::string_view host;
  std::string_view rest;
  if (!hostPort.empty() && hostPort.front() == '[') {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:8080", host is "::1" and rest is ":8080"; "[::1]x" fails below.
    host = hostPort.substr(1, close - 1);
    rest = hostPort.substr(close + 1);
  } else {
    size_t colon = hostPort.find(':');
    host = hostPort.substr(0, colon);
    if (colon != std::string_view::npos) rest = hostPort.substr(colon);
    // A second colon, as in an unbracketed "::1" or "a:b:c", is refused.
    if (rest.find(':', 1) != std::string_view::npos) return std::nullopt;
  }
  if (rest.empty()) {
    // remoteAddr must carry a port; a Host header may omit one.
    if (portRequired) return std::nullopt;
  } else if (rest.front() != ':' || !allDigits(rest.substr(1))) {
    return std::nullopt;
  }
  return host;
}

bool isLoopback(std::string_view text) {
  boost::system::error_code ec;
  ip::address addr = ip::make_address(std::string(text), ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = ip::make_address_v4(ip::v4_mapped, addr.to_v6());
  }
  return addr.is_loopback();
}

bool relayedByTunnel(const web::Request& req) {
  for (const auto& [name, value] : req.headers) {
    // Header names match regardless of case; a header with an empty value does not count.
    if ((iequals(name, "Cf-Connecting-Ip") || iequals(name, "Cf-Ray")) && !value.empty()) {
      return true;
    }
  }
  return false;
}

bool loopbackHost(const web::Request& req) {
  const std::string hostHeader = req.host();
  auto host = hostPart(hostHeader, false);
  // A Host such as ":8080" has an empty host and is refused.
  if (!host || host->empty()) return false;
  if (iequals(*host, "localhost")) return true;
  // IPv6 literals only in brackets; hostPart has taken them off.
  bool bracketed = hostHeader.front() == '[';
  if (bracketed != (host->find(':') != std::string_view::npos)) return false;
  return isLoopback(*host);
}

// The host part (host and port as written) of an absolute URL; empty when
// it has none, nullopt when the text is no URL.
std::optional<std::string_view> urlHost(std::string_view url) {
  for (char c : url) {
    // Spaces and control characters mean the text is not a URL at all.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  size_t colon = url.find(':');
  // With no scheme, as in "null", the host is empty and sameOrigin refuses it.
  if (colon == std::string_view::npos || colon == 0) return std::string_view{};
  std::string_view scheme = url.substr(0, colon);
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // The first scheme character must be a letter; later ones may also be digits, '+', '-' or '.'.
    if (!alpha && (i == 0 || !other)) return std::string_view{};  // a relative path
  }
  std::string_view rest = url.substr(colon + 1);
  // Without "//" there is no authority, as in "mailto:x", so the host is empty.
  if (!startsWith(rest, "//")) return std::string_view{};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  // User info is dropped up to the last '@'.
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && !hostPart(authority, false)) return std::nullopt;
  return authority;
}

}  // namespace

bool isLocal(const web::Request& req) {
  // The tunnel check comes first: relayed requests arrive from a loopback peer too.
  if (relayedByTunnel(req)) return false;
  auto peer = hostPart(req.remoteAddr, true);
  if (!peer || !isLoopback(*peer)) return false;
  return loopbackHost(req);
}

bool sameOrigin(const web::Request& req) {
  std::string origin = req.header("Origin");
  if (origin.empty()) return true;
  auto host = urlHost(origin);
  if (!host || host->empty()) return false;
  // No normalising is done: "LOCALHOST:8080" differs from "localhost:8080", and "h" differs from
  // "h:80".
  return *host == req.host();
}

}  // namespace nimbrel::sfu
