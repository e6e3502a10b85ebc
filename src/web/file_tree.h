// Read-only trees of files held in memory: the embedded page tree and the
// small trees tests build. Names are slash-separated and relative
// ("phone/join.html"); "" or "." names the root. Directories exist only
// through the files below them.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nimbrel::web {

struct FileData {
  std::string_view data;
  std::string_view etag;  // strong validator with its quotes ("\"1f2e...\"")
};

class FileTree {
 public:
  virtual ~FileTree() = default;
  // The file with that name; nothing for a directory or a missing name.
  virtual std::optional<FileData> file(std::string_view name) const = 0;
  virtual bool isDir(std::string_view name) const = 0;
  // Entries of a directory in name order; directories end in "/".
  virtual std::vector<std::string> list(std::string_view dir) const = 0;
};

using FileTreePtr = std::shared_ptr<const FileTree>;

// A tree over files whose bytes live elsewhere (static data) or are owned
// by the tree.
class MemoryTree final : public FileTree {
 public:
  struct Entry {
    std::string name;
    std::string_view data;
    std::string etag;  // computed from the bytes when empty
  };
  explicit MemoryTree(std::vector<Entry> entries);
  // A tree that owns copies of the given name → bytes pairs.
  static FileTreePtr fromFiles(const std::vector<std::pair<std::string, std::string>>& files);

  std::optional<FileData> file(std::string_view name) const override;
  bool isDir(std::string_view name) const override;
  std::vector<std::string> list(std::string_view dir) const override;

 private:
  std::map<std::string, Entry, std::less<>> files_;
  std::set<std::string, std::less<>> dirs_;
  std::deque<std::string> owned_;
};

// The sub-tree rooted at `dir`; an error when `dir` is not a directory of
// the tree or not a valid name.
Result<FileTreePtr> subTree(FileTreePtr tree, std::string_view dir);
// A tree without files: every name is "not found".
FileTreePtr emptyFS();
// The strong ETag used for file bytes: the first 16 hex digits of their
// SHA-256, in double quotes. The asset build computes the same.
std::string etagFor(std::string_view data);

}  // namespace nimbrel::web
