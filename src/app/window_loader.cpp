/*
 * Finds the window module in a short list of places, opens the first file that exists with dlopen,
 * and takes its function table from the entry symbol after checking the table's version. The
 * outcome, table or error, is worked out once per process and returned unchanged on every later
 * call.
 */
#include "app/window_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/strings.h"

namespace nimbrel::app {
namespace {

namespace fs = std::filesystem;

// Trying order: beside the running program, then the prefix-relative directory, then the fixed
// install directory; if /proc/self/exe cannot be read, only the fixed directory remains.
std::vector<fs::path> candidates() {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) out.push_back(self.parent_path() / window::kModuleFile);
#ifdef NIMBREL_WINDOW_MODULE_DIR
  // Installed: <prefix>/bin/nimbrel and <prefix>/<libdir>/nimbrel/, wherever
  // the prefix was moved to, else where it was installed.
  if (!ec) {
    // For a program at <prefix>/bin/nimbrel, parent_path twice gives <prefix>.
    out.push_back(self.parent_path().parent_path() / NIMBREL_WINDOW_MODULE_RELDIR /
                  window::kModuleFile);
  }
  out.push_back(fs::path(NIMBREL_WINDOW_MODULE_DIR) / window::kModuleFile);
#endif
  return out;
}

// Missing files are only noted in `tried`; the first file that exists decides the outcome, so a
// failed load or a version mismatch is returned without trying later candidates.
Result<const window::ModuleApi*> load() {
  std::string tried;
  for (const auto& path : candidates()) {
    if (!fs::exists(path)) {
      tried += (tried.empty() ? "" : ", ") + path.string();
      continue;
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return Error(strf("no se pudo cargar %s: %s", path.c_str(), dlerror()));
    using Entry = const window::ModuleApi* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(handle, window::kModuleSymbol));
    const window::ModuleApi* api = entry ? entry() : nullptr;
    if (!api || api->version != window::kModuleApiVersion) {
      dlclose(handle);
      return Error(strf("%s no corresponde a esta versión de la app", path.c_str()));
    }
    // Never unloaded: Qt keeps threads and handlers of its own until exit.
    return api;
  }
  return Error(strf("no se encontró el módulo de la ventana (%s)", tried.c_str()));
}

}  // namespace

Result<const window::ModuleApi*> loadWindowModule() {
  static std::once_flag once;
  // Result has no default constructor, so it starts as an error that call_once overwrites before
  // the first return; a failed load is therefore never retried.
  static Result<const window::ModuleApi*> result = Error("sin cargar");
  std::call_once(once, [] { result = load(); });
  return result;
}

}  // namespace nimbrel::app
