// Internal to the server module: where the program output attaches itself
// to the server set. Made inside start() after the certificate, before the
// servers; its control socket is the local route "/vcam"; closed last by
// close().
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>

#include "server/server.h"
#include "web/http.h"

namespace nimbrel::server {

struct ProgramOutput {
  // Whether the virtual camera can be used now (a PipeWire daemon may come
  // and go while the app runs).
  std::function<bool()> virtualCamera;
  // The "/vcam" handler; empty: the route is not registered.
  web::Handler vcam;
  // The closing step; may be empty.
  std::function<void()> close;
};

// Makes the virtual-camera output and the program output and starts the
// latter's running task.
ProgramOutput attachProgramOutput(boost::asio::io_context& io, const Config& config);

}  // namespace nimbrel::server
