// Internals of PeerConnection shared by its negotiation half
// (peer_connection.cpp) and its packet half (peer_connection_media.cpp).
// Not for use outside this module.
#pragma once

#include <glib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "rtc/dtls.h"
#include "rtc/ice.h"
#include "rtc/network_thread.h"
#include "rtc/peer_connection.h"
#include "rtc/rtp.h"
#include "rtc/sdp.h"
#include "rtc/srtp_transform.h"

namespace nimbrel::rtc {

struct PeerConnection::Impl : TrackSink,
                              RtcpSink,
                              RtpResendSink,
                              std::enable_shared_from_this<PeerConnection::Impl> {
  enum class Role { None, Offerer, Answerer };

  // Fields are grouped by the thread that writes them. The API thread's
  // writes reach the network thread through invokeSync (or a later event),
  // which orders them; nothing else is shared without a lock or an atomic.

  // --- written by make(), before anything else sees the connection
  Settings settings;
  CodecSet codecs;
  InterceptorRegistry registry;
  uint64_t sessionId = 0;
  std::string cname;

  // --- written by API threads under apiMu (never held while the network
  // thread needs it); read by the network thread after the invokeSync that
  // applies a description
  std::mutex apiMu;
  IceConfig iceConfig;
  uint32_t rtcpSsrc = 0;
  Role role = Role::None;
  bool recvOnly = false;
  std::shared_ptr<RtpSender> sender;
  uint32_t localSsrc = 0, localRtxSsrc = 0;
  bool localSet = false, remoteSet = false;
  // The remote description; the network thread rewrites it to what was
  // negotiated inside that invokeSync, while the API thread waits.
  MediaDescription remote;

  // --- written under descMu by API threads (the description) and the
  // network thread (the candidates, when gathering ends)
  std::mutex descMu;
  MediaDescription local;
  bool haveLocal = false;
  SignalPtr gathered = makeSignal();

  // --- written by the network thread only
  std::unique_ptr<IceAgent> ice;
  std::unique_ptr<DtlsTransport> dtls;
  NetworkThread::TickerId ticker = 0;
  bool gatherDone = false;
  bool remoteApplied = false;
  bool iceConnected = false;
  bool everConnected = false;
  // DTLS datagrams that came before the answer was applied or before our
  // side of ICE was up; handed to DTLS once both are there.
  static constexpr size_t kMaxEarlyDtls = 8;
  std::vector<std::vector<uint8_t>> earlyDtls;
  // What is received: negotiated codecs by payload type, RTX payload type
  // to the codec it repairs, the remote SSRCs once known.
  std::map<uint8_t, Codec> rxCodecs;
  std::map<uint8_t, uint8_t> rxRtxApt;
  uint8_t rxMidExtension = 0, rxTwccExtension = 0;
  uint32_t rxSsrc = 0, rxRtxSsrc = 0;
  std::string rxTrackId, rxStreamId;
  std::shared_ptr<RemoteTrack> remoteTrack;
  int boundPt = -1;  // payload type the remote stream is bound with (under chainMu)
  alignas(8) uint8_t rxBuf[kMaxRtpPacketSize + kSrtpMaxTrailer + 64];
  uint64_t srtpFailures = 0, srtpFailuresLogged = 0;
  uint64_t dropState = 0x9E3779B97F4A7C15ull;  // xorshift for dropIncomingMedia
  std::chrono::steady_clock::time_point nextSummary{};
  // Read from any thread.
  std::atomic<uint64_t> statReceived{0}, statRepaired{0}, statSrtpFailures{0}, statDropped{0};
  std::atomic<ConnectionState> state{ConnectionState::New};

  // --- the chain and what is sent through it, under chainMu: built and
  // bound by the network thread, called by it and by whichever thread
  // writes the local track (forward) or RTCP (writeRtcp). Lock order:
  // chainMu, then sendMu.
  std::mutex chainMu;
  std::unique_ptr<InterceptorChain> chain;
  bool sendBound = false;
  StreamInfo sendInfo;
  uint16_t twccSequence = 0;

  // --- written by the network thread under sendMu (made when ICE and DTLS
  // are up, reset at teardown); every sending thread uses them under it
  std::mutex sendMu;
  IceAgent* sendAgent = nullptr;
  std::unique_ptr<SrtpTransform> srtp;

  // --- under handlerMu: the handlers (API threads), the tracks waiting for
  // a handler and their threads (the network thread, close)
  std::mutex handlerMu;
  std::function<void(ConnectionState)> stateHandler;
  std::function<void(std::shared_ptr<RemoteTrack>)> trackHandler;
  std::vector<std::shared_ptr<RemoteTrack>> pendingTracks;
  std::vector<std::thread> trackThreads;
  // The sender again, for close(), which must not take apiMu: a close from
  // a state callback runs on the network thread while an API call may hold
  // apiMu and wait for that thread.
  std::shared_ptr<RtpSender> senderToEnd;

  // --- written by whichever thread closes first
  Once closeOnce;
  SignalPtr closed = makeSignal();
  std::atomic<bool> closing{false};

  // peer_connection.cpp
  Result<> createAgent(bool controlling);
  void startTrackThread(std::shared_ptr<RemoteTrack> track);
  void close();

  // peer_connection_media.cpp (network thread unless noted)
  void onGatheringDone();
  void onIceState(IceState s);
  void onDatagram(std::span<const uint8_t> data);
  void receiveDtls(std::span<const uint8_t> data);
  void startDtls();
  void onDtlsConnected();
  void onRtp(uint8_t* buf, size_t len);
  void onRtcp(uint8_t* buf, size_t len);
  void bindRemote(uint8_t pt);  // chainMu held
  void tick();
  void applyRemote();
  void setState(ConnectionState s);
  void teardown();
  // any thread
  void sendDatagram(std::span<const uint8_t> data);
  void forward(std::span<const uint8_t> packet, std::span<uint8_t> scratch) override;
  void sendRtcp(std::span<const uint8_t> compound) override;
  void resendRtp(std::span<const uint8_t> packet) override;
  Result<> writeRtcp(std::span<const uint8_t> compound);
};

}  // namespace nimbrel::rtc
