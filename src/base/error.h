// Errors as values: an Error carries a Spanish message meant for people, an
// optional kind tag that callers can test for, and the inner error it wraps.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace nimbrel {

class Error {
 public:
  // A new error with the given message. `kind` is a stable tag for callers
  // that need to tell errors apart ("eof", "closed", ...); it is not shown.
  explicit Error(std::string message, std::string kind = {});

  // Wraps `inner` under `context`: the message reads "<context>: <inner>",
  // the inner error stays reachable through cause().
  static Error wrap(std::string_view context, Error inner);

  const std::string& message() const { return message_; }
  const std::string& kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the given kind.
  bool is(std::string_view kind) const;
  // The innermost error of the chain.
  const Error& root() const;

 private:
  std::string message_;
  std::string kind_;
  std::shared_ptr<const Error> cause_;
};

// Result<T> holds either a value or an Error; Result<> (void) only the error.
template <class T = void>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

inline Result<> ok() { return {}; }

}  // namespace nimbrel
