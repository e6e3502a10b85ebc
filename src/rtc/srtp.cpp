/*
 * Every profile uses 16-byte keys; salts are 14 bytes, or 12 for GCM.
 */
#include "rtc/srtp.h"

namespace nimbrel::rtc {

size_t srtpKeyLength(SrtpProfile) {
  return 16;
}
size_t srtpSaltLength(SrtpProfile p) {
  return p == SrtpProfile::AeadAes128Gcm ? 12 : 14;
}

}  // namespace nimbrel::rtc
