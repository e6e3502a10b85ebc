/*
 * Builds the in-memory file tree from the generated table on the first call and gives every caller
 * the same shared tree.
 */
#include "assets/assets.h"

#include "assets/embedded.h"

namespace nimbrel::assets {

web::FileTreePtr embeddedTree() {
  // The static local is initialised once, even with concurrent first callers.
  static const web::FileTreePtr tree = [] {
    std::vector<web::MemoryTree::Entry> entries;
    entries.reserve(kEmbeddedFileCount);
    for (size_t i = 0; i < kEmbeddedFileCount; ++i) {
      const EmbeddedFile& f = kEmbeddedFiles[i];
      entries.push_back({f.name, f.data, f.etag});
    }
    return std::make_shared<web::MemoryTree>(std::move(entries));
  }();
  return tree;
}

}  // namespace nimbrel::assets
