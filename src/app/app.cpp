#include "app/app.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "server/server.h"
#include "sfu/hub.h"

namespace nimbrel::app {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

std::string statusViewJson(const StatusView& v) {
  nlohmann::ordered_json j;
  j["panelURL"] = v.PanelURL;
  j["phoneURL"] = v.PhoneURL;
  j["tunnelURL"] = v.TunnelURL;
  j["version"] = v.Version;
  j["error"] = v.Error;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dataDir() {
  std::string base;
  if (std::string xdg = env("XDG_CONFIG_HOME"); !xdg.empty()) {
    if (xdg[0] == '/') base = xdg;  // a relative value names no directory
  } else if (std::string home = env("HOME"); !home.empty()) {
    base = (std::filesystem::path(home) / ".config").string();
  }
  if (base.empty()) {
    base = env("TMPDIR");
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
  for (unsigned i = 0; i < std::max(1u, options_.ioThreads); ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

App::~App() {
  shutdown();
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
  config.Assets = assets_;
  config.Hub = hub_;
  config.CertDir = (std::filesystem::path(dir) / "certs").string();
  config.PhoneAddr = options_.phoneAddr;
  config.LocalAddr = options_.localAddr;
  config.FFmpeg = options_.ffmpeg;
  auto servers = server::Servers::Start(io_, std::move(config));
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
  if (!stopped_.claim()) return;
  std::lock_guard lock(mu_);
  stopTunnel();
  if (servers_) servers_->Close();
}

StatusView App::GetStatus() const {
  std::lock_guard lock(mu_);
  StatusView view;
  view.Version = version_;
  view.Error = err_;
  if (servers_) {
    server::Status s = servers_->Status();
    view.PanelURL = s.PanelURL;
    view.PhoneURL = s.PhoneURL;
    view.TunnelURL = s.TunnelURL;
  }
  return view;
}

void App::setError(std::string text) {
  std::lock_guard lock(mu_);
  err_ = std::move(text);
}

void App::onTunnel(const std::string& url, const std::string& note) {
  if (hub_) hub_->SetTunnelURL(url);
  if (servers_) servers_->SetNote(note);
}

}  // namespace nimbrel::app
