// The program control socket "/vcam" on the local server: pushes the
// program state to the panel and the program page, and takes the panel's
// cuts.
#pragma once

#include <memory>
#include <string>

#include "program/program.h"
#include "web/http.h"

namespace nimbrel::server {

// The "program" message: "type" then the state's fields; "live" null when
// empty, "error" left out when empty.
std::string programMessage(const program::State& state);

// Local requests only (403 otherwise); same-origin WebSocket.
web::Handler vcamHandler(std::shared_ptr<program::Program> prog);

}  // namespace nimbrel::server
