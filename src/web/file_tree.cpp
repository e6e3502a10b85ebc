/*
 * Implements the in-memory file trees. A MemoryTree indexes entries by full name and records every
 * ancestor directory when it is built, so lookups, directory tests and listings never touch the
 * bytes. SubTree wraps a parent tree, prefixes each name with its directory and forwards the call.
 * EmptyTree answers nothing. Names handed to a SubTree pass validName first, which rejects "..",
 * so lookups cannot climb above the mounted directory.
 */
#include "web/file_tree.h"

#include <openssl/sha.h>

#include <algorithm>

#include "base/strings.h"

namespace nimbrel::web {

namespace {

bool isRoot(std::string_view name) {
  return name.empty() || name == ".";
}

// A valid name: relative, no empty, "." or ".." elements.
bool validName(std::string_view name) {
  // Splits on '/' and checks each element. For example, "a/b" passes, while "a//b", "./a", "a/"
  // and "../x" each fail because one element is empty, "." or "..".
  if (isRoot(name)) return true;
  size_t i = 0;
  while (true) {
    size_t j = name.find('/', i);
    std::string_view part = name.substr(i, j == std::string_view::npos ? j : j - i);
    if (part.empty() || part == "." || part == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

std::string joinName(std::string_view dir, std::string_view name) {
  // Root on either side drops the separator: ("", "x.html") gives "x.html" and ("phone", ".")
  // gives "phone", so no leading or trailing slash ever reaches the parent.
  if (isRoot(dir)) return std::string(name);
  if (isRoot(name)) return std::string(dir);
  return std::string(dir) + "/" + std::string(name);
}

class SubTree final : public FileTree {
 public:
  SubTree(FileTreePtr parent, std::string dir) : parent_(std::move(parent)), dir_(std::move(dir)) {}
  std::optional<FileData> file(std::string_view name) const override {
    if (!validName(name)) return std::nullopt;
    return parent_->file(joinName(dir_, name));
  }
  bool isDir(std::string_view name) const override {
    return validName(name) && parent_->isDir(joinName(dir_, name));
  }
  std::vector<std::string> list(std::string_view dir) const override {
    if (!validName(dir)) return {};
    return parent_->list(joinName(dir_, dir));
  }

 private:
  FileTreePtr parent_;
  std::string dir_;
};

class EmptyTree final : public FileTree {
 public:
  std::optional<FileData> file(std::string_view) const override { return std::nullopt; }
  bool isDir(std::string_view) const override { return false; }
  std::vector<std::string> list(std::string_view) const override { return {}; }
};

}  // namespace

std::string etagFor(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Only the first 8 of the 32 digest bytes are encoded, which gives the 16 hex digits between the
  // quotes.
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string tag = "\"";
  tag += hexEncode(std::span<const uint8_t>(digest, 8));
  tag += '"';
  return tag;
}

MemoryTree::MemoryTree(std::vector<Entry> entries) {
  for (auto& e : entries) {
    // Entries that arrive with a precomputed tag, such as from the asset build, keep it; only
    // empty tags are hashed here.
    if (e.etag.empty()) e.etag = etagFor(e.data);
    // Registers every proper prefix ending before a slash. For "phone/css/a.css" this inserts
    // "phone" and "phone/css". The file's own name is never a directory.
    for (size_t slash = e.name.find('/'); slash != std::string::npos;
         slash = e.name.find('/', slash + 1)) {
      dirs_.insert(e.name.substr(0, slash));
    }
    // The key is copied before `e` is moved into the map, so the key cannot be a moved-from
    // string. A repeated name replaces the earlier entry.
    std::string name = e.name;
    files_.insert_or_assign(std::move(name), std::move(e));
  }
}

FileTreePtr MemoryTree::fromFiles(const std::vector<std::pair<std::string, std::string>>& files) {
  // A deque does not relocate existing elements on push_back, so each string_view stored in
  // `entries` stays pointing at its bytes while more are appended. A vector could reallocate and
  // leave them dangling.
  std::deque<std::string> owned;
  std::vector<Entry> entries;
  for (const auto& [name, bytes] : files) {
    owned.push_back(bytes);
    entries.push_back({name, owned.back(), {}});
  }
  auto tree = std::make_shared<MemoryTree>(std::move(entries));
  tree->owned_ = std::move(owned);  // a deque keeps its elements in place when moved
  return tree;
}

std::optional<FileData> MemoryTree::file(std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return FileData{it->second.data, it->second.etag};
}

bool MemoryTree::isDir(std::string_view name) const {
  // The root counts as a directory even in a tree with no files, so listing or taking the sub-tree
  // of "" works on an empty tree.
  return isRoot(name) || dirs_.contains(name);
}

std::vector<std::string> MemoryTree::list(std::string_view dir) const {
  if (!isDir(dir)) return {};
  std::string prefix = isRoot(dir) ? "" : std::string(dir) + "/";
  std::vector<std::string> out;
  // All names under the prefix are contiguous in the ordered map. The scan starts at lower_bound
  // and stops at the first key that no longer starts with the prefix.
  for (auto it = files_.lower_bound(prefix); it != files_.end() && startsWith(it->first, prefix);
       ++it) {
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    size_t slash = rest.find('/');
    // A deeper file becomes its first element plus the slash. In directory "phone",
    // "phone/css/a.css" lists as "css/", and several files under css collapse into that one entry.
    std::string entry(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1));
    if (out.empty() || out.back() != entry) out.push_back(std::move(entry));
  }
  // "a/" (a directory) sorts after "a-b" in the file map but the listing
  // orders by the bare name.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    auto bare = [](const std::string& s) {
      return std::string_view(s).substr(0, s.size() - (s.back() == '/' ? 1 : 0));
    };
    return bare(a) < bare(b);
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<FileTreePtr> subTree(FileTreePtr tree, std::string_view dir) {
  if (!validName(dir)) return Error(strf("sub %s: nombre no válido", std::string(dir).c_str()));
  if (!tree->isDir(dir)) {
    return Error(strf("sub %s: el directorio no existe", std::string(dir).c_str()));
  }
  // The root needs no wrapper, so the same tree comes back.
  if (isRoot(dir)) return tree;
  return FileTreePtr(std::make_shared<SubTree>(std::move(tree), std::string(dir)));
}

FileTreePtr emptyFS() {
  // Built once and shared by every caller.
  static const FileTreePtr empty = std::make_shared<EmptyTree>();
  return empty;
}

}  // namespace nimbrel::web
