// The server set on real loopback sockets: both route tables, headers, the
// status API, start-up failures and TLS with the generated certificate.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <sstream>

#include "assets/assets.h"
#include "integration/servers/fixture.h"
#include "server/server.h"
#include "sfu/hub.h"
#include "support/http_client.h"

namespace nimbrel::server {
namespace {

using testing::HttpResponse;
using testing::loopback;

// Reads a file of the embedded asset tree under "frontend/", which is the reference each served
// body is compared with. A missing file yields a "<missing name>" marker, so a route whose asset
// is gone fails the comparison and is named in the output.
std::string embedded(const std::string& name) {
  auto file = assets::embeddedTree()->file("frontend/" + name);
  return file ? std::string(file->data) : std::string("<missing " + name + ">");
}

// Starts both servers on free loopback ports: the local one over plain HTTP and the phone one over
// TLS. They share one hub, and their certificate directory sits inside a temporary directory.
class ServersTest : public ::testing::Test {
 protected:
  // The ports and the hub must be set before config() reads them. A failed start stops the test
  // with its message and leaves servers_ null, so TearDown skips close().
  void SetUp() override {
    localPort_ = testing::freePort();
    phonePort_ = testing::freePort();
    hub_ = std::make_shared<sfu::Hub>();
    auto s = Servers::start(io_.io, config());
    ASSERT_TRUE(s.ok()) << s.error().message();
    servers_ = *s;
  }
  void TearDown() override {
    // servers_ is null when SetUp failed. Closing here frees both ports before the next test picks
    // free ones.
    if (servers_) servers_->close();
  }

  Config config() {
    Config c;
    c.assets = assets::embeddedTree();
    c.hub = hub_;
    c.certDir = (dir_.path / "certs").string();
    c.phoneAddr = loopback(phonePort_);
    c.localAddr = loopback(localPort_);
    return c;
  }
  // Sends a GET to the local server. A transport error becomes a non-fatal failure naming the
  // target, and an empty HttpResponse is returned so the caller's own checks fail too instead of
  // reading a missing value.
  HttpResponse local(const std::string& target, testing::HeaderList headers = {}) {
    auto r = testing::httpGet(loopback(localPort_), target, headers);
    EXPECT_TRUE(r.ok()) << target << ": " << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : HttpResponse{};
  }
  // Works like local(), but speaks TLS to the phone port.
  HttpResponse phone(const std::string& target, testing::HeaderList headers = {}) {
    auto r = testing::httpGet(loopback(phonePort_), target, headers, /*tls=*/true);
    EXPECT_TRUE(r.ok()) << target << ": " << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : HttpResponse{};
  }
  // Writes the exact bytes of `request` to the local server and returns the raw reply, so
  // malformed targets reach it unchanged. On failure the error message is returned in place of the
  // reply, and every status-prefix check on it then fails.
  std::string raw(const std::string& request) {
    auto r = testing::rawExchange(loopback(localPort_), request);
    return r.ok() ? *r : r.error().message();
  }

  testing::IoThreads io_;
  testing::TempDir dir_;
  int localPort_ = 0;
  int phonePort_ = 0;
  std::shared_ptr<sfu::Hub> hub_;
  std::shared_ptr<Servers> servers_;
};

// Describes one served file: the request path, the asset path relative to "frontend/" whose bytes
// it must return, the exact Content-Type, and whether the no-store header is expected.
struct FileRoute {
  const char* path;
  const char* file;
  const char* type;
  bool noStore;  // Cache-Control "no-store, must-revalidate"
};

// These routes are served by both servers. Pages, scripts, styles and the manifest must not be
// cached; fonts, the licence text and icons carry no Cache-Control at all.
const FileRoute kPhoneRoutes[] = {
    {"/join", "phone/join.html", "text/html; charset=utf-8", true},
    {"/join.js", "phone/join.js", "text/javascript; charset=utf-8", true},
    {"/scan.js", "phone/scan.js", "text/javascript; charset=utf-8", true},
    {"/jsqr.js", "phone/jsqr.js", "text/javascript; charset=utf-8", true},
    {"/sw.js", "phone/sw.js", "text/javascript; charset=utf-8", true},
    {"/manifest.webmanifest", "phone/manifest.webmanifest", "application/manifest+json", true},
    {"/style.css", "shared/style.css", "text/css; charset=utf-8", true},
    {"/stun.js", "shared/stun.js", "text/javascript; charset=utf-8", true},
    {"/phone.css", "phone/phone.css", "text/css; charset=utf-8", true},
    {"/fonts/space-grotesk-latin-400-normal.woff2", "fonts/space-grotesk-latin-400-normal.woff2",
     "font/woff2", false},
    {"/fonts/jetbrains-mono-latin-500-normal.woff2", "fonts/jetbrains-mono-latin-500-normal.woff2",
     "font/woff2", false},
    {"/fonts/OFL-space-grotesk.txt", "fonts/OFL-space-grotesk.txt", "text/plain; charset=utf-8",
     false},
    {"/icons/icon-192.png", "phone/icons/icon-192.png", "image/png", false},
    {"/icons/icon-512.png", "phone/icons/icon-512.png", "image/png", false},
    {"/icons/apple-touch-icon.png", "phone/icons/apple-touch-icon.png", "image/png", false},
};

// These routes are served only by the local server; several of them must give 404 on the phone
// server in PhoneServerRoutes.
const FileRoute kLocalOnlyRoutes[] = {
    {"/panel", "panel/panel.html", "text/html; charset=utf-8", true},
    {"/panel.js", "panel/panel.js", "text/javascript; charset=utf-8", true},
    {"/panel.css", "panel/panel.css", "text/css; charset=utf-8", true},
    {"/view", "view/view.html", "text/html; charset=utf-8", true},
    {"/view.js", "view/view.js", "text/javascript; charset=utf-8", true},
    {"/program", "program/program.html", "text/html; charset=utf-8", true},
    {"/program.js", "program/program.js", "text/javascript; charset=utf-8", true},
    {"/logo.png", "logo.png", "image/png", true},
};

// Content-Length must match the body actually received. Cache-Control follows noStore: with false
// it must be absent, not merely different.
void expectFile(const HttpResponse& res, const FileRoute& r) {
  EXPECT_EQ(res.status, 200) << r.path;
  EXPECT_EQ(res.body, embedded(r.file)) << r.path;
  EXPECT_EQ(res.header("Content-Type"), r.type) << r.path;
  EXPECT_EQ(res.header("Content-Length"), std::to_string(res.body.size())) << r.path;
  if (r.noStore) {
    EXPECT_EQ(res.header("Cache-Control"), "no-store, must-revalidate") << r.path;
  } else {
    EXPECT_FALSE(res.has("Cache-Control")) << r.path;
  }
  EXPECT_FALSE(res.header("ETag").empty()) << r.path;
}

// Both servers answer a missing path in this exact shape. `what` names the server and path in the
// failure output.
void expectNotFound(const HttpResponse& res, const std::string& what) {
  EXPECT_EQ(res.status, 404) << what;
  EXPECT_EQ(res.body, "404 page not found\n") << what;
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8") << what;
  EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff") << what;
}

TEST_F(ServersTest, PhoneServerRoutes) {
  for (const auto& r : kPhoneRoutes) expectFile(phone(r.path), r);
  // Covers the root, the status API, local-only pages, asset paths given with their tree prefix,
  // unknown files under served directories, a trailing slash, and a different case. Each must give
  // 404, so matching is exact and case-sensitive.
  for (const char* path :
       {"/", "/api/status", "/panel", "/panel.js", "/view", "/program", "/program.js", "/vcam",
        "/logo.png", "/index.html", "/splash.js", "/shared/style.css", "/phone/join.html",
        "/fonts/nope.woff2", "/icons/nope.png", "/join/", "/JOIN"}) {
    expectNotFound(phone(path), std::string("phone ") + path);
  }
}

TEST_F(ServersTest, LocalServerRoutes) {
  for (const auto& r : kPhoneRoutes) expectFile(local(r.path), r);
  for (const auto& r : kLocalOnlyRoutes) expectFile(local(r.path), r);
  // Asset paths with their tree prefix, unknown paths, and a trailing slash on a file or API route
  // all give 404 on the local server as well.
  for (const char* path : {"/index.html", "/splash.js", "/shared/style.css", "/frontend/logo.png",
                           "/nope", "/panel/", "/api/status/"}) {
    expectNotFound(local(path), std::string("local ") + path);
  }
}

// The root is a 302 to "/panel" on the local server only; on the phone server it is the plain 404.
TEST_F(ServersTest, RootRedirectsToThePanelOnlyOnTheLocalServer) {
  HttpResponse res = local("/");
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.header("Location"), "/panel");
  expectNotFound(phone("/"), "phone /");
}

// A served directory named without a trailing slash gets a 301 to the slash form. The slash form
// returns an uncached HTML listing with one link per file.
TEST_F(ServersTest, DirectoryRoutes) {
  // With tls true, the same checks run against the phone server.
  for (bool tls : {false, true}) {
    auto get = [&](const std::string& target) { return tls ? phone(target) : local(target); };
    HttpResponse res = get("/fonts");
    EXPECT_EQ(res.status, 301);
    EXPECT_EQ(res.header("Location"), "/fonts/");
    res = get("/fonts/");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_FALSE(res.has("Cache-Control"));
    // The fonts listing is only searched for these links, so it may also hold other files.
    for (const char* name :
         {"space-grotesk-latin-400-normal.woff2", "space-grotesk-latin-500-normal.woff2",
          "space-grotesk-latin-600-normal.woff2", "space-grotesk-latin-700-normal.woff2",
          "jetbrains-mono-latin-400-normal.woff2", "jetbrains-mono-latin-500-normal.woff2",
          "OFL-space-grotesk.txt", "OFL-jetbrains-mono.txt"}) {
      EXPECT_NE(res.body.find(std::string("<a href=\"") + name + "\">"), std::string::npos) << name;
    }
    res = get("/icons/");
    // The icons listing is compared whole, which fixes the sorted order and the exact <pre>
    // layout.
    EXPECT_EQ(res.body,
              "<pre>\n<a href=\"apple-touch-icon.png\">apple-touch-icon.png</a>\n"
              "<a href=\"icon-192.png\">icon-192.png</a>\n"
              "<a href=\"icon-512.png\">icon-512.png</a>\n</pre>\n");
  }
}

// The empty state fixes the key order and the trailing newline. tunnelURL, phoneURL and note are
// empty strings, and the other URLs are built from the bound local address.
TEST_F(ServersTest, StatusDocument) {
  const std::string base = "http://" + loopback(localPort_);
  HttpResponse res = local("/api/status");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
  EXPECT_EQ(res.body, "{\"panelURL\":\"" + base + "/panel\",\"viewURL\":\"" + base +
                          "/view\",\"localURL\":\"" + base +
                          "\",\"tunnelURL\":\"\",\"phoneURL\":\"\",\"note\":\"\","
                          "\"programURL\":\"" +
                          base + "/program\",\"virtualCamera\":false}\n");

  servers_->setNote("Túnel no disponible: <b> & \"x\"");
  hub_->setTunnelURL("https://abc.trycloudflare.com");
  res = local("/api/status");
  EXPECT_NE(res.body.find("\"tunnelURL\":\"https://abc.trycloudflare.com\","
                          "\"phoneURL\":\"https://abc.trycloudflare.com\","
                          "\"note\":\"Túnel no disponible: \\u003cb\\u003e \\u0026 \\\"x\\\"\""),
            std::string::npos)
      << res.body;
  // status() returns the same values unescaped.
  Status s = servers_->status();
  EXPECT_EQ(s.tunnelURL, "https://abc.trycloudflare.com");
  EXPECT_EQ(s.phoneURL, s.tunnelURL);
  EXPECT_EQ(s.note, "Túnel no disponible: <b> & \"x\"");
  EXPECT_EQ(s.panelURL, base + "/panel");
  EXPECT_FALSE(s.virtualCamera);
}

// A HEAD gets the GET's length and ETag with no body. A matching If-None-Match gets 304 without a
// body or Content-Length.
TEST_F(ServersTest, HeadAndConditionalRequests) {
  HttpResponse get = local("/style.css");
  testing::HttpCall head;
  head.method = "HEAD";
  head.target = "/style.css";
  auto res = testing::httpRequest(loopback(localPort_), head);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->header("Content-Length"), std::to_string(get.body.size()));
  EXPECT_EQ(res->header("ETag"), get.header("ETag"));
  EXPECT_TRUE(res->body.empty());

  HttpResponse cached = local("/style.css", {{"If-None-Match", get.header("ETag")}});
  EXPECT_EQ(cached.status, 304);
  EXPECT_TRUE(cached.body.empty());
  EXPECT_FALSE(cached.has("Content-Length"));

  HttpResponse part =
      phone("/fonts/space-grotesk-latin-700-normal.woff2", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(part.status, 206);
  // "wOF2" is the signature that opens every WOFF2 file. Only the start of Content-Range is
  // checked, not the total size.
  EXPECT_EQ(part.body, "wOF2");
  EXPECT_EQ(part.header("Content-Range").substr(0, 10), "bytes 0-3/");
}

// Each target holds dot segments, doubled slashes or percent-encoded dots and slashes. The server
// answers 301 to the cleaned path and never climbs above the root. Example:
// "/fonts/%2e%2e/%2e%2e/etc/passwd" decodes to two ".." segments after /fonts; the first leaves
// /fonts, the second stops at the root, giving "/etc/passwd". A query string is kept as it was.
TEST_F(ServersTest, PathsAreCleanedAndNeverLeaveTheTree) {
  struct Case {
    const char* target;
    const char* location;  // the 301 answer
  } cases[] = {
      {"/fonts/../api/status", "/api/status"},
      {"//join", "/join"},
      {"/./panel", "/panel"},
      {"/fonts/%2e%2e/%2e%2e/etc/passwd", "/etc/passwd"},
      {"/icons/..%2f..%2fshared/style.css", "/shared/style.css"},
      {"/fonts/%2E%2E/logo.png?x=1", "/logo.png?x=1"},
      {"/fonts//space-grotesk-latin-400-normal.woff2",
       "/fonts/space-grotesk-latin-400-normal.woff2"},
      {"/a%0d%0aSet-Cookie:%20x/..//join", "/join"},
  };
  for (const auto& c : cases) {
    std::string answer =
        raw(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // rfind(prefix, 0) == 0 checks that the reply starts with the prefix.
    EXPECT_EQ(answer.rfind("HTTP/1.1 301", 0), 0u) << c.target << "\n" << answer;
    EXPECT_NE(answer.find(std::string("\r\nLocation: ") + c.location + "\r\n"), std::string::npos)
        << c.target << "\n"
        << answer;
  }
  // What the cleaned paths name is served only where a route serves it.
  expectNotFound(local("/etc/passwd"), "/etc/passwd");
  expectNotFound(local("/shared/style.css"), "/shared/style.css");
  // A header can never be smuggled through a redirect.
  std::string answer =
      raw("GET /x%0d%0aSet-Cookie:%20y// HTTP/1.1\r\nHost: x\r\n"
          "Connection: close\r\n\r\n");
  // The CR LF stays percent-encoded in Location, uppercased to %0D%0A, so no Set-Cookie line
  // appears in the reply. The trailing "//" is collapsed to one slash.
  EXPECT_EQ(answer.find("\r\nSet-Cookie"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\nLocation: /x%0D%0ASet-Cookie:%20y/\r\n"), std::string::npos) << answer;
}

// Each request is answered 400: a bad percent escape, no Host header, a target without a leading
// slash, a request line that is not one, and a header line without a colon.
TEST_F(ServersTest, MalformedRequestsAreRefused) {
  struct Case {
    const char* request;
    const char* status;
  } cases[] = {
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"GET /join HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"GET join HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"NONSENSE\r\n\r\n", "HTTP/1.1 400"},
      {"GET /join HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    std::string answer = raw(c.request);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.request << "\n" << answer;
  }
  std::string huge =
      "GET /join HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n";
  // A single 100000-byte header is answered 431; only the status prefix is checked.
  EXPECT_EQ(raw(huge).rfind("HTTP/1.1 431", 0), 0u);
}

// A plain GET gets 400 rather than 404 on both servers, so /ws is routed on each. A full upgrade
// handshake with a foreign Origin gets 403 on the local server.
TEST_F(ServersTest, SignallingRouteReachesTheHubOnBothServers) {
  // Not a WebSocket handshake: the WebSocket layer refuses it.
  EXPECT_EQ(local("/ws").status, 400);
  EXPECT_EQ(phone("/ws").status, 400);
  // A page of another site is refused.
  testing::HeaderList handshake = {{"Connection", "Upgrade"},
                                   {"Upgrade", "websocket"},
                                   {"Sec-WebSocket-Version", "13"},
                                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                   {"Origin", "https://evil.example"}};
  EXPECT_EQ(local("/ws", handshake).status, 403);
}

// The certificate presented during the TLS handshake must equal, byte for byte, the cert.pem that
// start left in the certificate directory.
TEST_F(ServersTest, PhoneServerPresentsTheStoredCertificate) {
  auto pem = testing::peerCertificatePem(loopback(phonePort_));
  ASSERT_TRUE(pem.ok()) << pem.error().message();
  std::ifstream in(dir_.path / "certs" / "cert.pem");
  std::stringstream stored;
  stored << in.rdbuf();
  EXPECT_EQ(*pem, stored.str());
}

// A second close() must be harmless, as TearDown calls it once more. Afterwards neither server
// answers, and both ports can be bound again.
TEST_F(ServersTest, CloseStopsBothServers) {
  servers_->close();
  servers_->close();  // idempotent
  EXPECT_FALSE(testing::httpGet(loopback(localPort_), "/panel").ok());
  EXPECT_FALSE(testing::httpGet(loopback(phonePort_), "/join", {}, true).ok());
  EXPECT_TRUE(testing::portFree(localPort_));
  EXPECT_TRUE(testing::portFree(phonePort_));
}

// Nothing starts in SetUp here. Each test calls Servers::start itself with ports of its choice, so
// it can occupy one of them first.
class StartFailureTest : public ::testing::Test {
 protected:
  Config config(int local, int phone) {
    Config c;
    c.assets = assets::embeddedTree();
    c.hub = std::make_shared<sfu::Hub>();
    c.certDir = (dir_.path / "certs").string();
    c.localAddr = loopback(local);
    c.phoneAddr = loopback(phone);
    return c;
  }
  testing::IoThreads io_;
  testing::TempDir dir_;
};

// With the local port busy, start fails with the message naming that address. The phone port stays
// free and no certs directory is created.
TEST_F(StartFailureTest, LocalPortTakenOpensNothing) {
  int localPort = testing::freePort(), phonePort = testing::freePort();
  boost::asio::io_context io;
  // The acceptor opens, binds and listens when it is constructed, so the port stays busy while
  // `taken` lives, which is the whole test. Its separate io context only serves to build it.
  boost::asio::ip::tcp::acceptor taken(
      io, {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(localPort)});
  auto r = Servers::start(io_.io, config(localPort, phonePort));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no se pudo abrir " + loopback(localPort) +
                                     " (¿ya está en uso?): Address already in use");
  EXPECT_TRUE(testing::portFree(phonePort));
  EXPECT_FALSE(std::filesystem::exists(dir_.path / "certs"));
}

// With the phone port busy, start fails naming the phone address, and the local port is free again
// afterwards.
TEST_F(StartFailureTest, PhonePortTakenClosesTheLocalListenerAgain) {
  int localPort = testing::freePort(), phonePort = testing::freePort();
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(
      io, {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(phonePort)});
  auto r = Servers::start(io_.io, config(localPort, phonePort));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no se pudo abrir " + loopback(phonePort) +
                                     " (¿ya está en uso?): Address already in use");
  EXPECT_TRUE(testing::portFree(localPort));
}

// A regular file stands where the certificate directory's parent should be, so creating that
// directory fails. The error starts with the mkdir message, and both ports are free again
// afterwards.
TEST_F(StartFailureTest, CertificateThatCannotBeMadeClosesBothListeners) {
  int localPort = testing::freePort(), phonePort = testing::freePort();
  std::ofstream(dir_.path / "file") << "x";
  Config c = config(localPort, phonePort);
  c.certDir = (dir_.path / "file" / "certs").string();
  auto r = Servers::start(io_.io, c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("no se pudo crear el certificado: mkdir ", 0), 0u)
      << r.error().message();
  EXPECT_TRUE(testing::portFree(localPort));
  EXPECT_TRUE(testing::portFree(phonePort));
}

// An unparseable certificate and key do not stop start; the phone server still completes a TLS
// request. This test closes the servers itself because no fixture holds them.
TEST_F(StartFailureTest, CorruptCertificateIsMadeAnew) {
  std::filesystem::create_directories(dir_.path / "certs");
  std::ofstream(dir_.path / "certs" / "cert.pem") << "corrupt";
  std::ofstream(dir_.path / "certs" / "key.pem") << "corrupt";
  int localPort = testing::freePort(), phonePort = testing::freePort();
  auto r = Servers::start(io_.io, config(localPort, phonePort));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(testing::httpGet(loopback(phonePort), "/join", {}, true).ok());
  (*r)->close();
}

}  // namespace
}  // namespace nimbrel::server
