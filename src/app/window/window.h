// The desktop window: one Qt WebEngine window that shows the splash page from
// the embedded page tree and then the control panel of the local server. This
// header is free of Qt; only the files of this folder include it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nimbrel::window {

// The window's fixed settings.
struct WindowSettings {
  std::string title = "Nimbrel WebRTC";
  int width = 1080;
  int height = 760;
  int minWidth = 720;
  int minHeight = 560;
  // The pages' own background colour, shown before the first paint.
  uint8_t red = 10;
  uint8_t green = 13;
  uint8_t blue = 18;
  std::string aboutTitle = "Nimbrel WebRTC";
  std::string aboutMessage = "Panel de cámaras WebRTC con túnel de Cloudflare.";
  std::string singleInstanceId = "nimbrel-camara.single-instance";
  // The page the window opens, a path inside the page tree.
  std::string startPage = "index.html";
};

// What a second launch hands to the running copy.
struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

// The app's side of the window. Every hook may be empty.
struct WindowHooks {
  // Runs once, on a worker thread, as soon as the window is shown; the page
  // may poll getStatusJson while it runs.
  std::function<void()> startup;
  // Runs once on the calling thread after the window closed and startup
  // returned.
  std::function<void()> shutdown;
  // The status the splash page polls, as a JSON object text. Called on the
  // window's thread, at any time.
  std::function<std::string()> getStatusJson;
  // Called on the window's thread when another launch handed over, after the
  // window was brought forward.
  std::function<void(const SecondLaunch&)> secondLaunch;
};

// The embedded page tree: the bytes of the file at `path` ("index.html",
// "shared/style.css"), or nothing when there is no such file. The bytes must
// stay valid while the window runs.
using PageSource = std::function<std::optional<std::string_view>(std::string_view path)>;

// True when a display can be opened (an X server, directly or through
// XWayland).
bool displayAvailable();

// Runs the window until it is closed or the process gets SIGINT or SIGTERM,
// and returns after the shutdown hook. When another copy already runs with
// the same single-instance id, hands the arguments and the working directory
// over to it and returns at once without running any hook. Errors: the
// display or the single-instance lock cannot be had.
Result<> runWindow(const WindowSettings& settings, WindowHooks hooks, PageSource pages, int argc,
                   char** argv);

}  // namespace nimbrel::window
