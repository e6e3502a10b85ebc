// The tunnel wiring of the application: finds the tunnel client, runs the
// manager that keeps a public tunnel to the phone server, and stops it
// first at shutdown.
#include <filesystem>

#include "app/app.h"
#include "server/server.h"
#include "tunnel/tunnel.h"

namespace nimbrel::app {

void App::startTunnel(const std::string& dir) {
  auto exe = tunnel::resolve(cloudflare_, (std::filesystem::path(dir) / "bin").string());
  if (!exe) {
    // servers_ is set before this step and never changes.
    servers_->setNote(std::string(tunnel::kNoteUnavailable) + exe.error().message());
    return;
  }
  tunnel::ManagerConfig config;
  config.exe = std::move(exe).value();
  // The phone server is the tunnel's origin ("https://127.0.0.1:8443").
  config.target = "https://" + options_.phoneAddr;
  config.onChange = [this](const std::string& url, const std::string& note) {
    onTunnel(url, note);
  };
  std::shared_ptr<tunnel::Manager> manager = std::make_shared<tunnel::Manager>(std::move(config));
  {
    std::lock_guard lock(mu_);
    tun_ = manager;
  }
  manager->start();
}

// Runs under mu_, first in shutdown: ends the manager's loop and kills the
// running client. The wait is short (a stop gives up any attempt under way)
// and cannot deadlock: neither the loop nor onTunnel takes mu_.
void App::stopTunnel() {
  if (!tun_) return;
  tun_->stop();
  tun_->wait();
}

}  // namespace nimbrel::app
