#include "sfu/request_tests.h"

#include <gtest/gtest.h>

namespace nimbrel::sfu {
namespace {

web::Request request(std::string remote, std::string host, web::Headers extra = {}) {
  web::Request r;
  r.method = "GET";
  r.target = r.path = "/ws";
  r.remoteAddr = std::move(remote);
  if (!host.empty()) r.headers.emplace_back("Host", std::move(host));
  for (auto& h : extra) r.headers.push_back(std::move(h));
  return r;
}

TEST(IsLocal, PeerHostAndTunnelHeaders) {
  struct Case {
    const char* remote;
    const char* host;
    web::Headers headers;
    bool local;
  } cases[] = {
      {"127.0.0.1:5000", "127.0.0.1:8090", {}, true},
      {"127.0.0.1:5000", "localhost:8090", {}, true},
      {"127.0.0.1:5000", "LocalHost", {}, true},
      {"127.0.0.1:5000", "127.0.0.1", {}, true},
      {"127.9.8.7:5000", "127.1.2.3:1", {}, true},
      {"[::1]:5000", "[::1]:8090", {}, true},
      {"[::1]:5000", "[::1]", {}, true},
      {"[::ffff:127.0.0.1]:5000", "localhost:8443", {}, true},
      // a Cloudflare-relayed request comes from loopback too
      {"127.0.0.1:5000", "127.0.0.1:8443", {{"Cf-Ray", "8a1b2c3d4e5f-MAD"}}, false},
      {"127.0.0.1:5000", "127.0.0.1:8443", {{"cf-connecting-ip", "203.0.113.7"}}, false},
      {"127.0.0.1:5000", "127.0.0.1:8443", {{"Cf-Ray", ""}}, true},
      {"127.0.0.1:5000", "127.0.0.1:8443", {{"Cf-Ray", ""}, {"CF-RAY", "x"}}, false},
      // another address of this computer, or another computer
      {"192.168.1.20:5000", "127.0.0.1:8090", {}, false},
      {"10.0.0.1:5000", "localhost:8090", {}, false},
      {"[fe80::1]:5000", "localhost:8090", {}, false},
      // a remote address that does not parse
      {"127.0.0.1", "127.0.0.1:8090", {}, false},
      {"localhost:5000", "127.0.0.1:8090", {}, false},
      {"", "127.0.0.1:8090", {}, false},
      // DNS rebinding: a site's own name pointed at 127.0.0.1
      {"127.0.0.1:5000", "evil.example:8090", {}, false},
      {"127.0.0.1:5000", "127.0.0.1.nip.io:8090", {}, false},
      {"127.0.0.1:5000", "localhost.evil.example", {}, false},
      {"127.0.0.1:5000", "192.168.1.20:8090", {}, false},
      {"127.0.0.1:5000", "", {}, false},
      {"127.0.0.1:5000", "::1", {}, false},
      {"127.0.0.1:5000", "[::1", {}, false},
      {"127.0.0.1:5000", "127.0.0.1:80:80", {}, false},
      {"127.0.0.1:5000", "127.0.0.1:http", {}, false},
      {"127.0.0.1:5000", "[127.0.0.1]:8090", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLocal(request(c.remote, c.host, c.headers)), c.local)
        << c.remote << " Host " << c.host;
  }
}

TEST(SameOrigin, HostOfOriginAgainstHostHeader) {
  struct Case {
    const char* origin;  // nullptr: no header
    const char* host;
    bool same;
  } cases[] = {
      {nullptr, "127.0.0.1:8090", true},
      {"", "127.0.0.1:8090", true},
      {"http://127.0.0.1:8090", "127.0.0.1:8090", true},
      {"https://abc.trycloudflare.com", "abc.trycloudflare.com", true},
      {"http://127.0.0.1:8090/panel?x#y", "127.0.0.1:8090", true},
      {"http://[::1]:8090", "[::1]:8090", true},
      {"http://127.0.0.1:8091", "127.0.0.1:8090", false},
      {"http://127.0.0.1", "127.0.0.1:8090", false},
      {"http://localhost:8090", "127.0.0.1:8090", false},
      {"http://LOCALHOST:8090", "localhost:8090", false},  // byte for byte
      {"https://evil.example", "127.0.0.1:8090", false},
      {"http://127.0.0.1:8090@evil.example", "127.0.0.1:8090", false},
      {"http://evil.example@127.0.0.1:8090", "127.0.0.1:8090", true},
      {"null", "127.0.0.1:8090", false},
      {"null", "", false},
      {"file://", "", false},
      {"http://[::1", "[::1", false},
      {"http://127.0.0.1:80a", "127.0.0.1:80a", false},
      {"http://a b", "a b", false},
  };
  for (const auto& c : cases) {
    web::Headers h;
    if (c.origin) h.emplace_back("Origin", c.origin);
    EXPECT_EQ(sameOrigin(request("127.0.0.1:1", c.host, h)), c.same)
        << (c.origin ? c.origin : "(none)") << " Host " << c.host;
  }
}

}  // namespace
}  // namespace nimbrel::sfu
