// The web engine's process settings, which Qt WebEngine reads from the
// environment when it starts; they must be set before the QApplication.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::window {

// The Chromium switches the window needs, after any the user already gave.
// The panel's peer connections must find a route to the hub on this machine
// (loopback included, addresses not hidden behind mDNS names); pages see
// the dark appearance; the engine never talks to outside services on its
// own.
std::string engineFlags(std::string_view existing);

// Sets QTWEBENGINE_CHROMIUM_FLAGS from engineFlags(), and turns the
// engine's sandbox off when running as root (Chromium refuses to start
// sandboxed as root) unless the user chose otherwise.
void prepareEngineEnvironment();

}  // namespace nimbrel::window
