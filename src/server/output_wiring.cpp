#include "server/output_wiring.h"

namespace nimbrel::server {

// No program output is built in yet: no virtual camera, no "/vcam", nothing
// to close.
ProgramOutput attachProgramOutput(boost::asio::io_context&, const Config&) {
  return {};
}

}  // namespace nimbrel::server
