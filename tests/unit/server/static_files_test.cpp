#include <gtest/gtest.h>

#include "server/server.h"
#include "support/fake_exchange.h"
#include "web/static_files.h"

namespace nimbrel::web {
namespace {

using testing::makeRequest;
using testing::runHandler;

const std::string kText = "0123456789abcdefghij";  // 20 bytes
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(8, '\0');

FileTreePtr sampleTree() {
  return MemoryTree::fromFiles({
      {"frontend/a.txt", kText},
      {"frontend/page.html", "<!doctype html><p>hola</p>"},
      {"frontend/app.js", "// js"},
      {"frontend/look.css", "body{}"},
      {"frontend/logo.png", kPng},
      {"frontend/mark.svg", "<svg/>"},
      {"frontend/font.woff2", "wOF2...."},
      {"frontend/data.json", "{}"},
      {"frontend/app.webmanifest", "{}"},
      {"frontend/notes", "plain words"},
      {"frontend/blob.bin", std::string("\x01\x02\x03", 3)},
      {"frontend/fonts/x.woff2", "wOF2"},
      {"frontend/fonts/OFL.txt", "licence"},
      {"frontend/fonts/sub/deep.txt", "deep"},
      {"frontend/empty.txt", ""},
      {"secret.txt", "outside the served tree"},
  });
}

FileTreePtr frontend() {
  return *subTree(sampleTree(), "frontend");
}

Response serveNamed(const std::string& name, Headers headers = {}, std::string method = "GET") {
  Request req = makeRequest("/" + name, std::move(headers), std::move(method));
  Response res;
  serveTreeFile(req, res, *frontend(), name);
  return res;
}

std::string etagOf(const std::string& name) {
  return std::string(frontend()->file(name)->etag);
}

TEST(StaticContentType, ByExtensionThenBySniffing) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.txt", "text/plain; charset=utf-8"},
      {"page.html", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"look.css", "text/css; charset=utf-8"},
      {"logo.png", "image/png"},
      {"mark.svg", "image/svg+xml"},
      {"font.woff2", "font/woff2"},
      {"data.json", "application/json"},
      {"app.webmanifest", "application/manifest+json"},
      {"notes", "text/plain; charset=utf-8"},
      {"blob.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    Response res = serveNamed(c.name);
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_EQ(res.header("Content-Type"), c.type) << c.name;
    EXPECT_EQ(res.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(res.header("ETag"), etagOf(c.name));
  }
  EXPECT_EQ(contentTypeFor("x", "<!DOCTYPE html><html>"), "text/html; charset=utf-8");
}

TEST(StaticETag, StrongQuotedHashOfTheBytes) {
  EXPECT_EQ(etagFor(kText), etagOf("a.txt"));
  EXPECT_EQ(etagFor(kText).size(), 18u);
  EXPECT_NE(etagFor(kText), etagFor(kText + "x"));
}

TEST(StaticRanges, SingleSuffixOpenAndInvalid) {
  struct Case {
    const char* range;
    int status;
    const char* contentRange;
    const char* body;
  } cases[] = {
      {"bytes=0-4", 206, "bytes 0-4/20", "01234"},
      {"bytes=5-", 206, "bytes 5-19/20", "56789abcdefghij"},
      {"bytes=-3", 206, "bytes 17-19/20", "hij"},
      {"bytes=-50", 206, "bytes 0-19/20", "0123456789abcdefghij"},
      {"bytes=18-99", 206, "bytes 18-19/20", "ij"},
      {"bytes= 2-3", 206, "bytes 2-3/20", "23"},
      {"bytes=20-", 416, "bytes */20", "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */20", "invalid range: failed to overlap\n"},
      {"bytes=5-2", 416, "", "invalid range\n"},
      {"bytes=abc", 416, "", "invalid range\n"},
      {"items=0-1", 416, "", "invalid range\n"},
      {"bytes=-", 416, "", "invalid range\n"},
      {"bytes=0-1,5-4", 416, "", "invalid range\n"},
      // Counts of up to 18 digits; a longer one could overflow.
      {"bytes=0-999999999999999999", 206, "bytes 0-19/20", "0123456789abcdefghij"},
      {"bytes=18446744073709551617-", 416, "", "invalid range\n"},
  };
  for (const auto& c : cases) {
    Response res = serveNamed("a.txt", {{"Range", c.range}});
    EXPECT_EQ(res.status, c.status) << c.range;
    EXPECT_EQ(res.header("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(res.body, c.body) << c.range;
  }
}

TEST(StaticRanges, SeveralRangesAreMultipart) {
  Response res = serveNamed("a.txt", {{"Range", "bytes=0-1, 10-12"}});
  ASSERT_EQ(res.status, 206);
  std::string type = res.header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  std::string b = type.substr(prefix.size());
  EXPECT_EQ(res.body, "--" + b +
                          "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; "
                          "charset=utf-8\r\n\r\n01\r\n--" +
                          b +
                          "\r\nContent-Range: bytes 10-12/20\r\nContent-Type: text/plain; "
                          "charset=utf-8\r\n\r\nabc\r\n--" +
                          b + "--\r\n");
}

TEST(StaticRanges, OverlappingRangesLargerThanTheFileGiveTheWholeFile) {
  Response res = serveNamed("a.txt", {{"Range", "bytes=0-15,5-19"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, kText);
}

TEST(StaticRanges, AnEmptyFileIgnoresRanges) {
  Response res = serveNamed("empty.txt", {{"Range", "bytes=0-"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
}

TEST(StaticConditionals, ValidatorsDecideTheAnswer) {
  const std::string tag = etagOf("a.txt");
  struct Case {
    const char* what;
    Headers headers;
    std::string method;
    int status;
  } cases[] = {
      {"if-none-match hit", {{"If-None-Match", tag}}, "GET", 304},
      {"if-none-match weak form", {{"If-None-Match", "W/" + tag}}, "GET", 304},
      {"if-none-match in a list", {{"If-None-Match", "\"x\", " + tag}}, "HEAD", 304},
      {"if-none-match star", {{"If-None-Match", "*"}}, "GET", 304},
      {"if-none-match miss", {{"If-None-Match", "\"other\""}}, "GET", 200},
      {"if-none-match hit on POST", {{"If-None-Match", tag}}, "POST", 412},
      {"if-match miss", {{"If-Match", "\"other\""}}, "GET", 412},
      {"if-match weak never matches", {{"If-Match", "W/" + tag}}, "GET", 412},
      {"if-match hit", {{"If-Match", tag}}, "GET", 200},
      {"if-match star", {{"If-Match", "*"}}, "GET", 200},
      {"if-range hit keeps the range", {{"Range", "bytes=0-1"}, {"If-Range", tag}}, "GET", 206},
      {"if-range miss sends all", {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}, "GET", 200},
      {"if-range date sends all",
       {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 02 Jan 2006 15:04:05 GMT"}},
       "GET",
       200},
  };
  for (const auto& c : cases) {
    Response res = serveNamed("a.txt", c.headers, c.method);
    EXPECT_EQ(res.status, c.status) << c.what;
    if (c.status == 304) {
      EXPECT_TRUE(res.body.empty()) << c.what;
      EXPECT_EQ(res.header("Content-Type"), "") << c.what;
      EXPECT_EQ(res.header("ETag"), tag) << c.what;
    }
    if (c.status == 412) {
      EXPECT_TRUE(res.body.empty()) << c.what;
    }
  }
}

TEST(StaticFiles, MissingFileIsNotFound) {
  for (const char* name : {"nope.txt", "fonts", "../secret.txt", "fonts/../../secret.txt"}) {
    Response res = serveNamed(name);
    EXPECT_EQ(res.status, 404) << name;
    EXPECT_EQ(res.body, "404 page not found\n");
  }
}

class FileServerTest : public ::testing::Test {
 protected:
  Response get(std::string path, std::string query = "") {
    return runHandler(fileServer(*subTree(frontend(), "fonts")),
                      makeRequest(std::move(path), {}, "GET", std::move(query)));
  }
};

TEST_F(FileServerTest, ListsDirectories) {
  for (const char* path : {"/", ""}) {
    Response res = get(path);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res.body,
              "<pre>\n<a href=\"OFL.txt\">OFL.txt</a>\n<a href=\"sub/\">sub/</a>\n"
              "<a href=\"x.woff2\">x.woff2</a>\n</pre>\n");
  }
}

TEST(FileServerNames, ListingAndRedirectsEscapeNames) {
  Handler h =
      fileServer(MemoryTree::fromFiles({{"a<b>&'\".txt", "x"}, {"c:d", "y"}, {"e f/g", "z"}}));
  Response res = runHandler(h, makeRequest("/"));
  EXPECT_EQ(res.body,
            "<pre>\n<a href=\"a%3Cb%3E&amp;%27%22.txt\">a&lt;b&gt;&amp;&#39;&#34;.txt</a>\n"
            "<a href=\"./c:d\">c:d</a>\n<a href=\"e%20f/\">e f/</a>\n</pre>\n");
  res = runHandler(h, makeRequest("/e f"));
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.header("Location"), "e%20f/");
}

TEST_F(FileServerTest, RedirectsToAndFromTheSlash) {
  struct Case {
    const char* path;
    const char* query;
    const char* location;
  } cases[] = {
      {"/sub", "", "sub/"},
      {"/sub", "v=2", "sub/?v=2"},
      {"/x.woff2/", "", "../x.woff2"},
      {"/index.html", "", "./"},
  };
  for (const auto& c : cases) {
    Response res = get(c.path, c.query);
    EXPECT_EQ(res.status, 301) << c.path;
    EXPECT_EQ(res.header("Location"), c.location) << c.path;
  }
}

TEST_F(FileServerTest, ServesFilesAndNothingOutsideTheTree) {
  EXPECT_EQ(get("/x.woff2").body, "wOF2");
  EXPECT_EQ(get("/sub/deep.txt").body, "deep");
  EXPECT_EQ(get("/sub/../x.woff2").body, "wOF2");
  for (const char* path :
       {"/../secret.txt", "/../../secret.txt", "/sub/../../a.txt", "/../a.txt", "/.."}) {
    Response res = get(path);
    // ".." never leaves the tree: at most it names the tree's own root.
    EXPECT_TRUE(res.status == 404 || res.status == 301 || res.body.find("<pre>") == 0) << path;
    EXPECT_EQ(res.body.find("outside"), std::string::npos) << path;
    EXPECT_NE(res.body, kText) << path;
  }
}

TEST(EmptyTree, EverythingIsNotFound) {
  for (const char* path : {"/", "/a", "/a/b"}) {
    EXPECT_EQ(runHandler(fileServer(emptyFS()), makeRequest(path)).status, 404) << path;
  }
  EXPECT_FALSE(subTree(emptyFS(), "x").ok());
}

TEST(SubTree, RejectsBadNamesAndMissingDirectories) {
  for (const char* dir : {"nope", "../frontend", "frontend/", "/frontend", "frontend/a.txt"}) {
    EXPECT_FALSE(subTree(sampleTree(), dir).ok()) << dir;
  }
  EXPECT_TRUE(subTree(sampleTree(), "frontend/fonts").ok());
}

TEST(ServeFile, NeverCachedAndNotFoundWhenMissing) {
  auto h = server::serveFile(frontend(), "a.txt");
  Response res = runHandler(h, makeRequest("/whatever"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, kText);
  EXPECT_EQ(res.header("Cache-Control"), "no-store, must-revalidate");
  res = runHandler(server::serveFile(frontend(), "gone.js"), makeRequest("/gone.js"));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
}

}  // namespace
}  // namespace nimbrel::web
