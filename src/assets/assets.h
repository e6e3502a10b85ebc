// The page tree built into the program: one top directory, "frontend",
// holding the pages, their scripts and style sheets, the fonts, the logo and
// the phone icons.
#pragma once

#include "web/file_tree.h"

namespace nimbrel::assets {

// The same tree on every call; its bytes live as long as the program.
web::FileTreePtr embeddedTree();

}  // namespace nimbrel::assets
