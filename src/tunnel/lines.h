// The reading of a starting client's output: the public URL and the line
// that says a connection is registered, in either order, on either stream.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::tunnel {

// The leftmost "https://<label>.<domain>" of `line`, where the label is one
// or more of a-z, 0-9 and "-", the domain's dots match only dots, and the
// host name ends with the domain.
std::optional<std::string_view> findQuickURL(std::string_view line, std::string_view domain);

inline constexpr std::string_view kReadyText = "Registered tunnel connection";

// The line step. Not locked: the caller serialises feed().
class ReadyWatch {
 public:
  explicit ReadyWatch(std::string domain) : domain_(std::move(domain)) {}

  // Takes one output line. Returns the last URL seen the first time both a
  // URL and the readiness text have been seen; nothing otherwise.
  std::optional<std::string> feed(std::string_view line);

 private:
  std::string domain_;
  std::string lastURL_;
  bool registered_ = false;
  bool sent_ = false;
};

}  // namespace nimbrel::tunnel
