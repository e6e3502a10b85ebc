// libsrtp2 behind the same interface as rtc::SrtpTransform. The app does its
// SRTP with SrtpTransform; this is the reference its tests compare against
// byte for byte, and the baseline its benchmarks measure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "base/error.h"
#include "rtc/srtp.h"

namespace nimbrel::reference {

using rtc::SrtpProfile;
using rtc::SrtpStatus;

class LibsrtpSession {
 public:
  // `local` and `remote` are key ‖ salt for this profile. Replay window 1024;
  // repeated transmissions of one packet are allowed (retransmissions).
  static Result<std::unique_ptr<LibsrtpSession>> make(SrtpProfile profile,
                                                      std::span<const uint8_t> local,
                                                      std::span<const uint8_t> remote);
  ~LibsrtpSession();
  LibsrtpSession(const LibsrtpSession&) = delete;
  LibsrtpSession& operator=(const LibsrtpSession&) = delete;

  // In place, as SrtpTransform. Every direction has its own lock.
  SrtpStatus protectRtp(uint8_t* buf, size_t& len);
  SrtpStatus protectRtcp(uint8_t* buf, size_t& len);
  SrtpStatus unprotectRtp(uint8_t* buf, size_t& len);
  SrtpStatus unprotectRtcp(uint8_t* buf, size_t& len);

  SrtpProfile profile() const { return profile_; }

 private:
  LibsrtpSession() = default;
  SrtpProfile profile_ = SrtpProfile::Aes128CmSha1_80;
  std::mutex outMu_, inMu_;
  void* out_ = nullptr;  // srtp_t
  void* in_ = nullptr;
};

}  // namespace nimbrel::reference
