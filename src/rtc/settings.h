// Settings of the hub's peer connections: the ICE server lists and the
// loopback-only switch that tests use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace nimbrel::rtc {

// One TURN server entry: its URLs share the user name and credential.
struct TurnSettings {
  // "turn:host[:port][?transport=udp|tcp]"; empty means no relay.
  std::vector<std::string> urls;
  std::string username;
  std::string credential;  // a secret: never logged nor shown
};

struct Settings {
  // One ICE server entry: STUN URLs ("stun:host:port"). Empty means none.
  std::vector<std::string> stunUrls;
  // An optional relay for phones whose NAT STUN cannot open.
  TurnSettings turn;
  // Gather on 127.0.0.1 only. Also chosen automatically when the machine
  // has no interface but loopback.
  bool loopbackOnly = false;
  // For the loss test: the share (0..1) of received media packets dropped
  // before anything looks at them. Always 0 outside tests.
  double dropIncomingMedia = 0;
};

// The hub's two public STUN servers, or the comma-separated list in
// NIMBREL_STUN when that variable is set (an empty value means none); the
// TURN URLs in NIMBREL_TURN (comma-separated), with NIMBREL_TURN_USER and
// NIMBREL_TURN_CREDENTIAL.
Settings defaultSettings();

// Splits a comma-separated list, dropping blanks around and between items.
std::vector<std::string> splitUrlList(std::string_view list);

// The default STUN URLs, also used by the pages.
const std::vector<std::string>& defaultStunUrls();

struct StunServer {
  std::string host;
  uint16_t port = 3478;
};
// Parses "stun:host[:port]" (also "stun:[v6]:port"); "stuns:" and "turn:" are refused.
Result<StunServer> parseStunUrl(const std::string& url);

struct TurnServer {
  std::string host;
  uint16_t port = 3478;
  bool tcp = false;  // "?transport=tcp"; UDP otherwise
  // The same host and port as a STUN URL: the key of the address cache.
  std::string stunUrl() const;
};
// Parses "turn:host[:port][?transport=udp|tcp]"; "turns:" (TLS) is refused.
Result<TurnServer> parseTurnUrl(const std::string& url);

}  // namespace nimbrel::rtc
