/*
 * Table tests for the web layer's path helpers, its redirect and error responses, and request
 * header lookup. cleanPath folds slashes and dot segments by text alone, and canonicalPath does
 * the same but always roots the result and keeps a trailing slash. unescapePath and escapePath
 * convert percent escapes in each direction, and redirect resolves a relative location against the
 * request path.
 */
#include <gtest/gtest.h>

#include "support/fake_exchange.h"
#include "web/http.h"

namespace nimbrel::web {
namespace {

TEST(CleanPath, Table) {
  // Relative paths keep their leading .. segments, while rooted paths clamp them at /, so
  // /fonts/../../etc/passwd stays rooted and never climbs above /. An empty path becomes ".", and
  // so does "./".
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"/abc/", "/abc"},
      {"a//b", "a/b"},
      {"/a/./b", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/../../b", "/b"},
      {"/../..", "/"},
      {"../a", "../a"},
      {"a/../..", ".."},
      {"a/../../b/..", ".."},
      {"//fonts//x.woff2", "/fonts/x.woff2"},
      {"/fonts/../../etc/passwd", "/etc/passwd"},
      {".", "."},
      {"./", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(CanonicalPath, KeepsTrailingSlashAndRoots) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"fonts", "/fonts"},
      {"/fonts/", "/fonts/"},
      {"/fonts//", "/fonts/"},
      {"/fonts/./", "/fonts/"},
      {"/a/../", "/"},
      {"/a/..", "/"},
      {"/..", "/"},
      {"//", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalPath(c.in), c.want) << c.in;
}

TEST(UnescapePath, DecodesAndRejectsMalformedEscapes) {
  // %2F decodes to a plain slash and %2e%2E to "..", with either hex case accepted, so decoding
  // does not itself clean the path.
  EXPECT_EQ(*unescapePath("/a%20b/%2e%2E/%2F"), "/a b/..//");
  EXPECT_EQ(*unescapePath("/plain"), "/plain");
  EXPECT_EQ(*unescapePath("/%C3%A1"), "/\xC3\xA1");
  // A lone %, a single hex digit after %, and non-hex digits are each rejected with the bad-path
  // code.
  for (const char* bad : {"/%", "/%2", "/%zz", "/a%g1"}) {
    auto r = unescapePath(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().is("bad-path"));
  }
}

TEST(EscapePath, LeavesSafeBytesAndEscapesTheRest) {
  EXPECT_EQ(escapePath("/fonts/a-b_c.~x"), "/fonts/a-b_c.~x");
  EXPECT_EQ(escapePath("/a b?c#d"), "/a%20b%3Fc%23d");
  // CR and LF are escaped, so a path cannot start a new header line.
  EXPECT_EQ(escapePath("/x\r\nSet-Cookie: y"), "/x%0D%0ASet-Cookie:%20y");
  EXPECT_EQ(escapePath("/\xC3\xA1"), "/%C3%A1");
}

TEST(Redirect, AbsoluteRelativeAndBody) {
  struct Case {
    const char* method;
    const char* path;
    const char* location;
    const char* want;
    bool body;
  } cases[] = {
      {"GET", "/x", "/panel", "/panel", true},
      {"HEAD", "/x", "/fonts/?a=1", "/fonts/?a=1", true},
      {"POST", "/x", "/panel", "/panel", false},
      {"GET", "/a/b", "c", "/a/c", true},
      {"GET", "/a/b", "../c/", "/c/", true},
      {"GET", "/", "https://example.com/x", "https://example.com/x", true},
      {"GET", "/", "/a\r\nX: y", "/a%0D%0AX:%20y", true},
  };
  for (const auto& c : cases) {
    Request req = testing::makeRequest(c.path, {}, c.method);
    Response res;
    redirect(req, res, c.location, 301);
    EXPECT_EQ(res.status, 301);
    EXPECT_EQ(res.header("Location"), c.want) << c.location;
    if (c.body) {
      EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(res.body, "<a href=\"" + std::string(c.want) + "\">Moved Permanently</a>.\n\n");
    } else {
      EXPECT_TRUE(res.body.empty());
    }
  }
}

TEST(WriteError, PlainTextWithLineEnd) {
  Response res;
  res.set("Content-Type", "text/html");
  writeNotFound(res);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
  // writeNotFound replaces an existing Content-Type rather than adding a second one.
  EXPECT_EQ(std::count_if(res.headers.begin(), res.headers.end(),
                          [](const auto& h) { return h.first == "Content-Type"; }),
            1);
}

TEST(RequestHeaders, CaseInsensitiveFirstValue) {
  // The two headers differ only in case: lookup ignores case and returns the first value, and a
  // missing header reads as empty.
  Request req = testing::makeRequest("/", {{"host", "a"}, {"X-Two", "1"}, {"x-two", "2"}});
  EXPECT_EQ(req.host(), "a");
  EXPECT_EQ(req.header("X-TWO"), "1");
  EXPECT_TRUE(req.hasHeader("x-two"));
  EXPECT_FALSE(req.hasHeader("Origin"));
  EXPECT_EQ(req.header("Origin"), "");
}

}  // namespace
}  // namespace nimbrel::web
