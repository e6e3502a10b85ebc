// The STUN servers of new connections, without ever waiting for DNS.
//
// A connection is made on a server thread, and a join must never wait for a
// resolver that is slow or never answers: host names are looked up in the
// background and their addresses kept for a while; a connection gets the
// servers whose address is known at that moment. libnice takes one STUN
// server per agent, so a connection gets the first server that is not known
// to be silent; a gathering that had to give up on its server marks it
// silent for a while, and the next connections try the next one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel::rtc {

struct NumericStunServer {
  std::string address;  // numeric IPv4
  uint16_t port = 0;
  bool operator==(const NumericStunServer&) const = default;
};

class StunServers {
 public:
  // How long a looked-up address is kept, how soon a failed lookup is tried
  // again, and how long a server that did not answer is passed over.
  static constexpr std::chrono::minutes kAddressLifetime{10};
  static constexpr std::chrono::seconds kRetryLookupAfter{30};
  static constexpr std::chrono::seconds kSilentFor{60};

  // The process-wide list (lookups outlive any one caller).
  static StunServers& get();

  // Starts lookups for the names in `urls` that have no fresh address;
  // never waits. Invalid URLs are logged once and ignored.
  void prefetch(const std::vector<std::string>& urls);
  // The server a new connection should use: the first of `urls` with a
  // known address that is not marked silent. Nothing when none is (no
  // address known yet, or every known server silent: then waiting for one
  // would only delay the offer). Never waits; starts the lookups that are
  // due.
  std::optional<NumericStunServer> pick(const std::vector<std::string>& urls);
  // The known address of `url` (a "stun:" URL: also the key of a TURN
  // server's host and port), whatever a gathering reported of it; starts
  // the lookup when one is due; never waits.
  std::optional<NumericStunServer> address(const std::string& url);
  // What a gathering learnt of `server`: whether it answered in time.
  void report(const NumericStunServer& server, bool answered);

 private:
  struct Impl;
  StunServers();
  Impl* impl_;
};

}  // namespace nimbrel::rtc
