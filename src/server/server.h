// The server set: the phone server (HTTPS, the tunnel's origin) and the
// local server (plain HTTP on loopback), their route tables, the status API
// and the self-signed certificate.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/signal.h"
#include "web/file_tree.h"
#include "web/router.h"
#include "web/server.h"

namespace nimbrel::sfu {
class Hub;
}

namespace nimbrel::server {

struct Config {
  web::FileTreePtr assets;  // the page tree; its "frontend" directory is served
  std::shared_ptr<sfu::Hub> hub;
  std::string certDir;    // where cert.pem and key.pem live
  std::string phoneAddr;  // "127.0.0.1:8443"
  std::string localAddr;  // "127.0.0.1:8090"
  std::string ffmpeg;     // for the program output; empty: look for it
};

// The "/api/status" document.
struct Status {
  std::string panelURL;
  std::string viewURL;
  std::string localURL;
  std::string tunnelURL;
  std::string phoneURL;
  std::string note;
  std::string programURL;
  bool virtualCamera = false;
};

// One JSON object with every key, in the order above, and a line end.
std::string statusJson(const Status& status);

struct ProgramOutput;

class Servers {
 public:
  // Opens the local listener, then the phone listener, then loads or makes
  // the certificate, and starts serving. Errors:
  //   "no se pudo abrir <addr> (¿ya está en uso?): <system error>"
  //   "no se pudo crear el certificado: <cause>"
  // A failed start leaves no listener open.
  static Result<std::shared_ptr<Servers>> start(boost::asio::io_context& io, Config config);
  ~Servers();
  Servers(const Servers&) = delete;
  Servers& operator=(const Servers&) = delete;

  // The fixed part, the current note, the hub's tunnel URL and whether the
  // virtual camera can be used.
  server::Status status() const;
  void setNote(std::string note);
  // Closes the phone server, the local server, then the program output.
  // Idempotent.
  void close();

 private:
  Servers() = default;

  std::unique_ptr<web::HttpServer> tls_;
  std::unique_ptr<web::HttpServer> local_;
  std::shared_ptr<sfu::Hub> hub_;
  server::Status status_;
  std::unique_ptr<ProgramOutput> output_;
  mutable std::mutex mu_;  // guards note_
  std::string note_;
  Once closed_;
};

// A handler serving one file of the tree, never cached by the browser.
web::Handler serveFile(web::FileTreePtr tree, std::string name);
// The phone server's routes.
web::Router phoneMux(const web::FileTreePtr& tree, const std::shared_ptr<sfu::Hub>& hub);
// The local server's routes: the phone routes and the local-only ones.
// `vcam` is the program control socket (not registered when empty);
// `servers` answers "/api/status" (404 once it is gone).
web::Router localMux(const web::FileTreePtr& tree, const std::shared_ptr<sfu::Hub>& hub,
                     web::Handler vcam, std::weak_ptr<const Servers> servers);

}  // namespace nimbrel::server
