// DTLS 1.2 handshake for DTLS-SRTP (RFC 5764) over OpenSSL 3: the process's
// ECDSA P-256 certificate, the handshake driven by datagrams from ICE, the
// peer certificate checked against the SDP fingerprint, and the SRTP keying
// material exported once it completes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "rtc/srtp.h"

namespace nimbrel::rtc {

// The sha-256 digest of this process's DTLS certificate (made on first use).
Result<std::vector<uint8_t>> localFingerprint();

struct SrtpKeyMaterial {
  SrtpProfile profile = SrtpProfile::Aes128CmSha1_80;
  std::vector<uint8_t> local;   // key ‖ salt we protect with
  std::vector<uint8_t> remote;  // key ‖ salt the peer protects with
};

class DtlsTransport {
 public:
  enum class State { Handshaking, Connected, Failed, Closed };
  using SendFn = std::function<void(std::span<const uint8_t>)>;
  using Clock = std::chrono::steady_clock;

  // `server` true: wait for the peer's ClientHello (we answered setup
  // actpass/passive, it is "active"). Each record is handed to `send` as one
  // datagram. `handshakeTimeout` bounds the whole handshake.
  static Result<std::unique_ptr<DtlsTransport>> make(
      bool server, std::vector<uint8_t> remoteFingerprint, SendFn send,
      std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(30));
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Starts the handshake (the client sends its ClientHello). Call once ICE
  // has a working pair.
  void start(Clock::time_point now);
  // One datagram from the peer. Gives the state afterwards.
  State receive(std::span<const uint8_t> datagram);
  // Retransmits a lost flight when its timer ran out; fails the handshake
  // once the overall timeout passes.
  State tick(Clock::time_point now);
  // Sends close_notify once (idempotent).
  void close();

  State state() const { return state_; }
  bool server() const { return server_; }
  // Why the handshake failed (valid in Failed).
  const Error& failure() const { return failure_; }
  // Valid in Connected.
  const SrtpKeyMaterial& keys() const { return keys_; }

 private:
  DtlsTransport();
  void drive();
  void fail(Error e);
  Result<> finish();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool server_ = true;
  bool started_ = false;
  State state_ = State::Handshaking;
  Error failure_;
  SrtpKeyMaterial keys_;
  std::vector<uint8_t> remoteFingerprint_;
  Clock::time_point deadline_{};
  std::chrono::milliseconds timeout_{};
};

}  // namespace nimbrel::rtc
