// Small text helpers shared by every module.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nimbrel {

// printf-style formatting into a std::string.
std::string strf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vstrf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

std::string toLower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::string_view trim(std::string_view s);

// Lower-case hexadecimal, first byte first, high nibble first.
std::string hexEncode(std::span<const uint8_t> bytes);
// Standard base64 with "=" padding.
std::string base64Encode(std::span<const uint8_t> bytes);
std::string base64Encode(std::string_view bytes);

// Compares in time that depends only on the lengths, not on where the
// contents differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace nimbrel
