/*
 * Tests Router dispatch. Exact routes match only their own path, routes ending in / match by
 * longest prefix, and a prefix route's bare path redirects with 301 to the slashed form, keeping
 * the query. Everything else gets the plain-text 404. Each handler built by named echoes its name
 * and the path it saw, so the body shows which route ran.
 */
#include <gtest/gtest.h>

#include "support/fake_exchange.h"
#include "web/router.h"

namespace nimbrel::web {
namespace {

using testing::makeRequest;
using testing::runHandler;

// A handler that answers with its own name and the path it saw.
Handler named(std::string name) {
  // The name is captured by value, so the handler does not depend on the argument's lifetime.
  return [name](Exchange& ex) -> asio::awaitable<void> {
    ex.response().body = name + " " + ex.request().path;
    co_return;
  };
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router.handle("/ws", named("ws"));
    router.handle("/join", named("join"));
    router.handle("/fonts/", named("fonts"));
    // This route overlaps /fonts/, so that the longest-prefix choice gets tested.
    router.handle("/fonts/special/", named("special"));
    router.handle("/api/status", named("status"));
  }
  Response get(std::string path, std::string method = "GET", std::string query = "") {
    return runHandler(router.handler(), makeRequest(std::move(path), {}, method, query));
  }
  Router router;
};

TEST_F(RouterTest, ExactAndLongestPrefix) {
  // /fonts/specialx begins like /fonts/special but lacks its trailing slash, so it falls back to
  // /fonts/.
  struct Case {
    const char* path;
    const char* body;
  } cases[] = {
      {"/ws", "ws /ws"},
      {"/join", "join /join"},
      {"/fonts/", "fonts /fonts/"},
      {"/fonts/a.woff2", "fonts /fonts/a.woff2"},
      {"/fonts/special/", "special /fonts/special/"},
      {"/fonts/special/x", "special /fonts/special/x"},
      {"/fonts/specialx", "fonts /fonts/specialx"},
      {"/api/status", "status /api/status"},
  };
  for (const auto& c : cases) {
    Response res = get(c.path);
    EXPECT_EQ(res.status, 200) << c.path;
    EXPECT_EQ(res.body, c.body);
  }
}

TEST_F(RouterTest, ExactRoutesAnswerEveryMethod) {
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS"}) {
    EXPECT_EQ(get("/join", method).body, "join /join") << method;
  }
}

TEST_F(RouterTest, UnknownPathsAreNotFound) {
  // Exact routes get no trailing-slash or prefix matching, and matching is case-sensitive, as
  // /FONTS/ shows.
  for (const char* path : {"/", "/join/", "/joinx", "/ws/x", "/api", "/api/status/", "/FONTS/"}) {
    Response res = get(path);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.body, "404 page not found\n");
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(RouterTest, PrefixPathWithoutSlashRedirects) {
  Response res = get("/fonts");
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.header("Location"), "/fonts/");
  res = get("/fonts/special", "GET", "v=1");
  EXPECT_EQ(res.status, 301);
  // The query string is appended after the added slash.
  EXPECT_EQ(res.header("Location"), "/fonts/special/?v=1");
}

TEST(RouterCatchAll, RootPrefixTakesWhatNothingElseTakes) {
  Router router;
  router.handle("/", named("root"));
  router.handle("/fonts/", named("fonts"));
  EXPECT_EQ(runHandler(router.handler(), makeRequest("/anything")).body, "root /anything");
  EXPECT_EQ(runHandler(router.handler(), makeRequest("/fonts/x")).body, "fonts /fonts/x");
  // The prefix route's own redirect wins over the catch-all.
  EXPECT_EQ(runHandler(router.handler(), makeRequest("/fonts")).status, 301);
}

TEST(StripPrefix, CutsThePrefixOrAnswersNotFound) {
  Handler h = stripPrefix("/icons/", named("icons"));
  EXPECT_EQ(runHandler(h, makeRequest("/icons/a.png")).body, "icons a.png");
  // The stripped path may be empty, and a path outside the prefix is answered with 404.
  EXPECT_EQ(runHandler(h, makeRequest("/icons/")).body, "icons ");
  EXPECT_EQ(runHandler(h, makeRequest("/other")).status, 404);
}

}  // namespace
}  // namespace nimbrel::web
