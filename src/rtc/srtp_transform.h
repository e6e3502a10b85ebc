// SRTP/SRTCP (AES_CM_128_HMAC_SHA1_80 and AEAD_AES_128_GCM) on OpenSSL:
// one inbound direction keyed with the remote side's material and one
// outbound keyed with ours. The OpenSSL contexts are created once per key and
// reused, so protecting and unprotecting a packet allocates nothing once its
// SSRC is known. Its output is byte-identical to libsrtp2's (tested).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "rtc/srtp.h"

namespace nimbrel::rtc {

class SrtpTransform {
 public:
  // `local` and `remote` are key ‖ salt for this profile. Receiving keeps a
  // replay window of 1024 packets per SSRC; sending allows repeated
  // transmissions of one packet (retransmissions).
  static Result<std::unique_ptr<SrtpTransform>> make(SrtpProfile profile,
                                                     std::span<const uint8_t> local,
                                                     std::span<const uint8_t> remote);
  ~SrtpTransform();
  SrtpTransform(const SrtpTransform&) = delete;
  SrtpTransform& operator=(const SrtpTransform&) = delete;

  // In place. `len` is updated; `buf` must hold len + kSrtpMaxTrailer bytes
  // for the protect calls. Thread-safe: every direction has its own lock.
  // Per-SSRC state lives in a table with room for 16 SSRCs per direction
  // made up front; a further SSRC grows it once, on its first packet.
  SrtpStatus protectRtp(uint8_t* buf, size_t& len);
  SrtpStatus protectRtcp(uint8_t* buf, size_t& len);
  SrtpStatus unprotectRtp(uint8_t* buf, size_t& len);
  SrtpStatus unprotectRtcp(uint8_t* buf, size_t& len);

  SrtpProfile profile() const { return profile_; }

 private:
  struct Direction;
  SrtpTransform() = default;
  SrtpProfile profile_ = SrtpProfile::Aes128CmSha1_80;
  std::unique_ptr<Direction> out_, in_;
};

}  // namespace nimbrel::rtc
