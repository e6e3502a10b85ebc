/*
 * Builds the program's two HTTP servers: a TLS server for phones and a plain local server. The
 * phone server's routes serve the join pages, shared assets and the hub's WebSocket. The local
 * server adds the panel, view and program pages, an optional vcam route and a status API.
 * Servers::start opens both listeners, loads the certificate, attaches the program output and
 * builds the route tables from the "frontend" subtree, undoing what it opened on each failure. The
 * status document joins URLs fixed at start with the mutex-guarded note, the hub's tunnel URL and
 * the output's virtual-camera probe.
 */
#include "server/server.h"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "rtc/settings.h"
#include "server/cert.h"
#include "server/output_wiring.h"
#include "sfu/hub.h"
#include "web/static_files.h"

namespace nimbrel::server {

namespace {

// Given to both servers through ServerOptions; how it bounds a request is up to web::HttpServer.
constexpr auto kHeaderTimeout = std::chrono::seconds(10);

// Characters a JSON text may carry as they are but that are escaped here so
// that the document can sit inside HTML or a script unchanged.
std::string escapeForHtml(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      // In UTF-8, U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. The bounds check leaves a
      // sequence cut off at the end copied byte by byte, and i += 2 skips the two continuation
      // bytes already handled.
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";  // line and paragraph separators
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

web::Handler hubHandler(const std::shared_ptr<sfu::Hub>& hub) {
  // The lambda holds a copy of the shared pointer, so the hub lives at least as long as any copy
  // of this handler.
  return [hub](web::Exchange& ex) { return hub->serveHTTP(ex); };
}

// A directory of the tree served with the route prefix cut off; an empty
// tree (every request 404) when the directory is missing.
web::Handler serveDir(const web::FileTreePtr& tree, std::string dir, std::string prefix) {
  auto sub = web::subTree(tree, dir);
  // subTree fails when the directory is absent; the empty tree is the fallback in that case.
  web::FileTreePtr root = sub ? std::move(sub).value() : web::emptyFS();
  // The prefix is cut before the lookup: "/fonts/a.woff2" asks the fonts subtree for "a.woff2".
  return web::stripPrefix(std::move(prefix), web::fileServer(std::move(root)));
}

web::Handler asHandler(web::Router router) {
  // Every copy of the returned handler shares this one router instead of copying the route table.
  auto shared = std::make_shared<web::Router>(std::move(router));
  return [shared](web::Exchange& ex) { return shared->serve(ex); };
}

void printServeError(const char* format, const Error& err) {
  // Flushed at once so the line shows even when stdout is a buffered pipe.
  std::printf(format, err.message().c_str());
  std::fflush(stdout);
}

}  // namespace

std::string statusJson(const Status& s) {
  // ordered_json keeps insertion order, which gives the key order the header promises.
  nlohmann::ordered_json j;
  j["panelURL"] = s.panelURL;
  j["viewURL"] = s.viewURL;
  j["localURL"] = s.localURL;
  j["tunnelURL"] = s.tunnelURL;
  j["phoneURL"] = s.phoneURL;
  j["note"] = s.note;
  j["programURL"] = s.programURL;
  j["virtualCamera"] = s.virtualCamera;
  // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing. ensure_ascii is
  // false, so other non-ASCII text stays as UTF-8 bytes.
  return escapeForHtml(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) + "\n";
}

web::Handler serveFile(web::FileTreePtr tree, std::string name) {
  return [tree = std::move(tree),
          name = std::move(name)](web::Exchange& ex) -> boost::asio::awaitable<void> {
    ex.response().set("Cache-Control", "no-store, must-revalidate");
    web::serveTreeFile(ex.request(), ex.response(), *tree, name);
    co_return;
  };
}

// The pages' STUN list: the file's, unless the user named their own in
// the hub's setting (a network that blocks the public servers). Then the
// same file goes out with only its ICE_SERVERS declaration replaced: the
// pages also take their shared helpers from it.
web::Handler serveStunList(const web::FileTreePtr& tree) {
  // The setting is read once, when the handler is built; the text served is fixed from then on.
  auto urls = rtc::defaultSettings().stunUrls;
  if (urls == rtc::defaultStunUrls()) return serveFile(tree, "shared/stun.js");
  // For the URLs {"stun:a:3478"}, the result is: const ICE_SERVERS =
  // Object.freeze([Object.freeze({ urls: ["stun:a:3478"] })]); an empty list gives
  // Object.freeze([]).
  std::string list = "const ICE_SERVERS = Object.freeze([";
  if (!urls.empty()) {
    // Escaped as JSON: a value cannot end the string or the script.
    list += "Object.freeze({ urls: " +
            escapeForHtml(nlohmann::json(urls).dump(-1, ' ', false,
                                                    nlohmann::json::error_handler_t::replace)) +
            " })";
  }
  list += "]);";
  std::string body;
  // When the file is absent, body stays empty and the declaration search below finds nothing.
  if (auto file = tree->file("shared/stun.js")) body = std::string(file->data);
  const std::string declaration = "const ICE_SERVERS = ";
  size_t at = body.find(declaration);
  // The first "]);" after the declaration's start is taken as its end.
  size_t end = at == std::string::npos ? at : body.find("]);", at);
  if (end == std::string::npos) {
    body = list + "\n";  // the file is the app's own: this does not happen
  } else {
    // Replaces from "const" through the three characters of "]);", keeping the rest of the file.
    body.replace(at, end + 3 - at, list);
  }
  return [body](web::Exchange& ex) -> boost::asio::awaitable<void> {
    auto& res = ex.response();
    res.set("Content-Type", "text/javascript; charset=utf-8");
    res.set("Cache-Control", "no-store, must-revalidate");
    res.body = body;
    co_return;
  };
}

web::Router phoneMux(const web::FileTreePtr& tree, const std::shared_ptr<sfu::Hub>& hub) {
  web::Router mux;
  // Phones reach the hub's signalling through this route; the other routes are static pages and
  // assets.
  mux.handle("/ws", hubHandler(hub));
  mux.handle("/join", serveFile(tree, "phone/join.html"));
  mux.handle("/join.js", serveFile(tree, "phone/join.js"));
  mux.handle("/scan.js", serveFile(tree, "phone/scan.js"));
  mux.handle("/jsqr.js", serveFile(tree, "phone/jsqr.js"));
  mux.handle("/sw.js", serveFile(tree, "phone/sw.js"));
  mux.handle("/manifest.webmanifest", serveFile(tree, "phone/manifest.webmanifest"));
  mux.handle("/style.css", serveFile(tree, "shared/style.css"));
  mux.handle("/stun.js", serveStunList(tree));
  mux.handle("/phone.css", serveFile(tree, "phone/phone.css"));
  // These routes end in "/", so they take every path below the prefix.
  mux.handle("/fonts/", serveDir(tree, "fonts", "/fonts/"));
  mux.handle("/icons/", serveDir(tree, "phone/icons", "/icons/"));
  return mux;
}

web::Router localMux(const web::FileTreePtr& tree, const std::shared_ptr<sfu::Hub>& hub,
                     web::Handler vcam, std::weak_ptr<const Servers> servers) {
  // Starts from the phone table, so the local server also answers every phone route.
  web::Router mux = phoneMux(tree, hub);
  mux.handle("/panel", serveFile(tree, "panel/panel.html"));
  mux.handle("/panel.js", serveFile(tree, "panel/panel.js"));
  mux.handle("/panel.css", serveFile(tree, "panel/panel.css"));
  mux.handle("/view", serveFile(tree, "view/view.html"));
  mux.handle("/view.js", serveFile(tree, "view/view.js"));
  mux.handle("/program", serveFile(tree, "program/program.html"));
  mux.handle("/program.js", serveFile(tree, "program/program.js"));
  mux.handle("/logo.png", serveFile(tree, "logo.png"));
  if (vcam) mux.handle("/vcam", std::move(vcam));
  mux.handle("/api/status", [servers](web::Exchange& ex) -> boost::asio::awaitable<void> {
    auto& res = ex.response();
    // The pointer is weak because this router ends up in the HttpServer that Servers keeps in
    // local_; a strong one would make Servers hold itself.
    auto set = servers.lock();
    if (!set) {
      web::writeNotFound(res);
      co_return;
    }
    res.set("Content-Type", "application/json");
    res.set("Cache-Control", "no-store");
    res.body = statusJson(set->status());
    co_return;
  });
  // "/" catches every path no other route takes: only "/" itself is the
  // panel's address.
  mux.handle("/", [](web::Exchange& ex) -> boost::asio::awaitable<void> {
    if (ex.request().path == "/") {
      web::redirect(ex.request(), ex.response(), "/panel", 302);
    } else {
      web::writeNotFound(ex.response());
    }
    co_return;
  });
  return mux;
}

Result<std::shared_ptr<Servers>> Servers::start(boost::asio::io_context& io, Config config) {
  // Prefixes the listener's error with the address that failed.
  auto busy = [](const std::string& addr, Error err) {
    return Error::wrap(strf("no se pudo abrir %s (¿ya está en uso?)", addr.c_str()),
                       std::move(err));
  };
  auto localListener = web::Listener::listen(io, config.localAddr);
  if (!localListener) return busy(config.localAddr, std::move(localListener).error());
  auto phoneListener = web::Listener::listen(io, config.phoneAddr);
  // The local listener is already open, so it is closed before returning.
  if (!phoneListener) {
    (*localListener)->close();
    return busy(config.phoneAddr, std::move(phoneListener).error());
  }
  // Captures by reference and is only used while both listener results still hold their listeners,
  // before they are moved into the servers.
  auto closeListeners = [&] {
    (*localListener)->close();
    (*phoneListener)->close();
  };
  auto cert = loadOrCreateCert(config.certDir, {});
  if (!cert) {
    closeListeners();
    return Error::wrap("no se pudo crear el certificado", std::move(cert).error());
  }

  // Made before Servers and moved into it, so that s->close also shuts the output on every later
  // failure.
  auto output = std::make_unique<ProgramOutput>(attachProgramOutput(io, config));
  // Uses new because the constructor is private, which make_shared cannot reach.
  std::shared_ptr<Servers> s(new Servers());
  s->hub_ = config.hub;
  s->status_.localURL = "http://" + (*localListener)->address();
  s->status_.panelURL = s->status_.localURL + "/panel";
  s->status_.viewURL = s->status_.localURL + "/view";
  s->status_.programURL = s->status_.localURL + "/program";
  // Copied before output is moved into s.
  web::Handler vcam = output->vcam;
  s->output_ = std::move(output);

  auto tree = web::subTree(config.assets ? config.assets : web::emptyFS(), "frontend");
  if (!tree) {
    closeListeners();
    // tls_ and local_ are still empty here, so close only shuts the output.
    s->close();
    return std::move(tree).error();
  }

  web::TlsIdentity identity = std::move(cert).value();
  auto tls = web::HttpServer::serve(
      io, std::move(phoneListener).value(), asHandler(phoneMux(*tree, config.hub)),
      web::ServerOptions{kHeaderTimeout, &identity},
      [](const Error& err) { printServeError("servidor TLS terminó con error: %s\n", err); });
  // The phone listener was moved into serve; only the local one is still held here.
  if (!tls) {
    (*localListener)->close();
    s->close();
    return std::move(tls).error();
  }
  s->tls_ = std::move(tls).value();
  // s converts to weak_ptr<const Servers> for the "/api/status" route.
  auto local = web::HttpServer::serve(
      io, std::move(localListener).value(), asHandler(localMux(*tree, config.hub, vcam, s)),
      web::ServerOptions{kHeaderTimeout, nullptr},
      [](const Error& err) { printServeError("servidor local terminó con error: %s\n", err); });
  if (!local) {
    // Both listeners are owned by servers by now; close stops the TLS server and the output.
    s->close();
    return std::move(local).error();
  }
  s->local_ = std::move(local).value();
  return s;
}

Servers::~Servers() {
  close();
}

Status Servers::status() const {
  // Only note_ changes after start, so only it is copied under the lock.
  std::string note;
  {
    std::lock_guard lock(mu_);
    note = note_;
  }
  server::Status out = status_;
  out.note = std::move(note);
  // The output is asked on each call; false is kept when it gives no probe.
  if (output_ && output_->virtualCamera) out.virtualCamera = output_->virtualCamera();
  if (hub_) {
    out.tunnelURL = hub_->tunnelURL();
    // The phone URL is the tunnel URL itself.
    out.phoneURL = out.tunnelURL;
  }
  return out;
}

void Servers::setNote(std::string note) {
  std::lock_guard lock(mu_);
  note_ = std::move(note);
}

void Servers::close() {
  // Once hands the claim to the first caller only, so later calls return here.
  if (!closed_.claim()) return;
  if (tls_) tls_->close();
  if (local_) local_->close();
  if (output_ && output_->close) output_->close();
}

}  // namespace nimbrel::server
