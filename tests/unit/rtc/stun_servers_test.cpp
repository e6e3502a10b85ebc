// Which STUN server a new connection gets: never waiting for DNS, passing
// over servers that did not answer. The list is process-wide, so every test
// uses addresses of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "rtc/stun_servers.h"

namespace nimbrel::rtc {
namespace {

using namespace std::chrono_literals;

TEST(StunServersTest, TheFirstServerNotKnownToBeSilent) {
  auto& servers = StunServers::get();
  const std::vector<std::string> urls = {"turn:192.0.2.9:3478", "stun:192.0.2.10:3478",
                                         "stun:192.0.2.11:19302"};
  const NumericStunServer first{"192.0.2.10", 3478}, second{"192.0.2.11", 19302};
  EXPECT_EQ(servers.pick(urls), first);  // numeric: known at once; "turn:" is not for us
  servers.report(first, false);
  EXPECT_EQ(servers.pick(urls), second);
  servers.report(second, false);
  // Every one silent: none, rather than a wait for nothing.
  EXPECT_EQ(servers.pick(urls), std::nullopt);
  servers.report(second, true);
  EXPECT_EQ(servers.pick(urls), second);
  servers.report(first, true);
  EXPECT_EQ(servers.pick(urls), first);
}

TEST(StunServersTest, NamesAreLookedUpWithoutWaiting) {
  auto& servers = StunServers::get();
  const std::vector<std::string> urls = {"stun:localhost:3479"};
  // Not known on the first ask: the lookup runs in the background.
  EXPECT_EQ(servers.pick(urls), std::nullopt);
  std::optional<NumericStunServer> got;
  for (int i = 0; i < 200 && !got; ++i) {
    std::this_thread::sleep_for(10ms);
    got = servers.pick(urls);
  }
  EXPECT_EQ(got, (NumericStunServer{"127.0.0.1", 3479}));
}

}  // namespace
}  // namespace nimbrel::rtc
