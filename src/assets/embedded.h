// The table the asset build generates: one entry per embedded file, in
// name order. Used only by assets.cpp.
#pragma once

#include <cstddef>
#include <string_view>

namespace nimbrel::assets {

struct EmbeddedFile {
  const char* name;       // "frontend/phone/join.html"
  std::string_view data;  // the bytes, in the program's read-only data
  const char* etag;       // quoted strong validator
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;

}  // namespace nimbrel::assets
