// The application object: brings the server set (and, through its wiring,
// the public tunnel) up and down in order, and answers the status the
// window's start page polls. The same for the window and headless runs.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "server/server.h"
#include "web/file_tree.h"

namespace nimbrel::sfu {
class Hub;
}
namespace nimbrel::server {
class Servers;
}
namespace nimbrel::tunnel {
class Manager;
}

namespace nimbrel::app {

inline constexpr char kVersion[] = NIMBREL_VERSION;  // the project version, from CMake

// The answer of status(): the servers' own status document (the window
// shows its addresses) with the version and the last start-up problem.
struct StatusView {
  server::Status servers;
  std::string version;
  std::string error;
};

// {"panelURL":…,"phoneURL":…,"tunnelURL":…,"version":…,"error":…}, every key
// always present.
std::string statusViewJson(const StatusView& view);

// Listen addresses and data directory; the defaults are the product's, the
// others are for tests and side-by-side runs.
struct AppOptions {
  std::string localAddr = "127.0.0.1:8090";
  std::string phoneAddr = "127.0.0.1:8443";
  std::string dataDir;  // empty: dataDir()
  std::string ffmpeg;   // empty: the program output looks for it
  unsigned ioThreads = 2;
};

// The per-user data directory: $XDG_CONFIG_HOME (an absolute path), else
// $HOME/.config; without either, $TMPDIR or else "/tmp"; joined with
// "Nimbrel". Nothing is created.
std::string dataDir();

class App {
 public:
  App(std::string version, web::FileTreePtr assets, std::shared_ptr<sfu::Hub> hub,
      AppOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts the server set and then the tunnel. A failure is recorded for
  // status() and nothing else starts. Call once.
  void startup();
  // Stops the tunnel, then closes the server set. Later calls (and the
  // destructor's) do nothing.
  void shutdown();
  StatusView status() const;
  void setError(std::string text);
  // The tunnel manager's reports: the url goes to the hub, the note to the
  // server set.
  void onTunnel(const std::string& url, const std::string& note);

  boost::asio::io_context& io() { return io_; }
  const std::string& dataDirectory() const { return dataDir_; }

 private:
  // The tunnel wiring (tunnel_wiring.cpp): the last start-up step and the
  // first shutdown step; stopTunnel runs under mu_.
  void startTunnel(const std::string& dir);
  void stopTunnel();

  const std::string version_;
  const web::FileTreePtr assets_;
  const std::string cloudflare_;  // an embedded compressed tunnel client; none
  const std::shared_ptr<sfu::Hub> hub_;
  const AppOptions options_;
  const std::string dataDir_;

  mutable std::mutex mu_;  // guards servers_, tun_ and err_
  // Set once by startup, before any tunnel exists, and never changed; read
  // without mu_ by onTunnel.
  std::shared_ptr<server::Servers> servers_;
  std::shared_ptr<tunnel::Manager> tun_;
  std::string err_;
  Once stopped_;

  // Declared last: stopped and destroyed first, while the hub still exists.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace nimbrel::app
