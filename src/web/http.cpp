// Request and response helpers shared by the server, the router and the
// static file handler. No Beast here: these work on our own types only.
#include <vector>

#include "base/strings.h"
#include "web/http.h"

namespace nimbrel::web {

// A linear scan in arrival order that returns the first match, so a repeated header yields only
// its first value.
std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return true;
  }
  return false;
}

void Response::set(std::string_view name, std::string value) {
  // Every existing header with that name is removed in any letter case, and the new one is
  // appended last. Setting "content-type" after "Content-Type" leaves exactly one.
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

// Uses set, so any earlier Content-Type or X-Content-Type-Options is replaced. Other headers
// already on the response are kept.
void writeError(Response& res, int status, std::string_view text) {
  res.status = status;
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body = std::string(text) + "\n";
}

void writeNotFound(Response& res) {
  writeError(res, 404, "404 page not found");
}

// Quotes become numeric references ("&#34;", "&#39;"), so the result is usable inside either kind
// of quoted HTML attribute as well as in text.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// Accepts both cases and returns -1 for any other character, which callers treat as a malformed
// escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Escapes what may not appear in a header value or a link as it is:
// controls, spaces and bytes beyond ASCII.
std::string escapeUnsafe(std::string_view url) {
  // Bytes up to and including space, DEL and every byte with the top bit set become %XX with
  // uppercase digits. A space becomes "%20" and a byte 0xC3 becomes "%C3". '%' itself passes
  // through, so escapes already present are kept.
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : url) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

void redirect(const Request& req, Response& res, std::string_view location, int status) {
  std::string url = escapeUnsafe(location);
  bool hasScheme = false;
  if (size_t colon = url.find(':'); colon != std::string::npos) {
    hasScheme = url.find('/') > colon && url.find('?') > colon;
  }
  // Relative references are resolved here. "//host/x" is left as given, like a scheme URL.
  if (!hasScheme && !startsWith(url, "//")) {
    std::string query;
    // The query is set aside so that cleanPath does not treat slashes or dots inside it as path
    // elements.
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    if (url.empty() || url[0] != '/') {
      // Resolves against the request's directory. With a request path "/phone/index.html" and
      // location "join", this gives "/phone/" + "join" = "/phone/join".
      std::string dir = req.path.empty() ? "/" : req.path.substr(0, req.path.rfind('/') + 1);
      url = escapePath(dir) + url;
    }
    // cleanPath drops a trailing slash, so it is recorded here and put back: "a/b/" stays "a/b/",
    // while "/" comes back from cleanPath already as "/".
    bool trailing = url.back() == '/';
    url = cleanPath(url);
    if (trailing && url.back() != '/') url += '/';
    url += query;
  }

  res.status = status;
  res.set("Location", url);
  // Other methods get only the status and the Location header, with no body.
  if (req.method == "GET" || req.method == "HEAD") {
    res.set("Content-Type", "text/html; charset=utf-8");
    res.body =
        "<a href=\"" + htmlEscape(url) + "\">" + std::string(statusText(status)) + "</a>.\n\n";
  }
}

Result<std::string> unescapePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // Both hex digits must lie inside the input. A '%' with fewer than two characters after it,
    // such as a trailing "%4", is an error.
    int hi = i + 2 < raw.size() ? hexValue(raw[i + 1]) : -1;
    int lo = i + 2 < raw.size() ? hexValue(raw[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return Error(
          strf("escape no válido en la ruta: \"%s\"", std::string(raw.substr(i, 3)).c_str()),
          "bad-path");
    }
    // Any byte is produced, including '/', NUL and bytes above 0x7F. "%2F" becomes a real slash,
    // and "%41b" becomes "Ab".
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string escapePath(std::string_view path) {
  // Characters outside this set and the ASCII letters and digits are escaped, including '%', '?',
  // '#' and space. "a b?" becomes "a%20b%3F".
  static constexpr std::string_view keep = "-._~$&+,/:;=@";
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        keep.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  // Counts ".." elements that had nothing left to remove, so that later ".." elements do not pop
  // them. "a/../../b" becomes "../b".
  size_t ups = 0;  // leading ".." kept in a relative path
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the previous real element. In a rooted path, extra ".." elements are dropped,
      // so "/../a" becomes "/a".
      if (parts.size() > ups) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++ups;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Everything cancelled in a relative path, as in "a/..", and that result is spelled ".".
  if (out.empty()) return ".";
  return out;
}

std::string canonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  // A relative input is rooted first, so "fonts/" is cleaned as "/fonts/".
  if (path[0] != '/') rooted = "/";
  rooted += path;
  std::string clean = cleanPath(rooted);
  // The trailing slash is restored unless the result is the root. "/fonts/" comes back as
  // "/fonts/", while "//" cleans to "/" and stays "/".
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

std::string_view statusText(int status) {
  switch (status) {
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      // Unknown codes give an empty view. Callers such as redirect then build their text with an
      // empty reason.
      return {};
  }
}

}  // namespace nimbrel::web
