/*
 * MfSender here refuses every frame, returning the notInUse error unchanged.
 */
#include "vcam/sender.h"

namespace nimbrel::vcam {

Result<> MfSender::sendBGRA(int, int, std::span<const uint8_t>) {
  return notInUse();
}

}  // namespace nimbrel::vcam
