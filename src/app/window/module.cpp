// The entry point of the window module, the shared object the app loads only
// when it is about to show a window (so that a headless start never maps Qt).
#include "app/window/module.h"

namespace {

const nimbrel::window::ModuleApi kApi{
    nimbrel::window::kModuleApiVersion,
    &nimbrel::window::displayAvailable,
    &nimbrel::window::runWindow,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const nimbrel::window::ModuleApi*
nimbrel_window_module() {
  return &kApi;
}
