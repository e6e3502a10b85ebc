// Process entry: makes the camera hub and the App, then runs the window, or
// runs headless with --headless or when no window can be shown.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/app.h"
#include "app/headless.h"
#include "app/window_loader.h"
#include "assets/assets.h"
#include "base/process.h"
#include "rtc/settings.h"
#include "sfu/hub.h"
#include "sfu/rtc_upstream.h"

namespace {

using namespace nimbrel;

constexpr char kUsage[] =
    "Uso: nimbrel [--headless] [--version] [--help]\n"
    "\n"
    "Convierte celulares en cámaras en vivo para esta computadora.\n"
    "\n"
    "  --headless  sin ventana: muestra la dirección del panel y sigue hasta\n"
    "              recibir SIGINT o SIGTERM (también cuando no hay pantalla)\n"
    "  --version   muestra la versión\n"
    "  --help      muestra esta ayuda\n";

// Addresses and data directory can be moved (tests, a second copy side by
// side); unset variables keep the product's values.
app::AppOptions optionsFromEnvironment() {
  app::AppOptions options;
  if (auto v = getEnv("NIMBREL_LOCAL_ADDR"); !v.empty()) options.localAddr = v;
  if (auto v = getEnv("NIMBREL_PHONE_ADDR"); !v.empty()) options.phoneAddr = v;
  if (auto v = getEnv("NIMBREL_DATA_DIR"); !v.empty()) options.dataDir = v;
  return options;
}

// The window module when a window can be shown; nothing otherwise. Without a
// display the module is not even loaded.
const window::ModuleApi* windowModule() {
  if (getEnv("DISPLAY").empty()) return nullptr;
  auto api = app::loadWindowModule();
  if (!api) {
    std::fprintf(stderr, "Sin ventana: %s\n", api.error().message().c_str());
    return nullptr;
  }
  return (*api)->displayAvailable() ? *api : nullptr;
}

int runWindow(const window::ModuleApi& module, app::App& app, int argc, char** argv) {
  auto tree = web::subTree(assets::embeddedTree(), "frontend");
  web::FileTreePtr pages = tree ? std::move(tree).value() : web::emptyFS();
  window::WindowHooks hooks;
  hooks.startup = [&app] { app.startup(); };
  hooks.shutdown = [&app] { app.shutdown(); };
  hooks.getStatusJson = [&app] { return app::statusViewJson(app.status()); };
  auto source = [pages](std::string_view path) -> std::optional<std::string_view> {
    auto file = pages->file(path);
    if (!file) return std::nullopt;
    return file->data;
  };
  auto result = module.runWindow(window::WindowSettings{}, std::move(hooks), source, argc, argv);
  if (!result) {
    std::fprintf(stderr, "Error al abrir Nimbrel WebRTC: %s\n", result.error().message().c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Nimbrel WebRTC %s\n", app::kVersion);
      return 0;
    }
    // Other arguments are the window toolkit's (or a launcher's) and are
    // passed on to the window.
    if (std::strcmp(argv[i], "--headless") == 0) headless = true;
  }
  const window::ModuleApi* module = headless ? nullptr : windowModule();
  if (!module) headless = true;
  // Before any thread exists, so that only the headless wait sees them.
  if (headless) app::blockStopSignals();

  // The hub's cameras and subscriptions run on our WebRTC stack.
  sfu::HubOptions hubOptions;
  hubOptions.media = sfu::rtcMediaFactory(rtc::defaultSettings());
  auto hub = std::make_shared<sfu::Hub>(std::move(hubOptions));
  app::App app(app::kVersion, assets::embeddedTree(), hub, optionsFromEnvironment());
  if (module) return runWindow(*module, app, argc, argv);
  return app::runHeadless(app);
}
