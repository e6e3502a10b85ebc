// HMAC-SHA1 runs on OpenSSL's SHA1_* calls: a copy of a plain SHA_CTX
// restarts a keyed hash without touching the heap, which no EVP digest call
// of OpenSSL 3.0 does (each EVP_DigestInit allocates). Must come before the
// first OpenSSL header.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "rtc/srtp_transform.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <bitset>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "rtc/rtp.h"

namespace nimbrel::rtc {

namespace {

// Sizes in bytes. The 16-byte master key is shared by both profiles. The CM profile uses a 14-byte
// salt, a 20-byte HMAC key and a 10-byte tag; GCM uses a 12-byte salt and a 16-byte tag.
constexpr size_t kMasterKeyLength = 16;
constexpr size_t kCmSaltLength = 14;
constexpr size_t kGcmSaltLength = 12;
constexpr size_t kHmacKeyLength = 20;
constexpr size_t kHmacTagLength = 10;
constexpr size_t kGcmTagLength = 16;
// The SRTCP trailer is 4 bytes: a 31-bit index under a top bit that marks the payload as
// encrypted. kMaxRtcpIndex both masks the index out and caps the send counter.
constexpr size_t kRtcpIndexLength = 4;
constexpr size_t kReplayWindow = 1024;
// Entries reserved per SSRC table in init, so the first 16 SSRCs of each table never reallocate
// it.
constexpr size_t kTablePrealloc = 16;
constexpr uint32_t kMaxRtcpIndex = 0x7FFFFFFF;
constexpr uint32_t kRtcpEncryptedFlag = 0x80000000;

// Lets unique_ptr free the OpenSSL context when its owner is destroyed.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// AES-128 in counter mode with a fixed key; every call starts a new
// keystream at the given 16-byte counter block.
class AesCtr {
 public:
  // The key is bound once here. apply then re-initialises only the IV, so the key schedule is not
  // rebuilt for each packet.
  bool init(const uint8_t* key) {
    ctx_.reset(EVP_CIPHER_CTX_new());
    return ctx_ && EVP_EncryptInit_ex(ctx_.get(), EVP_aes_128_ctr(), nullptr, key, nullptr) == 1;
  }
  bool apply(const uint8_t* iv, uint8_t* data, size_t n) {
    if (EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv) != 1) return false;
    int outl = 0;
    // With n == 0 the update is skipped, so an empty payload still succeeds.
    return n == 0 || EVP_EncryptUpdate(ctx_.get(), data, &outl, data, int(n)) == 1;
  }

 private:
  CipherCtx ctx_;
};

// AES-128-GCM with a fixed key and a 12-byte IV; the additional data comes
// in up to two pieces.
class AesGcm {
 public:
  bool init(const uint8_t* key) {
    enc_.reset(EVP_CIPHER_CTX_new());
    dec_.reset(EVP_CIPHER_CTX_new());
    return enc_ && dec_ &&
           EVP_EncryptInit_ex(enc_.get(), EVP_aes_128_gcm(), nullptr, key, nullptr) == 1 &&
           EVP_DecryptInit_ex(dec_.get(), EVP_aes_128_gcm(), nullptr, key, nullptr) == 1;
  }
  // Encrypts in place and writes the 16-byte tag at `tag`. The additional data must go in after
  // the IV and before any payload, which is the order kept here.
  bool seal(const uint8_t* iv, std::span<const uint8_t> aad1, std::span<const uint8_t> aad2,
            uint8_t* data, size_t n, uint8_t* tag) {
    EVP_CIPHER_CTX* c = enc_.get();
    int outl = 0;
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv) != 1) return false;
    if (!addAad(c, aad1, aad2)) return false;
    if (n && EVP_EncryptUpdate(c, data, &outl, data, int(n)) != 1) return false;
    // For GCM, Final writes no further bytes; it completes the tag that tagParam then reads out.
    if (EVP_EncryptFinal_ex(c, data + n, &outl) != 1) return false;
    return tagParam(c, tag, false);
  }
  // False when the tag does not match; `data` is then left garbled.
  bool open(const uint8_t* iv, std::span<const uint8_t> aad1, std::span<const uint8_t> aad2,
            uint8_t* data, size_t n, const uint8_t* tag) {
    EVP_CIPHER_CTX* c = dec_.get();
    int outl = 0;
    uint8_t expected[kGcmTagLength];
    // The tag is copied first because callers pass a tag that lies right after the payload, at the
    // address handed to DecryptFinal as its output.
    std::memcpy(expected, tag, kGcmTagLength);
    if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv) != 1) return false;
    if (!addAad(c, aad1, aad2)) return false;
    if (n && EVP_DecryptUpdate(c, data, &outl, data, int(n)) != 1) return false;
    // The expected tag must be set before Final, which compares it; a mismatch makes Final fail.
    return tagParam(c, expected, true) && EVP_DecryptFinal_ex(c, data + n, &outl) == 1;
  }

 private:
  // Empty pieces are skipped. A null output pointer makes EVP_CipherUpdate take the bytes as
  // additional data rather than as payload.
  static bool addAad(EVP_CIPHER_CTX* c, std::span<const uint8_t> a, std::span<const uint8_t> b) {
    int outl = 0;
    for (auto piece : {a, b}) {
      if (piece.empty()) continue;
      if (EVP_CipherUpdate(c, nullptr, &outl, piece.data(), int(piece.size())) != 1) return false;
    }
    return true;
  }
  // The tag through the provider's parameters directly: the EVP_CIPHER_CTX_ctrl
  // route translates every call into the same parameters first.
  static bool tagParam(EVP_CIPHER_CTX* c, uint8_t* tag, bool set) {
    // Sets the expected tag when decrypting; reads the computed tag after encrypting.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kGcmTagLength),
        OSSL_PARAM_construct_end()};
    return (set ? EVP_CIPHER_CTX_set_params(c, params) : EVP_CIPHER_CTX_get_params(c, params)) == 1;
  }
  CipherCtx enc_, dec_;
};

// HMAC-SHA1 over up to two pieces, from hash states that have absorbed
// the padded key once.
class HmacSha1 {
 public:
  // Both hash states hold key-derived data, so they are wiped on destruction.
  ~HmacSha1() {
    OPENSSL_cleanse(&inner_, sizeof(inner_));
    OPENSSL_cleanse(&outer_, sizeof(outer_));
  }
  // The HMAC pad blocks are the key XOR 0x36 and XOR 0x5c, padded to one SHA-1 block. A key longer
  // than a block is refused rather than hashed; the shown call passes 20 bytes.
  bool init(const uint8_t* key, size_t n) {
    uint8_t ipad[SHA_CBLOCK], opad[SHA_CBLOCK];
    if (n > sizeof(ipad)) return false;
    std::memset(ipad, 0x36, sizeof(ipad));
    std::memset(opad, 0x5c, sizeof(opad));
    for (size_t i = 0; i < n; ++i) {
      ipad[i] ^= key[i];
      opad[i] ^= key[i];
    }
    bool good = SHA1_Init(&inner_) == 1 && SHA1_Update(&inner_, ipad, sizeof(ipad)) == 1 &&
                SHA1_Init(&outer_) == 1 && SHA1_Update(&outer_, opad, sizeof(opad)) == 1;
    OPENSSL_cleanse(ipad, sizeof(ipad));
    OPENSSL_cleanse(opad, sizeof(opad));
    return good;
  }
  // Works on copies of the precomputed states, so the object stays const and reusable. The result
  // is SHA1(outer ‖ SHA1(inner ‖ a ‖ b)), 20 bytes, of which callers keep the first 10.
  bool mac(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t* out20) const {
    uint8_t inner[SHA_DIGEST_LENGTH];
    SHA_CTX c = inner_;
    bool good = SHA1_Update(&c, a.data(), a.size()) == 1 &&
                SHA1_Update(&c, b.data(), b.size()) == 1 && SHA1_Final(inner, &c) == 1;
    c = outer_;
    good = good && SHA1_Update(&c, inner, sizeof(inner)) == 1 && SHA1_Final(out20, &c) == 1;
    OPENSSL_cleanse(&c, sizeof(c));
    return good;
  }

 private:
  SHA_CTX inner_{};
  SHA_CTX outer_{};
};

// The session keys of one packet kind (RTP or RTCP) in one direction.
struct Keys {
  // Holds the primitives of both profiles; init sets up only those of the chosen one. The salt is
  // sized for the 14-byte CM salt, and GCM uses its first 12 bytes.
  AesCtr ctr;
  HmacSha1 hmac;
  AesGcm gcm;
  uint8_t salt[kCmSaltLength] = {};
  ~Keys() { OPENSSL_cleanse(salt, sizeof(salt)); }
};

struct SendRtp {
  uint32_t ssrc;
  // The highest 48-bit index sent for this SSRC.
  uint64_t highest;  // ROC << 16 | sequence
};

struct SendRtcp {
  uint32_t ssrc;
  // The last index used. It starts at 0, so the first packet gets index 1.
  uint32_t index;
};

// Receive state of one SSRC: the highest index seen and which of the
// kReplayWindow indexes up to it arrived (bit k: highest - k).
struct Received {
  uint32_t ssrc;
  uint64_t highest;
  std::bitset<kReplayWindow> seen;

  bool isReplay(uint64_t index) const {
    // An index newer than `highest` is never a replay. An index older than the window counts as
    // one: with highest 2000, index 900 is 1100 back, which is at least 1024, so it is a replay.
    if (index > highest) return false;
    uint64_t back = highest - index;
    return back >= kReplayWindow || seen.test(size_t(back));
  }
  // Marks `index` as arrived; the SSRC's first packet adds its entry.
  static void remember(std::vector<Received>& table, Received* known, uint32_t ssrc,
                       uint64_t index) {
    // `known` is the entry found before the crypto work, so no second search is needed. A new SSRC
    // is pushed with only bit 0, its own index, set.
    if (known) {
      known->accept(index);
    } else {
      table.push_back({ssrc, index, {}});
      table.back().seen.set(0);
    }
  }
  void accept(uint64_t index) {
    // Moving forward shifts the bitmap so that bit k still means highest - k. With highest 100 and
    // index 103, the bits shift by 3, bit 0 is set and highest becomes 103.
    if (index > highest) {
      uint64_t ahead = index - highest;
      if (ahead >= kReplayWindow) {
        seen.reset();
      } else {
        seen <<= size_t(ahead);
      }
      seen.set(0);
      highest = index;
    } else {
      // Callers check isReplay first. An index at or past the window would otherwise reach
      // bitset::set out of range and throw.
      seen.set(size_t(highest - index));
    }
  }
};

template <class T>
T* findSsrc(std::vector<T>& table, uint32_t ssrc) {
  // A linear search; it returns a pointer that stays valid only until the table grows.
  for (auto& e : table) {
    if (e.ssrc == ssrc) return &e;
  }
  return nullptr;
}

// The 48-bit packet index of `seq` given the highest index so far: the
// rollover counter is guessed as in RFC 3711 appendix A (never below 0).
uint64_t guessIndex(uint64_t highest, uint16_t seq) {
  // With highest 0x1FFF0 (ROC 1, last 65520) and seq 5: 65520 - 32768 = 32752 > 5, so the ROC
  // becomes 2 and the index is 0x20005. With ROC 1, last 10 and seq 65530, the ROC drops to 0.
  uint64_t roc = highest >> 16;
  uint32_t last = uint32_t(highest & 0xFFFF);
  if (last < 32768) {
    if (seq > last && seq - last > 32768 && roc > 0) --roc;
  } else if (last - 32768 > seq) {
    ++roc;
  }
  return (roc << 16) | seq;
}

// The AES-CM key derivation: `n` bytes of keystream under the master key,
// starting at master salt XOR label (at octet 7), counter zero.
bool derive(const uint8_t* masterKey, const uint8_t* salt14, uint8_t label, uint8_t* out,
            size_t n) {
  // Bytes 14 and 15 stay zero as the block counter.
  uint8_t iv[16] = {};
  std::memcpy(iv, salt14, kCmSaltLength);
  iv[7] ^= label;
  // CTR mode XORs the keystream into the buffer, so zeroing it first leaves the raw keystream.
  std::memset(out, 0, n);
  AesCtr prf;
  return prf.init(masterKey) && prf.apply(iv, out, n);
}

}  // namespace

// Everything for one direction of traffic. The mutex guards the SSRC tables, which every call
// reads and updates; the keys stay fixed after init.
struct SrtpTransform::Direction {
  std::mutex mu;
  bool gcm = false;
  Keys rtp, rtcp;
  std::vector<SendRtp> sendRtp;
  std::vector<SendRtcp> sendRtcp;
  std::vector<Received> recvRtp, recvRtcp;

  Result<> init(SrtpProfile profile, std::span<const uint8_t> keySalt);

  size_t tagLength() const { return gcm ? kGcmTagLength : kHmacTagLength; }

  // IVs: the session salt XOR the SSRC and index fields.
  void cmIv(const Keys& k, uint32_t ssrc, uint32_t high, uint32_t low16, uint8_t* iv) const {
    // In the 16-byte CM IV, the SSRC fills bytes 4 to 7, the high part fills 8 to 11 (the ROC for
    // RTP, index >> 16 for RTCP) and the low 16 bits fill 12 and 13. The result is XORed with the
    // 14-byte salt.
    std::memset(iv, 0, 16);
    writeU32(iv + 4, ssrc);
    writeU32(iv + 8, high);
    writeU16(iv + 12, uint16_t(low16));
    for (size_t i = 0; i < kCmSaltLength; ++i) iv[i] ^= k.salt[i];
  }
  void gcmIv(const Keys& k, uint32_t ssrc, uint32_t a, uint16_t b, uint8_t* iv) const {
    // The 12-byte GCM IV is two zero bytes, the SSRC, a 32-bit part and a 16-bit part of the
    // index, all XORed with the 12-byte salt.
    std::memset(iv, 0, 12);
    writeU32(iv + 2, ssrc);
    writeU32(iv + 6, a);
    writeU16(iv + 10, b);
    for (size_t i = 0; i < kGcmSaltLength; ++i) iv[i] ^= k.salt[i];
  }
};

Result<> SrtpTransform::Direction::init(SrtpProfile profile, std::span<const uint8_t> keySalt) {
  gcm = profile == SrtpProfile::AeadAes128Gcm;
  const size_t saltLen = gcm ? kGcmSaltLength : kCmSaltLength;
  if (keySalt.size() != kMasterKeyLength + saltLen) {
    return Error("material de claves SRTP de largo incorrecto");
  }
  uint8_t masterSalt[kCmSaltLength] = {};  // a 12-byte salt is padded with zeros
  std::memcpy(masterSalt, keySalt.data() + kMasterKeyLength, saltLen);
  uint8_t encKey[kMasterKeyLength], authKey[kHmacKeyLength];
  bool good = true;
  uint8_t label = 0;
  // Labels advance by three per packet kind: RTP uses 0, 1 and 2 and RTCP uses 3, 4 and 5, for
  // encryption key, authentication key and salt. Failures are gathered in `good`, so the
  // temporaries below are wiped on every path.
  for (Keys* k : {&rtp, &rtcp}) {
    good = good && derive(keySalt.data(), masterSalt, label, encKey, sizeof(encKey)) &&
           derive(keySalt.data(), masterSalt, label + 1, authKey, sizeof(authKey)) &&
           derive(keySalt.data(), masterSalt, label + 2, k->salt, saltLen);
    good = good && (gcm ? k->gcm.init(encKey)
                        : k->ctr.init(encKey) && k->hmac.init(authKey, sizeof(authKey)));
    label += 3;
  }
  OPENSSL_cleanse(masterSalt, sizeof(masterSalt));
  OPENSSL_cleanse(encKey, sizeof(encKey));
  OPENSSL_cleanse(authKey, sizeof(authKey));
  if (!good) return Error("no se pudieron preparar las claves SRTP");
  sendRtp.reserve(kTablePrealloc);
  sendRtcp.reserve(kTablePrealloc);
  recvRtp.reserve(kTablePrealloc);
  recvRtcp.reserve(kTablePrealloc);
  return ok();
}

Result<std::unique_ptr<SrtpTransform>> SrtpTransform::make(SrtpProfile profile,
                                                           std::span<const uint8_t> local,
                                                           std::span<const uint8_t> remote) {
  // Plain new, because the constructor is private and make_unique cannot reach it.
  std::unique_ptr<SrtpTransform> t(new SrtpTransform());
  t->profile_ = profile;
  t->out_ = std::make_unique<Direction>();
  t->in_ = std::make_unique<Direction>();
  // Outbound is keyed with our material and inbound with the remote's; a wrong length on either
  // side fails the whole make.
  if (auto r = t->out_->init(profile, local); !r) return std::move(r).error();
  if (auto r = t->in_->init(profile, remote); !r) return std::move(r).error();
  return t;
}

SrtpTransform::~SrtpTransform() = default;

SrtpStatus SrtpTransform::protectRtp(uint8_t* buf, size_t& len) {
  auto header = rtpHeaderSize({buf, len});
  if (!header) return SrtpStatus::Error;
  const size_t h = *header;
  const uint32_t ssrc = readU32(buf + 8);
  const uint16_t seq = readU16(buf + 2);
  Direction& d = *out_;
  std::lock_guard lock(d.mu);
  // The first packet of an SSRC is taken to have ROC 0.
  uint64_t index = seq;
  if (SendRtp* s = findSsrc(d.sendRtp, ssrc)) {
    // A retransmission reuses its index; only a newer packet moves on.
    index = guessIndex(s->highest, seq);
    if (index > s->highest) s->highest = index;
  } else {
    d.sendRtp.push_back({ssrc, index});
  }
  const uint32_t roc = uint32_t(index >> 16);
  if (d.gcm) {
    uint8_t iv[12];
    d.gcmIv(d.rtp, ssrc, roc, seq, iv);
    // The header is the additional data. The tag is written at buf + len, inside the room that
    // callers leave after the packet.
    if (!d.rtp.gcm.seal(iv, {buf, h}, {}, buf + h, len - h, buf + len)) return SrtpStatus::Error;
    len += kGcmTagLength;
    return SrtpStatus::Ok;
  }
  // The CM profile encrypts and then MACs the header, the ciphertext and the 4-byte ROC. The ROC
  // is authenticated but never sent, and only 10 of the 20 MAC bytes are appended.
  uint8_t iv[16], rocBytes[4], tag[20];
  d.cmIv(d.rtp, ssrc, roc, seq, iv);
  writeU32(rocBytes, roc);
  if (!d.rtp.ctr.apply(iv, buf + h, len - h) || !d.rtp.hmac.mac({buf, len}, rocBytes, tag)) {
    return SrtpStatus::Error;
  }
  std::memcpy(buf + len, tag, kHmacTagLength);
  len += kHmacTagLength;
  return SrtpStatus::Ok;
}

SrtpStatus SrtpTransform::unprotectRtp(uint8_t* buf, size_t& len) {
  Direction& d = *in_;
  const size_t tagLen = d.tagLength();
  // The packet must hold at least a fixed RTP header plus the tag of its profile, 16 or 10 bytes.
  if (len < kRtpFixedHeaderSize + tagLen) return SrtpStatus::Error;
  const size_t body = len - tagLen;
  auto header = rtpHeaderSize({buf, body});
  if (!header) return SrtpStatus::Error;
  const size_t h = *header;
  const uint32_t ssrc = readU32(buf + 8);
  const uint16_t seq = readU16(buf + 2);
  std::lock_guard lock(d.mu);
  Received* s = findSsrc(d.recvRtp, ssrc);
  // An unknown SSRC is assumed to be at ROC 0.
  const uint64_t index = s ? guessIndex(s->highest, seq) : seq;
  // The replay check, the authentication and the decryption all come before remember, so a forged
  // or replayed packet never moves the window.
  if (s && s->isReplay(index)) return SrtpStatus::Replay;
  const uint32_t roc = uint32_t(index >> 16);
  if (d.gcm) {
    uint8_t iv[12];
    d.gcmIv(d.rtp, ssrc, roc, seq, iv);
    if (!d.rtp.gcm.open(iv, {buf, h}, {}, buf + h, body - h, buf + body)) {
      return SrtpStatus::AuthFail;
    }
  } else {
    uint8_t iv[16], rocBytes[4], tag[20];
    writeU32(rocBytes, roc);
    // The MAC covers the ciphertext and is checked in constant time before anything is decrypted.
    if (!d.rtp.hmac.mac({buf, body}, rocBytes, tag)) return SrtpStatus::Error;
    if (CRYPTO_memcmp(tag, buf + body, kHmacTagLength) != 0) return SrtpStatus::AuthFail;
    d.cmIv(d.rtp, ssrc, roc, seq, iv);
    if (!d.rtp.ctr.apply(iv, buf + h, body - h)) return SrtpStatus::Error;
  }
  Received::remember(d.recvRtp, s, ssrc, index);
  // The returned length drops the tag.
  len = body;
  return SrtpStatus::Ok;
}

SrtpStatus SrtpTransform::protectRtcp(uint8_t* buf, size_t& len) {
  // Bytes 4 to 7 hold the sender SSRC that keys the counter.
  constexpr size_t h = 8;  // header and sender SSRC stay in the clear
  if (len < h) return SrtpStatus::Error;
  const uint32_t ssrc = readU32(buf + 4);
  Direction& d = *out_;
  std::lock_guard lock(d.mu);
  SendRtcp* s = findSsrc(d.sendRtcp, ssrc);
  if (!s) {
    d.sendRtcp.push_back({ssrc, 0});
    s = &d.sendRtcp.back();
  }
  if (s->index >= kMaxRtcpIndex) return SrtpStatus::Error;  // the keys are used up
  // Every call takes a new index, even for a repeated packet; past kMaxRtcpIndex, sending fails.
  const uint32_t index = ++s->index;
  uint8_t trailer[kRtcpIndexLength];
  // Outgoing trailers always set the encrypted flag.
  writeU32(trailer, kRtcpEncryptedFlag | index);
  if (d.gcm) {
    uint8_t iv[12];
    d.gcmIv(d.rtcp, ssrc, uint32_t(index >> 16) & 0x7FFF, uint16_t(index), iv);
    // The header and the trailer are the additional data. The layout becomes header ‖ ciphertext ‖
    // tag ‖ trailer.
    if (!d.rtcp.gcm.seal(iv, {buf, h}, trailer, buf + h, len - h, buf + len)) {
      return SrtpStatus::Error;
    }
    len += kGcmTagLength;
    std::memcpy(buf + len, trailer, kRtcpIndexLength);
    len += kRtcpIndexLength;
    return SrtpStatus::Ok;
  }
  // The CM layout is header ‖ ciphertext ‖ trailer ‖ tag, and the MAC covers the trailer as well.
  uint8_t iv[16], tag[20];
  d.cmIv(d.rtcp, ssrc, index >> 16, index & 0xFFFF, iv);
  if (!d.rtcp.ctr.apply(iv, buf + h, len - h)) return SrtpStatus::Error;
  std::memcpy(buf + len, trailer, kRtcpIndexLength);
  len += kRtcpIndexLength;
  if (!d.rtcp.hmac.mac({buf, len}, {}, tag)) return SrtpStatus::Error;
  std::memcpy(buf + len, tag, kHmacTagLength);
  len += kHmacTagLength;
  return SrtpStatus::Ok;
}

SrtpStatus SrtpTransform::unprotectRtcp(uint8_t* buf, size_t& len) {
  constexpr size_t h = 8;
  Direction& d = *in_;
  const size_t tagLen = d.tagLength();
  if (len < h + tagLen + kRtcpIndexLength) return SrtpStatus::Error;
  // The index trailer comes before the HMAC tag but after the GCM tag.
  const size_t trailerAt = d.gcm ? len - kRtcpIndexLength : len - tagLen - kRtcpIndexLength;
  // The index is read before authentication, but the replay state changes only after
  // authentication passes.
  const uint32_t trailer = readU32(buf + trailerAt);
  const bool encrypted = (trailer & kRtcpEncryptedFlag) != 0;
  const uint32_t index = trailer & kMaxRtcpIndex;
  const uint32_t ssrc = readU32(buf + 4);
  std::lock_guard lock(d.mu);
  Received* s = findSsrc(d.recvRtcp, ssrc);
  if (s && s->isReplay(index)) return SrtpStatus::Replay;
  size_t plainLen = 0;
  if (d.gcm) {
    const size_t tagAt = trailerAt - kGcmTagLength;
    uint8_t iv[12];
    d.gcmIv(d.rtcp, ssrc, index >> 16, uint16_t(index), iv);
    std::span<const uint8_t> trailerBytes(buf + trailerAt, kRtcpIndexLength);
    // Unencrypted packets are authenticated whole.
    const size_t clear = encrypted ? h : tagAt;
    // For an unencrypted packet, everything up to the tag is additional data and the ciphertext is
    // empty.
    if (!d.rtcp.gcm.open(iv, {buf, clear}, trailerBytes, buf + clear, tagAt - clear, buf + tagAt)) {
      return SrtpStatus::AuthFail;
    }
    plainLen = tagAt;
  } else {
    uint8_t tag[20];
    const size_t tagAt = len - kHmacTagLength;
    if (!d.rtcp.hmac.mac({buf, tagAt}, {}, tag)) return SrtpStatus::Error;
    if (CRYPTO_memcmp(tag, buf + tagAt, kHmacTagLength) != 0) return SrtpStatus::AuthFail;
    // A packet without the flag keeps its payload as sent; only its MAC is checked.
    if (encrypted) {
      uint8_t iv[16];
      d.cmIv(d.rtcp, ssrc, index >> 16, index & 0xFFFF, iv);
      if (!d.rtcp.ctr.apply(iv, buf + h, trailerAt - h)) return SrtpStatus::Error;
    }
    plainLen = trailerAt;
  }
  Received::remember(d.recvRtcp, s, ssrc, index);
  // The returned length drops the trailer and the tag.
  len = plainLen;
  return SrtpStatus::Ok;
}

}  // namespace nimbrel::rtc
