// What the window module offers the app that loads it: a table of the
// window's functions behind one C symbol. Free of Qt.
#pragma once

#include "app/window/window.h"

namespace nimbrel::window {

// Raised whenever the table or the types it passes change; the app refuses a
// module of another version.
inline constexpr int kModuleApiVersion = 1;

struct ModuleApi {
  int version;
  bool (*displayAvailable)();
  Result<> (*runWindow)(const WindowSettings& settings, WindowHooks hooks, PageSource pages,
                        int argc, char** argv);
};

// The file name of the module, next to the app or in its library directory.
inline constexpr char kModuleFile[] = "nimbrel-window.so";
inline constexpr char kModuleSymbol[] = "nimbrel_window_module";

}  // namespace nimbrel::window
