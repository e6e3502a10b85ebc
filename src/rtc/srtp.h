// What every SRTP implementation here shares: profiles, key sizes, results.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbrel::rtc {

enum class SrtpProfile { Aes128CmSha1_80, AeadAes128Gcm };

// Key and salt lengths per profile.
size_t srtpKeyLength(SrtpProfile p);
size_t srtpSaltLength(SrtpProfile p);

// Room a caller leaves after a packet for protect() to append its trailer.
inline constexpr size_t kSrtpMaxTrailer = 144;

enum class SrtpStatus { Ok, Replay, AuthFail, Error };

}  // namespace nimbrel::rtc
