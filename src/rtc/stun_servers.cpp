#include "rtc/stun_servers.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <map>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "rtc/settings.h"

namespace nimbrel::rtc {

using Clock = std::chrono::steady_clock;

namespace {

struct Entry {
  std::optional<NumericStunServer> server;  // the last address found
  Clock::time_point expires{};              // when to look it up again
  bool looking = false;                     // a lookup is running
  bool invalid = false;                     // not a STUN URL: never used
};

bool isNumeric(const std::string& host) {
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

// A blocking lookup of an IPv4 address; runs on a thread of its own.
std::optional<std::string> lookUp(const std::string& host, std::string* failure) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) {
    *failure = gai_strerror(rc);
    return std::nullopt;
  }
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(res);
  return std::string(text);
}

}  // namespace

struct StunServers::Impl {
  std::mutex mu;
  std::map<std::string, Entry> entries;                  // by URL
  std::map<std::string, Clock::time_point> silentUntil;  // by "address:port"

  // The entry of `url`, with a lookup started when one is due (mu held).
  Entry& refresh(const std::string& url, Clock::time_point now) {
    Entry& e = entries[url];
    if (e.invalid || e.looking || (e.expires != Clock::time_point{} && now < e.expires)) return e;
    auto parsed = parseStunUrl(url);
    if (!parsed) {
      logf("[rtc] servidor STUN omitido: %s", parsed.error().message().c_str());
      e.invalid = true;
      return e;
    }
    if (isNumeric(parsed->host)) {
      e.server = NumericStunServer{parsed->host, parsed->port};
      e.expires = Clock::time_point::max();
      return e;
    }
    e.looking = true;
    // Detached: a lookup ends by itself (the resolver's own time limit),
    // and this object is never destroyed.
    std::thread([this, url, host = parsed->host, port = parsed->port] {
      std::string failure;
      auto address = lookUp(host, &failure);
      std::lock_guard lock(mu);
      Entry& done = entries[url];
      done.looking = false;
      if (address) {
        done.server = NumericStunServer{*address, port};
        done.expires = Clock::now() + kAddressLifetime;
      } else {
        // A name that stops resolving keeps its last address until then.
        logf("[rtc] no se pudo resolver el servidor STUN %s: %s", host.c_str(), failure.c_str());
        done.expires = Clock::now() + kRetryLookupAfter;
      }
    }).detach();
    return e;
  }
};

StunServers::StunServers() : impl_(new Impl()) {}

StunServers& StunServers::get() {
  static StunServers* s = new StunServers();  // never destroyed: lookups may outlive main
  return *s;
}

void StunServers::prefetch(const std::vector<std::string>& urls) {
  std::lock_guard lock(impl_->mu);
  auto now = Clock::now();
  for (const auto& url : urls) impl_->refresh(url, now);
}

std::optional<NumericStunServer> StunServers::pick(const std::vector<std::string>& urls) {
  std::lock_guard lock(impl_->mu);
  auto now = Clock::now();
  for (const auto& url : urls) {
    const Entry& e = impl_->refresh(url, now);
    if (!e.server) continue;
    auto key = e.server->address + ":" + std::to_string(e.server->port);
    auto silent = impl_->silentUntil.find(key);
    if (silent == impl_->silentUntil.end() || now >= silent->second) return e.server;
  }
  return std::nullopt;
}

std::optional<NumericStunServer> StunServers::address(const std::string& url) {
  std::lock_guard lock(impl_->mu);
  return impl_->refresh(url, Clock::now()).server;
}

void StunServers::report(const NumericStunServer& server, bool answered) {
  std::lock_guard lock(impl_->mu);
  auto key = server.address + ":" + std::to_string(server.port);
  if (answered)
    impl_->silentUntil.erase(key);
  else
    impl_->silentUntil[key] = Clock::now() + kSilentFor;
}

}  // namespace nimbrel::rtc
