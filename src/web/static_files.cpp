/*
 * Answers requests from an in-memory FileTree. A request path is rooted, cleaned and looked up: a
 * directory gets its index.html or a generated listing, and a file goes through serveContent.
 * serveContent sets the ETag, checks If-Match, If-None-Match and If-Range in that order, and takes
 * the content type from an existing header, then the extension, then a sniff of the first bytes.
 * It then sends the whole body, a single range as 206, or several ranges as multipart/byteranges.
 * Redirects are relative to the current path, add or drop a trailing slash, and keep the raw
 * query.
 */
#include "web/static_files.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/random.h"
#include "base/strings.h"

namespace nimbrel::web {

namespace {

// ---- content types ----------------------------------------------------

std::string_view typeByExtension(std::string_view name) {
  // Only the last path element is examined, so a dot in a directory name ("a.b/c") gives no
  // extension. The suffix is lowercased, so ".PNG" matches ".png".
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = toLower(base.substr(dot));
  // The table is searched in order, and the first exact match on the lowercased suffix wins. An
  // unlisted extension returns empty, so callers fall back to sniff.
  static const std::pair<std::string_view, std::string_view> table[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
  };
  for (const auto& [e, type] : table) {
    if (ext == e) return type;
  }
  return {};
}

// Bytes in these ranges mark the data as binary. Every byte from 0x20 up, and the control bytes
// these ranges leave out, may appear in text.
bool binaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// A small part of the WHATWG sniffing rules: enough for the kinds of file
// a page tree holds.
std::string sniff(std::string_view data) {
  // Only the first 512 bytes are inspected. The HTML and XML checks skip leading whitespace by
  // using `text`, while the binary signatures must start at the very first byte of `data`.
  data = data.substr(0, 512);
  std::string_view text = data;
  while (!text.empty() && (text[0] == ' ' || text[0] == '\t' || text[0] == '\n' ||
                           text[0] == '\r' || text[0] == '\f')) {
    text.remove_prefix(1);
  }
  static const std::string_view htmlTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<BODY", "<TITLE", "<DIV", "<P", "<!--"};
  for (std::string_view tag : htmlTags) {
    // The tag must be followed by a space or '>', so "<P" matches "<p>" but not "<pre>". The size
    // check keeps text[tag.size()] in bounds, so a file that is exactly "<html" is not HTML. The
    // comparison ignores case.
    if (text.size() > tag.size() && iequals(text.substr(0, tag.size()), tag)) {
      char next = text[tag.size()];
      if (next == ' ' || next == '>') return "text/html; charset=utf-8";
    }
  }
  if (startsWith(text, "<?xml")) return "text/xml; charset=utf-8";
  if (startsWith(data, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (startsWith(data, "\xFF\xD8\xFF")) return "image/jpeg";
  if (startsWith(data, "GIF87a") || startsWith(data, "GIF89a")) return "image/gif";
  if (startsWith(data, "wOF2")) return "font/woff2";
  if (startsWith(data, "wOFF")) return "font/woff";
  if (startsWith(data, "%PDF-")) return "application/pdf";
  // With no signature matched, one binary byte anywhere in the window makes the data octet-stream.
  // Otherwise, including for empty data, it is plain text.
  for (char c : data) {
    if (binaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// ---- validators -------------------------------------------------------

enum class Cond { none, yes, no };

// The next entity tag of a list, with its "W/" prefix when weak; empty when
// the text does not start with a well-formed tag.
std::string_view scanETag(std::string_view s, std::string_view& rest) {
  // On success `rest` is set to the text after the closing quote. For example, W/"x", "y" returns
  // W/"x" and leaves `rest` as , "y". On failure `rest` is not touched. The size check needs an
  // opening quote plus at least one more character.
  s = trim(s);
  size_t start = 0;
  if (startsWith(s, "W/")) start = 2;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    // Characters inside the quotes may be 0x21, 0x23 to 0x7E, or any byte from 0x80. Anything else
    // makes the tag malformed, and so does a missing closing quote.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// Both tags must be identical and strong (starting with a quote), so W/"a" never strongly matches
// even itself.
bool strongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}

// The W/ prefix is ignored on both sides, so W/"a" matches "a".
bool weakMatch(std::string_view a, std::string_view b) {
  if (startsWith(a, "W/")) a.remove_prefix(2);
  if (startsWith(b, "W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a list of entity tags: `onTag` returns true to stop with a match.
// Returns `star` for "*", `matched` on a match, `unmatched` otherwise.
template <class Fn>
Cond scanList(std::string_view list, Cond star, Cond matched, Cond unmatched, Fn onTag) {
  // Commas and whitespace between tags are skipped. A malformed tag or an empty list ends the walk
  // with `unmatched`. A "*" is only recognized where a tag would start.
  while (true) {
    list = trim(list);
    if (list.empty()) break;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return star;
    std::string_view rest;
    std::string_view tag = scanETag(list, rest);
    if (tag.empty()) break;
    if (onTag(tag)) return matched;
    list = rest;
  }
  return unmatched;
}

Cond checkIfMatch(const Request& req, std::string_view etag) {
  // A present but empty If-Match counts as absent. A "*" or a strong match passes; anything else
  // yields no, which serveContent turns into 412.
  if (!req.hasHeader("If-Match")) return Cond::none;
  std::string im = req.header("If-Match");
  if (im.empty()) return Cond::none;
  return scanList(im, Cond::yes, Cond::yes, Cond::no,
                  [&](std::string_view tag) { return strongMatch(tag, etag); });
}

Cond checkIfNoneMatch(const Request& req, std::string_view etag) {
  // The sense is inverted: a weak match or "*" yields no (the precondition fails), which leads to
  // 304 for GET/HEAD and 412 otherwise.
  std::string inm = req.header("If-None-Match");
  if (inm.empty()) return Cond::none;
  return scanList(inm, Cond::no, Cond::no, Cond::yes,
                  [&](std::string_view tag) { return weakMatch(tag, etag); });
}

// Files carry no modification time, so an If-Range date never matches.
Cond checkIfRange(const Request& req, std::string_view etag) {
  // If-Range counts only for GET and HEAD. A date, a weak tag or a different tag yields no, which
  // makes serveContent drop the Range header and send the whole file.
  if (req.method != "GET" && req.method != "HEAD") return Cond::none;
  std::string ir = req.header("If-Range");
  if (ir.empty()) return Cond::none;
  std::string_view rest;
  std::string_view tag = scanETag(ir, rest);
  if (!tag.empty() && strongMatch(tag, etag)) return Cond::yes;
  return Cond::no;
}

// The ETag and the other headers stay. Only the entity headers and the body are removed.
void writeNotModified(Response& res) {
  res.status = 304;
  std::erase_if(res.headers, [](const auto& h) {
    return iequals(h.first, "Content-Type") || iequals(h.first, "Content-Length") ||
           iequals(h.first, "Content-Encoding") || iequals(h.first, "Last-Modified");
  });
  res.body.clear();
}

// ---- ranges -----------------------------------------------------------

struct ByteRange {
  uint64_t start;
  uint64_t length;
  // The end is inclusive: start 10 and length 5 of a 100-byte file give "bytes 10-14/100". A
  // length of zero would underflow, and parseRange never produces one.
  std::string contentRange(uint64_t size) const {
    return strf("bytes %llu-%llu/%llu", static_cast<unsigned long long>(start),
                static_cast<unsigned long long>(start + length - 1),
                static_cast<unsigned long long>(size));
  }
};

std::optional<uint64_t> parseCount(std::string_view s) {
  // At most 18 digits keeps v*10+digit below 2^64. Signs, spaces and an empty string are rejected;
  // trimming is left to the caller.
  if (s.empty() || s.size() > 18) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

struct RangeError {
  bool noOverlap;
};

// Parses a Range header against a size: the ranges, or why it fails.
std::variant<std::vector<ByteRange>, RangeError> parseRange(std::string_view header,
                                                            uint64_t size) {
  std::vector<ByteRange> out;
  // No Range header gives an empty list, which serveContent treats as the whole file.
  if (header.empty()) return out;
  if (!startsWith(header, "bytes=")) return RangeError{false};
  header.remove_prefix(6);
  bool noOverlap = false;
  // Empty specs such as the gap in "0-1,,2-3" are skipped. One malformed spec rejects the whole
  // header, while an unsatisfiable spec is only dropped.
  while (true) {
    size_t comma = header.find(',');
    std::string_view spec = trim(header.substr(0, comma));
    if (!spec.empty()) {
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeError{false};
      std::string_view first = trim(spec.substr(0, dash));
      std::string_view last = trim(spec.substr(dash + 1));
      if (first.empty()) {
        // "-N": the last N bytes. A suffix of zero bytes selects nothing.
        auto n = parseCount(last);
        if (!n) return RangeError{false};
        // With size 100, "-30" gives start 70 and length 30, and "-500" is clamped to the whole
        // file (start 0, length 100).
        if (*n == 0 || size == 0) {
          noOverlap = true;
        } else {
          uint64_t len = std::min(*n, size);
          out.push_back({size - len, len});
        }
      } else {
        auto start = parseCount(first);
        if (!start) return RangeError{false};
        // With size 100, "90-200" is clamped to end 99 (length 10), "100-" starts past the end and
        // only sets noOverlap, and "5-3" is malformed.
        if (*start >= size) {
          noOverlap = true;
        } else if (last.empty()) {
          out.push_back({*start, size - *start});
        } else {
          auto end = parseCount(last);
          if (!end || *start > *end) return RangeError{false};
          uint64_t e = std::min(*end, size - 1);
          out.push_back({*start, e - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // The header fails as non-overlapping only when every spec was unsatisfiable. Otherwise the
  // satisfiable ones are served.
  if (noOverlap && out.empty()) return RangeError{true};
  return out;
}

// ---- serving ----------------------------------------------------------

void serveContent(const Request& req, Response& res, std::string_view name, FileData file) {
  // The ETag is set first, so 304 and 412 answers carry it too.
  res.set("ETag", std::string(file.etag));

  Cond match = checkIfMatch(req, file.etag);
  if (match == Cond::no) {
    res.status = 412;
    return;
  }
  // If-None-Match is evaluated only once If-Match has passed or is absent.
  if (checkIfNoneMatch(req, file.etag) == Cond::no) {
    if (req.method == "GET" || req.method == "HEAD") {
      writeNotModified(res);
    } else {
      res.status = 412;
    }
    return;
  }
  std::string rangeHeader = req.header("Range");
  if (!rangeHeader.empty() && checkIfRange(req, file.etag) == Cond::no) rangeHeader.clear();

  // A Content-Type the caller already set is kept and is also used for each multipart part.
  std::string type = res.header("Content-Type");
  if (type.empty()) {
    type = std::string(typeByExtension(name));
    if (type.empty()) type = sniff(file.data);
    res.set("Content-Type", type);
  }

  const uint64_t size = file.data.size();
  auto parsed = parseRange(rangeHeader, size);
  std::vector<ByteRange> ranges;
  if (auto* err = std::get_if<RangeError>(&parsed); err && err->noOverlap && size == 0) {
    // Some clients send a range with every request: an empty file is
    // simply sent whole (empty) instead of refused.
    parsed = std::vector<ByteRange>{};
  }
  if (auto* err = std::get_if<RangeError>(&parsed)) {
    if (!err->noOverlap) {
      writeError(res, 416, "invalid range");
      return;
    }
    // For a non-empty file the 416 states the full size, so the client can retry with a valid
    // range.
    res.set("Content-Range", strf("bytes */%llu", static_cast<unsigned long long>(size)));
    writeError(res, 416, "invalid range: failed to overlap");
    return;
  }
  ranges = std::get<std::vector<ByteRange>>(std::move(parsed));
  uint64_t total = 0;
  for (const auto& r : ranges) total += r.length;
  if (total > size) ranges.clear();  // overlapping ranges: send the whole file once

  // Accept-Ranges is sent on 200 and 206 answers, but not on the 304, 412 and 416 answers returned
  // earlier.
  res.set("Accept-Ranges", "bytes");
  if (ranges.empty()) {
    res.status = 200;
    res.body.assign(file.data);
  } else if (ranges.size() == 1) {
    res.status = 206;
    res.set("Content-Range", ranges[0].contentRange(size));
    res.body.assign(file.data.substr(ranges[0].start, ranges[0].length));
  } else {
    // The boundary comes from randomHex(30), or a fixed string when that fails. Each part is a
    // delimiter, its own Content-Range and the file's type, a blank line, then the bytes. A
    // closing "--boundary--" line ends the body.
    auto random = randomHex(30);
    std::string boundary = random.ok() ? *random : "3d6b6a416f9b5a1c2e4f0d7c8b9a5e6f";
    res.status = 206;
    res.body.clear();
    for (size_t i = 0; i < ranges.size(); ++i) {
      res.body += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
      res.body += "Content-Range: " + ranges[i].contentRange(size) + "\r\n";
      res.body += "Content-Type: " + type + "\r\n\r\n";
      res.body.append(file.data.substr(ranges[i].start, ranges[i].length));
    }
    res.body += "\r\n--" + boundary + "--\r\n";
    res.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
}

// A redirect relative to the current path, as a file server gives it.
void localRedirect(const Request& req, Response& res, std::string_view target) {
  // The target is path-escaped and the raw query is appended unchanged, so "/docs?x=1" redirects
  // to "docs/?x=1", which resolves to "/docs/?x=1".
  std::string location = escapePath(target);
  if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
  res.status = 301;
  res.set("Location", location);
}

void dirList(Response& res, const FileTree& tree, std::string_view dir) {
  res.status = 200;
  res.set("Content-Type", "text/html; charset=utf-8");
  res.body = "<pre>\n";
  // Entries are listed in the order tree.list gives them. Each href is path-escaped and then
  // HTML-escaped, and the link text is HTML-escaped.
  for (const std::string& entry : tree.list(dir)) {
    std::string href = escapePath(entry);
    // A first element with a colon would read as a URL scheme.
    if (size_t colon = href.find(':'); colon != std::string::npos && href.find('/') > colon) {
      href = std::string("./").append(href);
    }
    res.body += "<a href=\"" + htmlEscape(href) + "\">" + htmlEscape(entry) + "</a>\n";
  }
  res.body += "</pre>\n";
}

// Trailing slashes are dropped first, so "/a/b/" gives "b". A lone "/" stays "/", which the size
// check protects from becoming empty.
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && path.size() > 1) path = path.substr(slash + 1);
  return path;
}

// The tree name for a request path: rooted and cleaned, then unrooted.
std::string treeName(std::string_view path) {
  // Stripping the root again turns "/a/b.css" into "a/b.css" and the root itself into the empty
  // name.
  std::string rooted = "/";
  rooted += path;
  std::string clean = cleanPath(rooted);
  return clean == "/" ? std::string() : clean.substr(1);
}

void serveFromTree(const Request& req, Response& res, const FileTree& tree) {
  std::string url;
  // A path without a leading slash is given one, so url always starts with '/' and url.back()
  // below is safe.
  if (req.path.empty() || req.path[0] != '/') url = "/";
  url += req.path;
  // Any path ending in "/index.html" is redirected to its directory, whose index is then served
  // through the directory branch.
  if (endsWith(url, "/index.html")) {
    localRedirect(req, res, "./");
    return;
  }
  std::string name = treeName(url);
  bool dir = tree.isDir(name);
  // A name that is a directory is never also looked up as a file.
  auto file = dir ? std::nullopt : tree.file(name);
  if (!dir && !file) {
    writeNotFound(res);
    return;
  }
  if (dir) {
    // A directory without its trailing slash is redirected to "name/", so that relative links in
    // its index resolve inside it.
    if (url.back() != '/') {
      localRedirect(req, res, std::string(baseName(url)) + "/");
      return;
    }
    // The root directory has the empty name, so its index is plain "index.html".
    std::string index = name.empty() ? "index.html" : name + "/index.html";
    if (auto indexFile = tree.file(index)) {
      serveContent(req, res, index, *indexFile);
      return;
    }
    dirList(res, tree, name);
    return;
  }
  // A file asked for with a trailing slash is sent back up: "/a/b.css/" redirects to "../b.css",
  // which resolves to "/a/b.css".
  if (url.back() == '/') {
    std::string up = "../";
    up += baseName(url);
    localRedirect(req, res, up);
    return;
  }
  serveContent(req, res, name, *file);
}

}  // namespace

// Uses the same order as serveContent (extension, then sniff), minus any existing header.
std::string contentTypeFor(std::string_view name, std::string_view data) {
  std::string_view type = typeByExtension(name);
  return type.empty() ? sniff(data) : std::string(type);
}

void serveTreeFile(const Request& req, Response& res, const FileTree& tree, std::string_view name) {
  // The lookup uses the cleaned name, while serveContent gets the name as passed, which is used
  // only for the extension lookup.
  auto file = tree.file(treeName(name));
  if (!file) {
    writeNotFound(res);
    return;
  }
  serveContent(req, res, name, *file);
}

Handler fileServer(FileTreePtr tree) {
  // The handler owns the tree pointer, so the tree lives as long as the handler. It never suspends
  // before co_return.
  return [tree = std::move(tree)](Exchange& ex) -> asio::awaitable<void> {
    serveFromTree(ex.request(), ex.response(), *tree);
    co_return;
  };
}

}  // namespace nimbrel::web
