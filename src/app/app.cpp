/*
 * Builds the status JSON and the data directory path, and runs the App's life cycle. The
 * constructor starts ioThreads threads (at least one) on io_, and work_ keeps them running while
 * idle. startup brings up the server set on io_ and then the tunnel. shutdown stops the tunnel and
 * closes the servers under mu_. The destructor shuts down, ends io_, joins the threads and only
 * then releases servers_ and tun_.
 */
#include "app/app.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "server/server.h"
#include "sfu/hub.h"

namespace nimbrel::app {

std::string statusViewJson(const StatusView& v) {
  nlohmann::ordered_json j;
  j["panelURL"] = v.servers.panelURL;
  j["phoneURL"] = v.servers.phoneURL;
  j["tunnelURL"] = v.servers.tunnelURL;
  j["version"] = v.version;
  j["error"] = v.error;
  // -1 gives compact output; with the replace handler, invalid UTF-8 in a string (an error
  // message, say) becomes U+FFFD instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dataDir() {
  std::string base;
  // XDG_CONFIG_HOME=/x gives /x/Nimbrel; a relative value such as "cfg" leaves base empty, and
  // because of the else-if HOME is then not consulted, so the result comes from TMPDIR or /tmp.
  if (std::string xdg = getEnv("XDG_CONFIG_HOME"); !xdg.empty()) {
    if (xdg[0] == '/') base = xdg;  // a relative value names no directory
  } else if (std::string home = getEnv("HOME"); !home.empty()) {
    base = (std::filesystem::path(home) / ".config").string();
  }
  if (base.empty()) {
    base = getEnv("TMPDIR");
    if (base.empty()) base = "/tmp";
  }
  return (std::filesystem::path(base) / "Nimbrel").string();
}

App::App(std::string version, web::FileTreePtr assets, std::shared_ptr<sfu::Hub> hub,
         AppOptions options)
    : version_(std::move(version)),
      assets_(std::move(assets)),
      hub_(std::move(hub)),
      options_(std::move(options)),
      dataDir_(options_.dataDir.empty() ? dataDir() : options_.dataDir),
      work_(io_.get_executor()) {
  // std::max makes ioThreads = 0 still start one thread, so posted work always runs.
  for (unsigned i = 0; i < std::max(1u, options_.ioThreads); ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

App::~App() {
  shutdown();
  // Dropping the guard lets run() return once idle; stop() ends it even with handlers pending, so
  // the joins cannot hang.
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  // The servers' sockets belong to io_: they go before it does.
  std::lock_guard lock(mu_);
  servers_.reset();
  tun_.reset();
}

void App::startup() {
  const std::string dir = dataDir_;
  server::Config config;
  config.assets = assets_;
  config.hub = hub_;
  config.certDir = (std::filesystem::path(dir) / "certs").string();
  config.phoneAddr = options_.phoneAddr;
  config.localAddr = options_.localAddr;
  config.ffmpeg = options_.ffmpeg;
  auto servers = server::Servers::start(io_, std::move(config));
  // servers_ stays null and startTunnel is not reached, so a failed start leaves no tunnel behind.
  if (!servers) {
    setError(servers.error().message());
    return;
  }
  {
    std::lock_guard lock(mu_);
    servers_ = std::move(servers).value();
  }
  startTunnel(dir);
}

void App::shutdown() {
  // Only the call that claims stopped_ proceeds, so shutdown from runHeadless followed by the
  // destructor's call closes things once.
  if (!stopped_.claim()) return;
  std::lock_guard lock(mu_);
  stopTunnel();
  if (servers_) servers_->close();
}

StatusView App::status() const {
  std::lock_guard lock(mu_);
  StatusView view;
  view.version = version_;
  view.error = err_;
  if (servers_) view.servers = servers_->status();
  return view;
}

void App::setError(std::string text) {
  std::lock_guard lock(mu_);
  err_ = std::move(text);
}

void App::onTunnel(const std::string& url, const std::string& note) {
  if (hub_) hub_->setTunnelURL(url);
  if (servers_) servers_->setNote(note);
}

}  // namespace nimbrel::app
