/*
 * Builds error chains: wrap puts the context before the inner message and keeps the inner error as
 * the cause, and is() and root() walk that chain.
 */
#include "base/error.h"

namespace nimbrel {

Error::Error(std::string message, std::string kind)
    : message_(std::move(message)), kind_(std::move(kind)) {}

Error Error::wrap(std::string_view context, Error inner) {
  Error e(std::string(context) + ": " + inner.message_);
  e.cause_ = std::make_shared<const Error>(std::move(inner));
  return e;
}

bool Error::is(std::string_view kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // An empty kind never matches, so is("") is always false.
    if (!e->kind_.empty() && e->kind_ == kind) return true;
  }
  return false;
}

const Error& Error::root() const {
  const Error* e = this;
  while (e->cause() != nullptr) e = e->cause();
  return *e;
}

}  // namespace nimbrel
