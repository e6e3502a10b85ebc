/*
 * Output hands each frame to whichever of two senders has a consumer, trying the platform sender
 * before the MfSender. It counts frames that were delivered and failures of the "dropped" kind;
 * ready and active are true when either sender is.
 */
#include "vcam/output.h"

namespace nimbrel::vcam {

std::shared_ptr<Output> Output::make() {
  return std::make_shared<Output>(newSender());
}

Output::Output(std::unique_ptr<Sender> sender) : sender_(std::move(sender)) {}

bool Output::ready() {
  return sender_->ready() || mf_.ready();
}

bool Output::active() {
  return sender_->active() || mf_.active();
}

Result<> Output::writeBGRA(int width, int height, std::span<const uint8_t> frame) {
  std::lock_guard lock(mu_);
  // Stays notInUse when neither sender is active, and then neither counter moves.
  Result<> r = notInUse();
  if (sender_->active()) {
    r = sender_->send(width, height, frame);
  } else if (mf_.active()) {
    r = mf_.sendBGRA(width, height, frame);
  }
  if (r) {
    frames_.fetch_add(1);
  } else if (r.error().is("dropped")) {
    dropped_.fetch_add(1);
  }
  return r;
}

OutputStatus Output::status() {
  return {active(), frames_.load(), dropped_.load()};
}

void Output::close() {
  sender_->close();
  mf_.close();
}

}  // namespace nimbrel::vcam
