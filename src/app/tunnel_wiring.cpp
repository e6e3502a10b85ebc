// The tunnel wiring of the application: finds the tunnel client, runs the
// manager that keeps a public tunnel to the phone server, and stops it
// first at shutdown. No tunnel client support is built in yet: the servers
// run without a public address.
#include "app/app.h"

namespace nimbrel::app {

void App::startTunnel(const std::string&) {}

void App::stopTunnel() {}

}  // namespace nimbrel::app
