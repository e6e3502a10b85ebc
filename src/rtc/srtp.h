// SRTP/SRTCP sessions over libsrtp2: one inbound context keyed with the
// remote side's material and one outbound context keyed with ours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "base/error.h"

namespace nimbrel::rtc {

enum class SrtpProfile { Aes128CmSha1_80, AeadAes128Gcm };

// Key and salt lengths per profile.
size_t srtpKeyLength(SrtpProfile p);
size_t srtpSaltLength(SrtpProfile p);

// Room a caller leaves after a packet for protect() to append its trailer.
inline constexpr size_t kSrtpMaxTrailer = 144;

enum class SrtpStatus { Ok, Replay, AuthFail, Error };

class SrtpSession {
 public:
  // `local` and `remote` are key ‖ salt for this profile. Replay window 1024;
  // repeated transmissions of one packet are allowed (retransmissions).
  static Result<std::unique_ptr<SrtpSession>> make(SrtpProfile profile,
                                                   std::span<const uint8_t> local,
                                                   std::span<const uint8_t> remote);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // In place. `len` is updated; `buf` must hold len + kSrtpMaxTrailer bytes
  // for the protect calls. Thread-safe: every direction has its own lock.
  SrtpStatus protectRtp(uint8_t* buf, size_t& len);
  SrtpStatus protectRtcp(uint8_t* buf, size_t& len);
  SrtpStatus unprotectRtp(uint8_t* buf, size_t& len);
  SrtpStatus unprotectRtcp(uint8_t* buf, size_t& len);

  SrtpProfile profile() const { return profile_; }

 private:
  SrtpSession() = default;
  SrtpProfile profile_ = SrtpProfile::Aes128CmSha1_80;
  std::mutex outMu_, inMu_;
  void* out_ = nullptr;  // srtp_t
  void* in_ = nullptr;
};

}  // namespace nimbrel::rtc
