/*
 * Implements the connection on a shared Impl whose fields are guarded by several locks: apiMu
 * serialises the public calls, descMu the local description, handlerMu the handlers, track threads
 * and the sender to end, and sendMu the agent pointer used for sending. Each negotiation call
 * checks role and flags under apiMu, builds or filters a MediaDescription, then hands the
 * negotiated remote description to applyRemote on the network thread through invokeSync. The
 * offerer calls createOffer, setLocalDescription and setRemoteAnswer in that order; the answerer
 * calls setRemoteOffer, createAnswer and setLocalDescription. close tears everything down once,
 * and later callers wait for the first to finish.
 */
#include "rtc/peer_connection.h"

#include <algorithm>

#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "rtc/peer_connection_impl.h"

namespace nimbrel::rtc {

// The return after the switch covers a value outside the enumerators, such as an integer cast to
// ConnectionState.
const char* connectionStateName(ConnectionState s) {
  switch (s) {
    case ConnectionState::New:
      return "new";
    case ConnectionState::Connecting:
      return "connecting";
    case ConnectionState::Connected:
      return "connected";
    case ConnectionState::Disconnected:
      return "disconnected";
    case ConnectionState::Failed:
      return "failed";
    case ConnectionState::Closed:
      return "closed";
  }
  return "new";
}

namespace {

// Never returns 0: a zero draw is retried, and std::rand() is used only when randomBytes fails.
uint32_t randomU32() {
  uint32_t v = 0;
  while (v == 0) {
    if (!randomBytes(&v, sizeof(v))) v = uint32_t(std::rand());
  }
  return v;
}

// When randomHex fails, every connection falls back to the same fixed cname.
std::string randomId() {
  auto hex = randomHex(8);
  return hex ? *hex : "nimbrel";
}

// Feedback both sides listed.
std::vector<RtcpFeedback> commonFeedback(const CodecCapability& a, const CodecCapability& b) {
  // Keeps a's entries, in a's order and with a's exact values, for which b lists the same type and
  // parameter; for example a = {nack, nack pli, goog-remb} and b = {nack pli, nack} give {nack,
  // nack pli}.
  std::vector<RtcpFeedback> out;
  for (const auto& fb : a.rtcpFeedback) {
    if (hasFeedback(b, fb.type, fb.parameter)) out.push_back(fb);
  }
  return out;
}

// Returns the first entry of `list` that sameCodec matches; the pointer stays valid only while
// `list` is unchanged.
const Codec* findSame(const std::vector<Codec>& list, const CodecCapability& cap) {
  for (const auto& c : list) {
    if (sameCodec(c.params.capability, cap)) return &c;
  }
  return nullptr;
}

// Matches by payload type alone; callers check that the codec is the same themselves.
const Codec* findPt(const std::vector<Codec>& list, uint8_t pt) {
  for (const auto& c : list) {
    if (c.params.payloadType == pt) return &c;
  }
  return nullptr;
}

// The TURN servers whose address is known now; a name still being looked
// up is left out of this connection rather than delay it.
std::vector<RelayServer> relayServers(const TurnSettings& turn) {
  // Every server gets the same username and credential from `turn`; only the transport flag comes
  // from each URL.
  std::vector<RelayServer> out;
  for (const auto& url : turn.urls) {
    auto parsed = parseTurnUrl(url);
    if (!parsed) continue;  // reported once, when the hub starts
    auto address = StunServers::get().address(parsed->stunUrl());
    if (address) out.push_back({*address, parsed->tcp, turn.username, turn.credential});
  }
  return out;
}

// Used for calls made in the wrong order or on a section already set up, with the error kind
// "state".
Error notAllowed(const char* what) {
  return Error(what, "state");
}

}  // namespace

// The fingerprint is fetched first, so a failure there returns before any id is drawn.
Result<std::shared_ptr<PeerConnection>> PeerConnection::make(Settings settings, CodecSet codecs,
                                                             InterceptorRegistry interceptors) {
  auto fp = localFingerprint();
  if (!fp) return Error::wrap("no se pudo crear la conexión WebRTC", fp.error());
  auto impl = std::make_shared<Impl>();
  impl->iceConfig.loopbackOnly = settings.loopbackOnly;
  impl->iceConfig.stun = StunServers::get().pick(settings.stunUrls);
  impl->iceConfig.relays = relayServers(settings.turn);
  impl->settings = std::move(settings);
  impl->codecs = std::move(codecs);
  impl->registry = std::move(interceptors);
  // The first draw shifted by 31 covers bits 31 to 62 and the second covers bits 0 to 31, so bit
  // 31 mixes both draws and bit 63 is always clear.
  impl->sessionId = (uint64_t(randomU32()) << 31) ^ randomU32();
  impl->cname = randomId();
  // Used only while there is no sender; addTrack replaces it with the sending SSRC.
  impl->rtcpSsrc = randomU32();
  impl->local.fingerprint = *fp;
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
}

// close() is idempotent, so an earlier explicit close makes this a wait at most.
PeerConnection::~PeerConnection() {
  close();
}

// Allowed only before negotiation starts, and only when neither this call nor addTrack has already
// made the one video section.
Result<> PeerConnection::addRecvOnlyVideo() {
  std::lock_guard lock(impl_->apiMu);
  if (impl_->recvOnly || impl_->sender)
    return notAllowed("la conexión ya tiene su sección de video");
  if (impl_->role != Impl::Role::None) return notAllowed("la negociación ya empezó");
  impl_->recvOnly = true;
  return ok();
}

// The null check runs before apiMu is taken, so an empty track fails whatever the connection's
// state.
Result<std::shared_ptr<RtpSender>> PeerConnection::addTrack(std::shared_ptr<LocalTrack> track,
                                                            SenderRtcp rtcp) {
  if (!track) return Error("track vacío", "invalid");
  std::lock_guard lock(impl_->apiMu);
  if (impl_->recvOnly || impl_->sender)
    return notAllowed("la conexión ya tiene su sección de video");
  if (impl_->closing) return Error("la conexión está cerrada", "closed");
  if (impl_->role == Impl::Role::Offerer) return notAllowed("la negociación ya empezó");
  if (!findSame(impl_->codecs.codecs, track->codec())) {
    return Error("códec no admitido: " + track->codec().mimeType, "codec");
  }
  impl_->sender = std::make_shared<RtpSender>(track, rtcp);
  impl_->localSsrc = randomU32();
  impl_->localRtxSsrc = randomU32();
  // From here on, RTCP this side sends carries the sending stream's SSRC.
  impl_->rtcpSsrc = impl_->localSsrc;
  // The track holds the connection as one of its sinks until close.
  track->addSink(std::shared_ptr<TrackSink>(impl_, impl_.get()));
  {
    std::lock_guard hlock(impl_->handlerMu);
    // Published under handlerMu because close() reads it there without taking apiMu.
    impl_->senderToEnd = impl_->sender;
  }
  // close() sets closing without apiMu, so it may have run between the earlier check and here and
  // read senderToEnd before it was set.
  if (impl_->closing) {
    // Closed meanwhile: close() may have missed this sink.
    track->removeSink(impl_.get());
    return Error("la conexión está cerrada", "closed");
  }
  return impl_->sender;
}

// Runs on the network thread; closing is checked there because close() runs teardown on that
// thread too, and creation after teardown would leave an agent behind.
Result<> PeerConnection::Impl::createAgent(bool controlling) {
  iceConfig.controlling = controlling;
  Result<> result = ok();
  NetworkThread::get().invokeSync([&] {
    if (closing) {
      result = Error("la conexión está cerrada", "closed");
      return;
    }
    IceAgent::Callbacks cb;
    Impl* me = this;
    cb.gatheringDone = [me] { me->onGatheringDone(); };
    cb.stateChanged = [me](IceState s) { me->onIceState(s); };
    cb.received = [me](std::span<const uint8_t> d) { me->onDatagram(d); };
    auto agent = IceAgent::make(iceConfig, std::move(cb));
    if (!agent) {
      result = std::move(agent).error();
      return;
    }
    ice = std::move(*agent);
    {
      std::lock_guard lock(sendMu);
      // Set under sendMu because packets are sent from other threads through this pointer.
      sendAgent = ice.get();
    }
    // Interceptors tick from the shared network-thread timer, so their expected interval must
    // match it.
    static_assert(NetworkThread::kTickInterval == kInterceptorTickInterval);
    ticker = NetworkThread::get().addTicker([this] { tick(); });
  });
  if (!result) return result;
  std::lock_guard lock(descMu);
  // Copied only after the network-thread work has finished, because invokeSync waits for it; ice
  // is set at this point.
  local.iceUfrag = ice->localUfrag();
  local.icePwd = ice->localPwd();
  return ok();
}

// Only the first call creates the controlling agent and sets the role; later calls rebuild the
// description with the same ICE credentials.
Result<std::string> PeerConnection::createOffer() {
  std::lock_guard lock(impl_->apiMu);
  if (impl_->closing) return Error("la conexión está cerrada", "closed");
  if (!impl_->recvOnly && !impl_->sender) {
    return notAllowed("la conexión no tiene sección de video");
  }
  if (impl_->role == Impl::Role::Answerer) return notAllowed("la conexión responde una oferta");
  if (impl_->role == Impl::Role::None) {
    if (auto r = impl_->createAgent(true); !r) {
      return Error::wrap("no se pudo preparar ICE", std::move(r).error());
    }
    impl_->role = Impl::Role::Offerer;
  }
  std::lock_guard dlock(impl_->descMu);
  MediaDescription& m = impl_->local;
  m.mid.assign(1, '0');  // (not = "0": g++ 12 -O3 warns falsely, -Wrestrict)
  m.setup = DtlsSetup::ActPass;
  m.extensions = impl_->codecs.extensions;
  m.codecs.clear();
  if (impl_->sender) {
    m.direction = Direction::SendOnly;
    // Every codec-set entry matching the track's codec is offered, so several payload types may be
    // listed for it.
    for (const auto& c : impl_->codecs.codecs) {
      if (sameCodec(c.params.capability, impl_->sender->track()->codec())) m.codecs.push_back(c);
    }
    m.ssrc = impl_->localSsrc;
    m.rtxSsrc = impl_->localRtxSsrc;
    m.cname = impl_->cname;
    m.streamId = impl_->sender->track()->streamId();
    m.trackId = impl_->sender->track()->id();
  } else {
    m.direction = Direction::RecvOnly;
    m.codecs = impl_->codecs.codecs;
  }
  impl_->haveLocal = true;
  // The text leaves candidates out; localDescription() adds them once gathering ends.
  return writeSdp(m, impl_->sessionId, false);
}

// The SDP is parsed before apiMu is taken. Every check that can reject the offer comes before
// createAgent, so a rejected offer leaves the role at None and another offer may be set.
Result<> PeerConnection::setRemoteOffer(const std::string& sdp) {
  auto parsed = readMedia(sdp);
  if (!parsed) return Error::wrap("oferta no válida", std::move(parsed).error());
  std::lock_guard lock(impl_->apiMu);
  if (impl_->closing) return Error("la conexión está cerrada", "closed");
  if (impl_->role != Impl::Role::None) return notAllowed("la negociación ya empezó");
  MediaDescription& offer = *parsed;
  MediaDescription answer;
  answer.mid = offer.mid;
  answer.fingerprint = impl_->local.fingerprint;
  // The offerer chose actpass (or passive): this side starts DTLS.
  answer.setup = offer.setup == DtlsSetup::Active ? DtlsSetup::Passive : DtlsSetup::Active;
  for (const auto& e : offer.extensions) {
    // Kept with the offer's own id, and only when our codec set knows the extension's URI.
    if (extensionId(impl_->codecs.extensions, e.uri.c_str())) answer.extensions.push_back(e);
  }
  bool remoteSends =
      offer.direction == Direction::SendOnly || offer.direction == Direction::SendRecv;
  bool remoteReceives =
      offer.direction == Direction::RecvOnly || offer.direction == Direction::SendRecv;
  if (impl_->sender) {
    if (!remoteReceives) return Error("la oferta no recibe video", "codec");
    const Codec* ours = findSame(impl_->codecs.codecs, impl_->sender->track()->codec());
    const Codec* theirs = findSame(offer.codecs, impl_->sender->track()->codec());
    if (!ours || !theirs) {
      return Error("la oferta no admite el códec " + impl_->sender->track()->codec().mimeType,
                   "codec");
    }
    Codec c = *theirs;
    c.params.capability.rtcpFeedback =
        commonFeedback(theirs->params.capability, ours->params.capability);
    answer.codecs.push_back(c);
    answer.direction = Direction::SendOnly;
    answer.ssrc = impl_->localSsrc;
    // An RTX SSRC is announced only when the offerer's codec has an RTX payload type.
    answer.rtxSsrc = c.rtxPayloadType ? impl_->localRtxSsrc : 0;
    answer.cname = impl_->cname;
    answer.streamId = impl_->sender->track()->streamId();
    answer.trackId = impl_->sender->track()->id();
  } else {
    if (!remoteSends) return Error("la oferta no envía video", "codec");
    // Keeps the offer's order and payload types; RTX is dropped for codecs whose entry in our set
    // has none.
    for (const auto& c : offer.codecs) {
      const Codec* ours = findSame(impl_->codecs.codecs, c.params.capability);
      if (!ours) continue;
      Codec a = c;
      a.params.capability.rtcpFeedback =
          commonFeedback(c.params.capability, ours->params.capability);
      if (!ours->rtxPayloadType) a.rtxPayloadType = 0;
      answer.codecs.push_back(a);
    }
    if (answer.codecs.empty()) return Error("ningún códec de la oferta es admitido", "codec");
    answer.direction = Direction::RecvOnly;
    impl_->recvOnly = true;
  }
  if (auto r = impl_->createAgent(false); !r) {
    return Error::wrap("no se pudo preparar ICE", std::move(r).error());
  }
  impl_->role = Impl::Role::Answerer;
  {
    std::lock_guard dlock(impl_->descMu);
    answer.iceUfrag = impl_->local.iceUfrag;
    answer.icePwd = impl_->local.icePwd;
    impl_->local = answer;
    impl_->haveLocal = true;
  }
  impl_->remote = offer;
  impl_->remoteSet = true;
  // The answer's codecs are what both sides use.
  MediaDescription negotiated = offer;
  negotiated.codecs = answer.codecs;
  negotiated.extensions = answer.extensions;
  Impl* me = impl_.get();
  NetworkThread::get().invokeSync([me, negotiated, setup = answer.setup] {
    me->remote = negotiated;
    // The stored remote setup is the opposite of the answer's: an answer with setup Active gives
    // Passive here.
    me->remote.setup = setup == DtlsSetup::Active ? DtlsSetup::Passive : DtlsSetup::Active;
    me->applyRemote();
  });
  return ok();
}

// Returns the answer setRemoteOffer already built; no new agent or description is made.
Result<std::string> PeerConnection::createAnswer() {
  std::lock_guard lock(impl_->apiMu);
  if (impl_->role != Impl::Role::Answerer) return notAllowed("no hay oferta que responder");
  std::lock_guard dlock(impl_->descMu);
  return writeSdp(impl_->local, impl_->sessionId, false);
}

// The SDP is checked against the one this connection created only by its ICE ufrag.
Result<> PeerConnection::setLocalDescription(const std::string& sdp) {
  std::lock_guard lock(impl_->apiMu);
  if (impl_->closing) return Error("la conexión está cerrada", "closed");
  if (impl_->role == Impl::Role::None || !impl_->haveLocal) {
    return notAllowed("primero hay que crear la oferta");
  }
  if (impl_->localSet) return notAllowed("la descripción local ya está puesta");
  auto parsed = readMedia(sdp);
  if (!parsed) return Error::wrap("descripción local no válida", std::move(parsed).error());
  {
    std::lock_guard dlock(impl_->descMu);
    if (parsed->iceUfrag != impl_->local.iceUfrag) {
      return Error("la descripción local no es la que creó esta conexión", "invalid");
    }
  }
  // Set before gathering, so a failed gather still counts as set and the call cannot be repeated.
  impl_->localSet = true;
  Result<> result = ok();
  Impl* me = impl_.get();
  NetworkThread::get().invokeSync([&] {
    // A null agent here means teardown has already run.
    if (!me->ice) {
      result = Error("la conexión está cerrada", "closed");
      return;
    }
    result = me->ice->gather();
  });
  if (!result) return Error::wrap("no se pudo reunir candidatos ICE", std::move(result).error());
  return ok();
}

SignalPtr PeerConnection::gatheringComplete() {
  return impl_->gathered;
}

// Empty until createOffer or setRemoteOffer; candidates are included once gatheringComplete() is
// raised.
std::string PeerConnection::localDescription() {
  std::lock_guard dlock(impl_->descMu);
  if (!impl_->haveLocal) return "";
  return writeSdp(impl_->local, impl_->sessionId, impl_->gathered->raised());
}

Result<> PeerConnection::setRemoteAnswer(const std::string& sdp) {
  auto parsed = readMedia(sdp);
  if (!parsed) return Error::wrap("respuesta no válida", std::move(parsed).error());
  std::lock_guard lock(impl_->apiMu);
  if (impl_->closing) return Error("la conexión está cerrada", "closed");
  if (impl_->role != Impl::Role::Offerer || !impl_->localSet) {
    return notAllowed("no hay oferta local para esta respuesta");
  }
  if (impl_->remoteSet) return notAllowed("la respuesta ya fue puesta");
  MediaDescription answer = *parsed;
  if (answer.setup == DtlsSetup::ActPass) {
    return Error("respuesta no válida: a=setup:actpass en una respuesta", "invalid");
  }
  // A missing rtcp-mux is rejected because the connection carries RTCP and RTP on one transport.
  if (!answer.rtcpMux) return Error("respuesta no válida: falta a=rtcp-mux", "invalid");
  MediaDescription offer;
  {
    std::lock_guard dlock(impl_->descMu);
    offer = impl_->local;
  }
  // An answer with no mid is accepted.
  if (!answer.mid.empty() && answer.mid != offer.mid) {
    return Error("respuesta no válida: mid distinto de la oferta", "invalid");
  }
  // Keep the answer's codecs that we offered under the same payload type.
  std::vector<Codec> codecs;
  // For example, an offered VP8 on 96 with RTX 97, answered as VP8 on 96 with RTX 99, is kept with
  // our fmtp line and the common feedback, but with RTX off.
  for (const auto& c : answer.codecs) {
    const Codec* ours = findPt(offer.codecs, c.params.payloadType);
    if (!ours || !sameCodec(ours->params.capability, c.params.capability)) continue;
    Codec n = *ours;
    n.params.capability.rtcpFeedback = commonFeedback(ours->params.capability, c.params.capability);
    n.params.capability.sdpFmtpLine = ours->params.capability.sdpFmtpLine;
    if (c.rtxPayloadType != ours->rtxPayloadType) n.rtxPayloadType = 0;
    codecs.push_back(std::move(n));
  }
  if (codecs.empty()) return Error("el otro extremo no acepta ningún códec ofrecido", "codec");
  if (impl_->recvOnly) {
    // Chromium sends with the offer's first codec it supports even when its
    // answer left that codec out (e.g. after setCodecPreferences): accept
    // every offered codec, the answer's first.
    for (const auto& c : offer.codecs) {
      if (!findPt(codecs, c.params.payloadType)) codecs.push_back(c);
    }
  }
  std::vector<HeaderExtension> exts;
  for (const auto& e : answer.extensions) {
    // An extension survives only when the offer mapped the same URI to the same id.
    if (extensionId(offer.extensions, e.uri.c_str()) == e.id) exts.push_back(e);
  }
  if (impl_->sender) {
    bool found = false;
    for (const auto& c : codecs) {
      if (sameCodec(c.params.capability, impl_->sender->track()->codec())) found = true;
    }
    if (!found) return Error("el otro extremo no acepta el códec del track", "codec");
    // A sending section needs the peer to receive, so the answer must be recvonly or sendrecv.
    if (answer.direction == Direction::SendOnly || answer.direction == Direction::Inactive) {
      return Error("el otro extremo no quiere recibir video", "codec");
    }
  } else if (answer.direction == Direction::RecvOnly || answer.direction == Direction::Inactive) {
    return Error("el otro extremo no envía video", "codec");
  }
  answer.codecs = std::move(codecs);
  answer.extensions = std::move(exts);
  impl_->remote = answer;
  impl_->remoteSet = true;
  Impl* me = impl_.get();
  NetworkThread::get().invokeSync([me, answer] {
    me->remote = answer;
    me->applyRemote();
  });
  return ok();
}

// Queued tracks are started after handlerMu is released, because startTrackThread takes that lock
// itself.
void PeerConnection::onTrack(std::function<void(std::shared_ptr<RemoteTrack>)> handler) {
  std::vector<std::shared_ptr<RemoteTrack>> pending;
  {
    std::lock_guard lock(impl_->handlerMu);
    impl_->trackHandler = std::move(handler);
    pending.swap(impl_->pendingTracks);
  }
  for (auto& t : pending) impl_->startTrackThread(std::move(t));
}

// Without a handler the track waits in pendingTracks; after close it is dropped. Each started
// thread is joined or detached by close().
void PeerConnection::Impl::startTrackThread(std::shared_ptr<RemoteTrack> track) {
  std::lock_guard lock(handlerMu);
  if (!trackHandler) {
    pendingTracks.push_back(std::move(track));
    return;
  }
  if (closing) return;
  auto handler = trackHandler;
  trackThreads.emplace_back([handler, track] { handler(track); });
}

ConnectionState PeerConnection::state() {
  return impl_->state.load();
}

void PeerConnection::onStateChange(std::function<void(ConnectionState)> handler) {
  std::lock_guard lock(impl_->handlerMu);
  impl_->stateHandler = std::move(handler);
}

Result<> PeerConnection::writeRtcp(std::span<const uint8_t> compound) {
  return impl_->writeRtcp(compound);
}

// Each counter is loaded on its own, so the four values need not come from one instant.
ConnectionStats PeerConnection::stats() {
  ConnectionStats s;
  s.rtpReceived = impl_->statReceived.load();
  s.rtpRepaired = impl_->statRepaired.load();
  s.srtpFailures = impl_->statSrtpFailures.load();
  s.droppedForTest = impl_->statDropped.load();
  return s;
}

void PeerConnection::close() {
  impl_->close();
}

// Only the first caller tears down. Later callers wait on `closed`, except on the network thread
// or on one of this connection's track threads, where waiting would block the teardown or thread
// join that the first caller is running.
void PeerConnection::Impl::close() {
  auto& net = NetworkThread::get();
  if (!closeOnce.claim()) {
    bool ownThread = net.isCurrent();
    {
      std::lock_guard lock(handlerMu);
      for (auto& t : trackThreads) {
        if (t.get_id() == std::this_thread::get_id()) ownThread = true;
      }
    }
    if (!ownThread) closed->wait();
    return;
  }
  closing = true;
  // Keeps Impl alive until close() returns, even if a callback drops the last PeerConnection
  // meanwhile.
  auto self = shared_from_this();
  net.invokeSync([this] { teardown(); });
  std::shared_ptr<RtpSender> s;
  {
    std::lock_guard lock(handlerMu);
    s = senderToEnd;
  }
  if (s) {
    // The sink is removed before end(), so the track stops delivering to a connection that is torn
    // down.
    s->track()->removeSink(this);
    s->end();
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(handlerMu);
    threads.swap(trackThreads);
    // Handlers are cleared under handlerMu, so startTrackThread, which also checks closing, can
    // start no new thread after this.
    trackHandler = nullptr;
    stateHandler = nullptr;
    pendingTracks.clear();
  }
  for (auto& t : threads) {
    // A handler that closes its own connection, or a close from the network
    // thread (a state callback), cannot wait for itself.
    if (t.get_id() == std::this_thread::get_id() || net.isCurrent())
      t.detach();
    else
      t.join();
  }
  // Raised even when gathering never finished, so waiters on gatheringComplete() wake on close.
  gathered->raise();
  closed->raise();
}

}  // namespace nimbrel::rtc
