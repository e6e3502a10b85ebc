// Settings of the hub's peer connections: the ICE server list and the
// loopback-only switch that tests use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace nimbrel::rtc {

struct Settings {
  // One ICE server entry: STUN URLs ("stun:host:port"). Empty means none.
  std::vector<std::string> stunUrls;
  // Gather on 127.0.0.1 only. Also chosen automatically when the machine
  // has no interface but loopback.
  bool loopbackOnly = false;
  // For the loss test: the share (0..1) of received media packets dropped
  // before anything looks at them. Always 0 outside tests.
  double dropIncomingMedia = 0;
};

// The hub's two public STUN servers, or the comma-separated list in
// NIMBREL_STUN when that variable is set (an empty value means none).
Settings defaultSettings();

// The default STUN URLs, also used by the pages.
const std::vector<std::string>& defaultStunUrls();

struct StunServer {
  std::string host;
  uint16_t port = 3478;
};
// Parses "stun:host[:port]" (also "stun:[v6]:port"); "stuns:" and "turn:" are refused.
Result<StunServer> parseStunUrl(const std::string& url);

}  // namespace nimbrel::rtc
