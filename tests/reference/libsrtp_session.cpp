/*
 * Wraps libsrtp2 in a session made of two contexts. make starts the library once per process, then
 * builds an outbound context from the local key and salt and an inbound one from the remote key
 * and salt. Each of the four protect and unprotect methods runs one libsrtp2 call in place on one
 * of those contexts. Each direction is serialised by its own mutex, so sending and receiving can
 * run at the same time. mapStatus folds the library's status codes into SrtpStatus.
 */
#include "reference/libsrtp_session.h"

#include <srtp2/srtp.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "base/strings.h"
#include "rtc/srtp.h"

namespace nimbrel::reference {

namespace {

// srtp_init runs once per process and its status is kept, so a failed start is reported again on
// every later call without another attempt.
Result<> initLibrary() {
  static std::once_flag once;
  static srtp_err_status_t status = srtp_err_status_ok;
  std::call_once(once, [] { status = srtp_init(); });
  if (status != srtp_err_status_ok) {
    return Error(strf("no se pudo iniciar libsrtp (código %d)", int(status)));
  }
  return ok();
}

SrtpStatus mapStatus(srtp_err_status_t s) {
  switch (s) {
    case srtp_err_status_ok:
      return SrtpStatus::Ok;
    // Both replay codes (an index already seen and one older than the window) report as Replay;
    // every code not listed here becomes Error.
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old:
      return SrtpStatus::Replay;
    case srtp_err_status_auth_fail:
      return SrtpStatus::AuthFail;
    default:
      return SrtpStatus::Error;
  }
}

Result<srtp_t> createContext(SrtpProfile profile, std::span<const uint8_t> keySalt, bool inbound) {
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof(policy));
  if (profile == SrtpProfile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
  // The length is checked before srtp_create reads policy.key, which is a bare pointer with no
  // length beside it.
  if (keySalt.size() != srtpKeyLength(profile) + srtpSaltLength(profile)) {
    return Error("material de claves SRTP de largo incorrecto");
  }
  std::vector<uint8_t> key(keySalt.begin(), keySalt.end());
  // Any SSRC is accepted, so one context serves every stream in its direction.
  policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
  policy.key = key.data();
  policy.window_size = 1024;
  // Lets the same RTP packet be protected a second time, as a retransmission, without the send
  // side rejecting it as a repeat.
  policy.allow_repeat_tx = 1;
  srtp_t ctx = nullptr;
  srtp_err_status_t s = srtp_create(&ctx, &policy);
  // The local copy of the key is wiped whether or not creation succeeded.
  std::fill(key.begin(), key.end(), 0);
  if (s != srtp_err_status_ok) {
    return Error(strf("no se pudo crear la sesión SRTP (código %d)", int(s)));
  }
  return ctx;
}

// One libsrtp2 call on one direction's context, under its lock.
SrtpStatus run(std::mutex& mu, void* ctx, uint8_t* buf, size_t& len,
               srtp_err_status_t (*call)(srtp_t, void*, int*)) {
  // len goes to libsrtp as an int and is written back only on success, so a failed call leaves the
  // caller's length unchanged. Protect grows the length by the tag it appends, and unprotect
  // shrinks it.
  int n = int(len);
  std::lock_guard lock(mu);
  auto s = call(static_cast<srtp_t>(ctx), buf, &n);
  if (s == srtp_err_status_ok) len = size_t(n);
  return mapStatus(s);
}

}  // namespace

Result<std::unique_ptr<LibsrtpSession>> LibsrtpSession::make(SrtpProfile profile,
                                                             std::span<const uint8_t> local,
                                                             std::span<const uint8_t> remote) {
  if (auto r = initLibrary(); !r) return std::move(r).error();
  std::unique_ptr<LibsrtpSession> s(new LibsrtpSession());
  s->profile_ = profile;
  // If the inbound context fails after this, s already owns out_, and its destructor frees it.
  auto out = createContext(profile, local, false);
  if (!out) return std::move(out).error();
  s->out_ = *out;
  auto in = createContext(profile, remote, true);
  if (!in) return std::move(in).error();
  s->in_ = *in;
  return s;
}

LibsrtpSession::~LibsrtpSession() {
  // Either context can be null when make stopped part-way.
  if (out_) srtp_dealloc(static_cast<srtp_t>(out_));
  if (in_) srtp_dealloc(static_cast<srtp_t>(in_));
}

SrtpStatus LibsrtpSession::protectRtp(uint8_t* buf, size_t& len) {
  return run(outMu_, out_, buf, len, srtp_protect);
}
SrtpStatus LibsrtpSession::protectRtcp(uint8_t* buf, size_t& len) {
  return run(outMu_, out_, buf, len, srtp_protect_rtcp);
}
SrtpStatus LibsrtpSession::unprotectRtp(uint8_t* buf, size_t& len) {
  return run(inMu_, in_, buf, len, srtp_unprotect);
}
SrtpStatus LibsrtpSession::unprotectRtcp(uint8_t* buf, size_t& len) {
  return run(inMu_, in_, buf, len, srtp_unprotect_rtcp);
}

}  // namespace nimbrel::reference
