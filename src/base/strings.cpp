/*
 * Formatting into std::string, ASCII case handling, prefix and suffix tests, whitespace trimming,
 * hex and base64 encoding, and a byte comparison that always scans to the end. The functions are
 * independent of each other, except that strf only gathers its arguments and hands them to vstrf.
 */
#include "base/strings.h"

#include <cstdarg>
#include <cstdio>

namespace nimbrel {

std::string strf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = vstrf(format, args);
  va_end(args);
  return out;
}

std::string vstrf(const char* format, va_list args) {
  va_list copy;
  // The first vsnprintf consumes a va_list, so the measuring pass runs on a copy and args stays
  // usable for the real write.
  va_copy(copy, args);
  // With a null buffer vsnprintf only returns the length. A zero or negative result leaves the
  // output empty.
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    // n + 1 is passed so the terminating NUL lands in the slot std::string keeps past its end. For
    // example, "%d" with 42 gives n = 2, and 3 is passed.
    std::vsnprintf(out.data(), out.size() + 1, format, args);
  }
  return out;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change; every other byte, including UTF-8 sequences, is copied as is.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  // substr clamps to the string, so a prefix longer than s compares unequal instead of throwing.
  return s.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first: otherwise the subtraction would wrap and substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  // Empty or all-whitespace input gives an empty view. Any other result points into s, which must
  // outlive it.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string hexEncode(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string base64Encode(std::span<const uint8_t> in) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Each full group of three bytes becomes four characters. A five-byte input makes one group here
  // and leaves rest at 2.
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(table[(v >> 18) & 63]);
    out.push_back(table[(v >> 12) & 63]);
    out.push_back(table[(v >> 6) & 63]);
    out.push_back(table[v & 63]);
  }
  size_t rest = in.size() - i;
  // One leftover byte yields two characters and "==". Two leftover bytes yield three characters
  // and "=".
  if (rest == 1) {
    uint32_t v = uint32_t{in[i]} << 16;
    out.push_back(table[(v >> 18) & 63]);
    out.push_back(table[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out.push_back(table[(v >> 18) & 63]);
    out.push_back(table[(v >> 12) & 63]);
    out.push_back(table[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  return base64Encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Only a length mismatch returns early. volatile makes every update of diff a real store, so all
  // bytes are read before the answer is known.
  if (a.size() != b.size()) return false;
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<uint8_t>(diff | (static_cast<uint8_t>(a[i]) ^ static_cast<uint8_t>(b[i])));
  }
  return diff == 0;
}

}  // namespace nimbrel
