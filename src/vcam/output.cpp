#include "vcam/output.h"

namespace nimbrel::vcam {

std::shared_ptr<Output> Output::NewOutput() {
  return std::make_shared<Output>(newSender());
}

Output::Output(std::unique_ptr<Sender> sender) : sender_(std::move(sender)) {}

bool Output::Active() {
  return sender_->Active() || mf_.Active();
}

Result<> Output::WriteBGRA(int width, int height, std::span<const uint8_t> frame) {
  std::lock_guard lock(mu_);
  Result<> r = notInUse();
  if (sender_->Active()) {
    r = sender_->Send(width, height, frame);
  } else if (mf_.Active()) {
    r = mf_.SendBGRA(width, height, frame);
  }
  if (r) frames_.fetch_add(1);
  return r;
}

OutputStatus Output::Status() {
  return {Active(), frames_.load()};
}

void Output::Close() {
  sender_->Close();
  mf_.Close();
}

}  // namespace nimbrel::vcam
