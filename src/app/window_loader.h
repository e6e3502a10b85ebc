// Finds and loads the window module. The app links no window toolkit itself:
// a headless start stays small and quick, and a machine without the toolkit
// still runs the app headless.
#pragma once

#include "app/window/module.h"
#include "base/error.h"

namespace nimbrel::app {

// The module's table, loaded once and kept for the life of the process. It
// is looked for next to the running program, then in the installed library
// directory. Errors: no module, or one that does not fit this program.
Result<const window::ModuleApi*> loadWindowModule();

}  // namespace nimbrel::app
