// The packet half of PeerConnection: ICE and DTLS events, the receive path
// (SRTP, stream lookup, RTX unwrap, interceptors, remote track) and the send
// path (rewrite, interceptors, SRTP, ICE).
#include <cstring>
#include <optional>

#include "base/log.h"
#include "base/strings.h"
#include "rtc/demux.h"
#include "rtc/hold_stats.h"
#include "rtc/peer_connection_impl.h"

namespace nimbrel::rtc {

namespace {

// Gives the SRTP profile its name for the connection log line. Any profile other than
// AEAD_AES_128_GCM is reported as AES128_CM_SHA1_80.
const char* profileName(SrtpProfile p) {
  return p == SrtpProfile::AeadAes128Gcm ? "AEAD_AES_128_GCM" : "AES128_CM_SHA1_80";
}

}  // namespace

// Closed is final, and Failed can only move on to Closed. Repeating the current state is ignored,
// so the handler hears each change once. The handler is copied under handlerMu and then called
// without the lock, so the handler may itself reach code that takes handlerMu.
void PeerConnection::Impl::setState(ConnectionState s) {
  ConnectionState prev = state.load();
  if (prev == s || prev == ConnectionState::Closed) return;
  if (prev == ConnectionState::Failed && s != ConnectionState::Closed) return;
  state = s;
  std::function<void(ConnectionState)> handler;
  {
    std::lock_guard lock(handlerMu);
    handler = stateHandler;
  }
  if (handler) handler(s);
}

// Once gathering ends, the full candidate list goes into the local description under descMu, and
// anyone waiting on `gathered` is woken. Then applyRemote is tried, because it needs gatherDone as
// well as the remote ICE credentials.
void PeerConnection::Impl::onGatheringDone() {
  if (closing || !ice) return;
  gatherDone = true;
  auto candidates = ice->localCandidates();
  {
    std::lock_guard lock(descMu);
    local.candidates = std::move(candidates);
    local.endOfCandidates = true;
  }
  gathered->raise();
  applyRemote();
}

// Runs at most once, because of remoteApplied. It waits for both a remote description with an ICE
// ufrag and the end of gathering, so whichever of the two comes last triggers it. The order is:
// receive tables, the chain and the send stream, then DTLS, then the remote ICE credentials, then
// Connecting.
void PeerConnection::Impl::applyRemote() {
  if (closing || !ice || remoteApplied || remote.iceUfrag.empty() || !gatherDone) return;
  remoteApplied = true;
  // rxCodecs maps a payload type to its codec, and rxRtxApt maps an RTX payload type to the type
  // it repairs. For example, codec 96 with RTX 97 gives rxRtxApt[97] = 96.
  for (const auto& c : remote.codecs) {
    rxCodecs[c.params.payloadType] = c;
    if (c.rtxPayloadType) rxRtxApt[c.rtxPayloadType] = c.params.payloadType;
  }
  rxMidExtension = extensionId(remote.extensions, kMidUri);
  rxTwccExtension = extensionId(remote.extensions, kTransportCcUri);
  // Only a receive-only connection tracks a remote stream; onRtp drops every received packet
  // otherwise.
  if (recvOnly) {
    rxSsrc = remote.ssrc;
    rxRtxSsrc = remote.rtxSsrc;
    rxTrackId = remote.trackId;
    rxStreamId = remote.streamId;
  }
  {
    std::lock_guard lock(chainMu);
    InterceptorEnv env;
    env.rtcp = this;
    env.resend = this;
    env.rtcpSsrc = rtcpSsrc;
    chain = registry.build(env);
    // The send stream takes its payload type and clock rate from the first remote codec that
    // matches the track's codec. If none matches, sendInfo is left as it was, and onDtlsConnected
    // binds only when its ssrc is non-zero.
    if (sender) {
      for (const auto& c : remote.codecs) {
        if (!sameCodec(c.params.capability, sender->track()->codec())) continue;
        sendInfo.ssrc = localSsrc;
        sendInfo.rtxSsrc = c.rtxPayloadType ? localRtxSsrc : 0;
        sendInfo.payloadType = c.params.payloadType;
        sendInfo.rtxPayloadType = c.rtxPayloadType;
        sendInfo.clockRate = c.params.capability.clockRate;
        sendInfo.feedback = c.params.capability.rtcpFeedback;
        sendInfo.transportCcExtensionId = rxTwccExtension;
        break;
      }
    }
  }
  // A remote setup of active makes the remote the DTLS client, so this side is the server. DTLS
  // output goes through sendDatagram, which drops it until sendAgent is set.
  bool server = remote.setup == DtlsSetup::Active;
  auto dtlsMade = DtlsTransport::make(server, remote.fingerprint,
                                      [this](std::span<const uint8_t> d) { sendDatagram(d); });
  if (!dtlsMade) {
    logf("[rtc] %s", dtlsMade.error().message().c_str());
    setState(ConnectionState::Failed);
    return;
  }
  dtls = std::move(*dtlsMade);
  if (auto r = ice->setRemote(remote.iceUfrag, remote.icePwd, remote.candidates); !r) {
    logf("[rtc] %s", r.error().message().c_str());
    setState(ConnectionState::Failed);
    return;
  }
  // startDtls does nothing here unless ICE is already connected; otherwise onIceState(Connected)
  // starts it later.
  setState(ConnectionState::Connecting);
  startDtls();
}

void PeerConnection::Impl::onIceState(IceState s) {
  if (closing) return;
  switch (s) {
    case IceState::Checking:
      // Falling back to Checking counts as Disconnected only after the connection was fully
      // Connected; Checking before that is ignored.
      if (iceConnected && state.load() == ConnectionState::Connected) {
        setState(ConnectionState::Disconnected);
      }
      break;
    case IceState::Connected:
      // The flag must be set before startDtls, which returns early without it. startDtls also
      // needs dtls, so if ICE connects before applyRemote, only the flag is recorded.
      iceConnected = true;
      startDtls();
      break;
    case IceState::Failed:
      logLine("[rtc] ICE falló");
      if (remoteTrack) remoteTrack->end();
      setState(ConnectionState::Failed);
      break;
    default:
      break;
  }
}

void PeerConnection::Impl::onDatagram(std::span<const uint8_t> data) {
  if (closing) return;
  switch (classify(data)) {
    case PacketKind::Dtls:
      // DTLS is handed on only when the transport exists and ICE is up. Otherwise up to
      // kMaxEarlyDtls datagrams are kept, and any beyond that are dropped.
      if (dtls && iceConnected) {
        receiveDtls(data);
      } else if (earlyDtls.size() < kMaxEarlyDtls) {
        // A browser that answered starts DTLS as soon as its own checks
        // succeed, often before its answer has reached us: dropping its
        // ClientHello would cost its one-second retransmission.
        earlyDtls.emplace_back(data.begin(), data.end());
      }
      return;
    case PacketKind::Rtp:
    case PacketKind::Rtcp: {
      // Media is ignored until SRTP keys exist. Datagrams bigger than rxBuf are dropped, because
      // they are decrypted in place inside it.
      if (!srtp || data.size() > sizeof(rxBuf)) return;
      // Simulated loss, applied to RTP only: one xorshift step per packet. With dropIncomingMedia
      // = 0.05, a packet is dropped when the state mod 10000 is below 500.
      if (settings.dropIncomingMedia > 0 && classify(data) == PacketKind::Rtp) {
        dropState ^= dropState << 13;
        dropState ^= dropState >> 7;
        dropState ^= dropState << 17;
        if (double(dropState % 10000) < settings.dropIncomingMedia * 10000) {
          ++statDropped;
          return;
        }
      }
      // The packet is copied into rxBuf because `data` is const, and unprotecting rewrites the
      // packet in place.
      std::memcpy(rxBuf, data.data(), data.size());
      if (classify(data) != PacketKind::Rtp) {
        onRtcp(rxBuf, data.size());
      } else if (!hold_stats::enabled()) {
        onRtp(rxBuf, data.size());
      } else {
        // Forwarding is inline: when onRtp returns, every copy has been sent.
        int64_t arrival = ice->arrivalNs();
        auto before = statReceived.load(std::memory_order_relaxed);
        onRtp(rxBuf, data.size());
        if (arrival && statReceived.load(std::memory_order_relaxed) != before) {
          auto now = std::chrono::system_clock::now().time_since_epoch();
          hold_stats::record(now - std::chrono::nanoseconds(arrival));
        }
      }
      return;
    }
    default:
      return;
  }
}

void PeerConnection::Impl::receiveDtls(std::span<const uint8_t> data) {
  // Only a change of state is acted on. A datagram that leaves the state as it was needs nothing
  // more here.
  auto before = dtls->state();
  auto after = dtls->receive(data);
  if (before == after) return;
  if (after == DtlsTransport::State::Connected) {
    onDtlsConnected();
  } else if (after == DtlsTransport::State::Failed) {
    logf("[rtc] %s", dtls->failure().message().c_str());
    if (remoteTrack) remoteTrack->end();
    setState(ConnectionState::Failed);
  } else if (after == DtlsTransport::State::Closed) {
    // The peer closed its side: reads end, the owner closes us.
    if (remoteTrack) remoteTrack->end();
    setState(ConnectionState::Closed);
  }
}

// Both dtls and an ICE connection are required. Since this is called from applyRemote and from
// onIceState, whichever happens second starts the handshake. While early datagrams are replayed,
// setState inside receiveDtls may run a handler that closes the connection, so each step checks
// again.
void PeerConnection::Impl::startDtls() {
  if (!dtls || !iceConnected) return;
  dtls->start(Clock::now());
  auto early = std::move(earlyDtls);
  earlyDtls.clear();
  for (const auto& d : early) {
    if (closing || !dtls) return;
    receiveDtls(d);
  }
  if (dtls && dtls->state() == DtlsTransport::State::Connected)
    setState(ConnectionState::Connected);
}

// SRTP is installed under sendMu before anything is bound. Binding can send RTCP right away (for
// example a PLI), and sendRtcp needs srtp. Installing it also lets onDatagram start accepting
// media.
void PeerConnection::Impl::onDtlsConnected() {
  const auto& keys = dtls->keys();
  auto session = SrtpTransform::make(keys.profile, keys.local, keys.remote);
  if (!session) {
    logf("[rtc] %s", session.error().message().c_str());
    setState(ConnectionState::Failed);
    return;
  }
  {
    std::lock_guard lock(sendMu);
    srtp = std::move(*session);
  }
  {
    std::lock_guard lock(chainMu);
    // The local stream is bound only when applyRemote matched a codec, which leaves a non-zero
    // ssrc. forward sends nothing until sendBound is set.
    if (chain && sender && sendInfo.ssrc != 0) {
      chain->bindLocalStream(sendInfo, Clock::now());
      sendBound = true;
    }
    // With the SSRC from the answer the stream is bound at once, so that
    // feedback covers the sender's first probes; the first media packet
    // rebinds it if it uses another codec.
    if (recvOnly && rxSsrc != 0 && !remote.codecs.empty()) {
      bindRemote(remote.codecs.front().params.payloadType);
    }
  }
  everConnected = true;
  logf("[rtc] conexión establecida (DTLS %s, %s)", dtls->server() ? "servidor" : "cliente",
       profileName(keys.profile));
  if (iceConnected) setState(ConnectionState::Connected);
}

void PeerConnection::Impl::onRtp(uint8_t* buf, size_t len) {
  // A packet that fails to unprotect is counted and dropped; tick logs the count about every ten
  // seconds.
  if (srtp->unprotectRtp(buf, len) != SrtpStatus::Ok) {
    ++srtpFailures;
    ++statSrtpFailures;
    return;
  }
  if (len > kMaxRtpPacketSize || !recvOnly) return;
  auto view = RtpView::parse(std::span<uint8_t>(buf, len));
  if (!view) return;
  auto now = Clock::now();
  uint32_t ssrc = view->ssrc();
  uint8_t pt = view->payloadType();
  auto rtx = rxRtxApt.find(pt);
  // A packet is RTX if it arrives on the known RTX SSRC, or if it carries an RTX payload type on
  // any SSRC other than the main one. An RTX SSRC that was not announced is learned from the first
  // such packet, once the main SSRC is known.
  bool isRtx = (rxRtxSsrc != 0 && ssrc == rxRtxSsrc) || (rtx != rxRtxApt.end() && ssrc != rxSsrc);
  if (isRtx) {
    if (rtx == rxRtxApt.end()) return;
    if (rxRtxSsrc == 0 && rxSsrc != 0) rxRtxSsrc = ssrc;
    std::unique_lock lock(chainMu);
    std::optional<size_t> n;
    // Unwrapping needs the remote track, so a repair that arrives before the first media packet is
    // counted only.
    if (ssrc == rxRtxSsrc && remoteTrack)
      n = unwrapRtx(std::span<uint8_t>(buf, len), rxSsrc, rtx->second);
    if (!n) {
      // A padding-only probe (or a repair before the stream is known):
      // counted for the feedback, not delivered.
      if (chain) chain->onRtpReceived(*view, now, false);
      return;
    }
    auto repaired = ConstRtpView::parse(std::span<const uint8_t>(buf, *n));
    if (!repaired) return;
    if (chain) chain->onRtpReceived(*repaired, now, true);
    // A repaired packet with no payload is counted for feedback but not delivered.
    if (repaired->payload().empty()) return;
    // Delivered without the lock: an inline handler may call back into
    // this connection (a key frame request).
    lock.unlock();
    remoteTrack->deliver(std::span<const uint8_t>(buf, *n));
    ++statReceived;
    ++statRepaired;
    return;
  }
  auto codec = rxCodecs.find(pt);
  if (codec == rxCodecs.end()) return;
  // Which SSRC to accept is learned here.
  if (rxSsrc == 0) {
    // No a=ssrc in the answer: the first packet of our section names it,
    // by the mid extension when present, otherwise by its payload type.
    if (rxMidExtension != 0) {
      auto mid = view->extension(rxMidExtension);
      // A mid that differs from our section's names another section's stream, so the packet is
      // skipped. A packet without the mid extension is accepted.
      if (mid &&
          std::string_view(reinterpret_cast<const char*>(mid->data()), mid->size()) != remote.mid) {
        return;
      }
    }
    rxSsrc = ssrc;
  }
  if (ssrc != rxSsrc) return;
  std::unique_lock lock(chainMu);
  // boundPt starts at -1, so the first packet binds the stream. A change of payload type binds it
  // again with the new codec's parameters.
  if (boundPt != pt) bindRemote(pt);
  if (chain) chain->onRtpReceived(*view, now, false);
  // Padding-only packets (bandwidth probes) feed the feedback only.
  if (view->payload().empty()) return;
  // The first media packet creates the track and is delivered under chainMu. The track's thread is
  // started only after the lock is released. Missing ids are built from the SSRC; for example,
  // SSRC 0x1a2b gives "video-00001a2b".
  if (!remoteTrack) {
    std::string id = rxTrackId.empty() ? strf("video-%08x", rxSsrc) : rxTrackId;
    std::string streamId = rxStreamId.empty() ? strf("stream-%08x", rxSsrc) : rxStreamId;
    remoteTrack = std::make_shared<RemoteTrack>(rxSsrc, codec->second.params, id, streamId);
    remoteTrack->deliver(std::span<const uint8_t>(buf, len));
    ++statReceived;
    lock.unlock();
    startTrackThread(remoteTrack);
    return;
  }
  lock.unlock();
  remoteTrack->deliver(std::span<const uint8_t>(buf, len));
  ++statReceived;
}

// Any earlier binding of rxSsrc is unbound first, so the interceptors never hold it twice. A
// payload type with no negotiated codec is ignored. rxRtxSsrc may still be 0 here if no RTX packet
// has been seen.
void PeerConnection::Impl::bindRemote(uint8_t pt) {
  auto codec = rxCodecs.find(pt);
  if (!chain || codec == rxCodecs.end()) return;
  if (boundPt >= 0) chain->unbindRemoteStream(rxSsrc);
  boundPt = pt;
  StreamInfo info;
  info.ssrc = rxSsrc;
  info.rtxSsrc = codec->second.rtxPayloadType ? rxRtxSsrc : 0;
  info.payloadType = pt;
  info.rtxPayloadType = codec->second.rtxPayloadType;
  info.clockRate = codec->second.params.capability.clockRate;
  info.feedback = codec->second.params.capability.rtcpFeedback;
  info.transportCcExtensionId = rxTwccExtension;
  chain->bindRemoteStream(info, Clock::now());
}

// Decrypted RTCP goes first to the interceptors under chainMu, then to the sender outside that
// lock.
void PeerConnection::Impl::onRtcp(uint8_t* buf, size_t len) {
  if (srtp->unprotectRtcp(buf, len) != SrtpStatus::Ok) {
    ++srtpFailures;
    ++statSrtpFailures;
    return;
  }
  std::span<const uint8_t> packet(buf, len);
  {
    std::lock_guard lock(chainMu);
    if (chain) chain->onRtcpReceived(packet, Clock::now());
  }
  // Handled; queued only for a sender that keeps its RTCP, dropped otherwise.
  if (sender) sender->deliverRtcp(packet);
}

// Drives the chain's timers and DTLS timeouts, and reports a DTLS failure only on the tick that
// first enters Failed. Every ten seconds it logs the SRTP drops since the last summary, and only
// when there are any.
void PeerConnection::Impl::tick() {
  if (closing) return;
  auto now = Clock::now();
  {
    std::lock_guard lock(chainMu);
    if (chain) chain->tick(now);
  }
  if (dtls) {
    auto before = dtls->state();
    if (dtls->tick(now) == DtlsTransport::State::Failed && before != DtlsTransport::State::Failed) {
      logf("[rtc] %s", dtls->failure().message().c_str());
      if (remoteTrack) remoteTrack->end();
      setState(ConnectionState::Failed);
    }
  }
  if (now >= nextSummary) {
    nextSummary = now + std::chrono::seconds(10);
    if (srtpFailures != srtpFailuresLogged) {
      logf("[rtc] %llu paquetes SRTP descartados",
           static_cast<unsigned long long>(srtpFailures - srtpFailuresLogged));
      srtpFailuresLogged = srtpFailures;
    }
  }
}

// dtls->close runs while sendAgent is still set, so anything it sends through sendDatagram still
// reaches the agent. The send state is cleared under sendMu before the agent is closed and freed,
// so no other thread sends through a freed agent.
void PeerConnection::Impl::teardown() {
  if (dtls) dtls->close();
  if (ticker) {
    NetworkThread::get().removeTicker(ticker);
    ticker = 0;
  }
  {
    std::lock_guard lock(sendMu);
    sendAgent = nullptr;
    srtp.reset();
  }
  if (ice) {
    ice->close();
    ice.reset();
  }
  {
    std::lock_guard lock(chainMu);
    chain.reset();
    sendBound = false;
  }
  dtls.reset();
  if (remoteTrack) remoteTrack->end();
  if (srtpFailures != srtpFailuresLogged) {
    logf("[rtc] %llu paquetes SRTP descartados",
         static_cast<unsigned long long>(srtpFailures - srtpFailuresLogged));
  }
  setState(ConnectionState::Closed);
}

// Silently drops data while sendAgent is null, that is, before ICE and DTLS are up and after
// teardown.
void PeerConnection::Impl::sendDatagram(std::span<const uint8_t> data) {
  std::lock_guard lock(sendMu);
  if (sendAgent) sendAgent->send(data);
}

// The packet is copied into scratch, which must leave room for the SRTP trailer: a 1200-byte
// packet needs 1200 + kSrtpMaxTrailer bytes. SSRC and payload type are rewritten to the negotiated
// ones, and a transport-wide sequence is stamped. The interceptors see the packet before it is
// protected and sent. Locks are taken in the order chainMu, then sendMu.
void PeerConnection::Impl::forward(std::span<const uint8_t> packet, std::span<uint8_t> scratch) {
  if (packet.size() > kMaxRtpPacketSize || scratch.size() < packet.size() + kSrtpMaxTrailer) return;
  std::memcpy(scratch.data(), packet.data(), packet.size());
  auto view = RtpView::parse(scratch.first(packet.size()));
  if (!view) return;
  std::lock_guard lock(chainMu);
  if (!sendBound || !chain) return;
  view->setSsrc(sendInfo.ssrc);
  view->setPayloadType(sendInfo.payloadType);
  if (sendInfo.transportCcExtensionId) {
    view->setTransportSequence(sendInfo.transportCcExtensionId, twccSequence++);
  }
  chain->onRtpSent(*view, Clock::now());
  size_t len = packet.size();
  std::lock_guard slock(sendMu);
  if (!srtp || !sendAgent) return;
  if (srtp->protectRtp(scratch.data(), len) != SrtpStatus::Ok) return;
  sendAgent->send(scratch.first(len));
}

// Each retransmission gets a new transport-wide sequence number. twccSequence is shared with
// forward and relies on chainMu, which the caller holds.
void PeerConnection::Impl::resendRtp(std::span<const uint8_t> packet) {
  // Called by the chain, so chainMu is held.
  alignas(8) uint8_t buf[kMaxRtpPacketSize + kRtxOverhead + kSrtpMaxTrailer];
  if (packet.size() > kMaxRtpPacketSize + kRtxOverhead) return;
  std::memcpy(buf, packet.data(), packet.size());
  size_t len = packet.size();
  if (sendInfo.transportCcExtensionId) {
    if (auto view = RtpView::parse(std::span<uint8_t>(buf, len))) {
      view->setTransportSequence(sendInfo.transportCcExtensionId, twccSequence++);
    }
  }
  std::lock_guard lock(sendMu);
  if (!srtp || !sendAgent) return;
  if (srtp->protectRtp(buf, len) != SrtpStatus::Ok) return;
  sendAgent->send(std::span<const uint8_t>(buf, len));
}

// The buffer leaves room for the SRTCP trailer. A compound larger than kMaxRtpPacketSize is
// dropped.
void PeerConnection::Impl::sendRtcp(std::span<const uint8_t> compound) {
  alignas(8) uint8_t buf[kMaxRtpPacketSize + kSrtpMaxTrailer];
  if (compound.size() > kMaxRtpPacketSize) return;
  std::memcpy(buf, compound.data(), compound.size());
  size_t len = compound.size();
  std::lock_guard lock(sendMu);
  if (!srtp || !sendAgent) return;
  if (srtp->protectRtcp(buf, len) != SrtpStatus::Ok) return;
  sendAgent->send(std::span<const uint8_t>(buf, len));
}

// Checks readiness on the API's behalf, taking chainMu and then sendMu in the documented order. It
// reports closed while closing, and not-ready until the chain exists and DTLS has installed SRTP.
Result<> PeerConnection::Impl::writeRtcp(std::span<const uint8_t> compound) {
  std::lock_guard lock(chainMu);
  if (closing) return Error("la conexión está cerrada", "closed");
  bool ready = false;
  {
    std::lock_guard slock(sendMu);
    ready = srtp != nullptr;
  }
  if (!chain || !ready) return Error("la conexión todavía no está lista", "not-ready");
  return chain->writeRtcp(compound, Clock::now());
}

}  // namespace nimbrel::rtc
