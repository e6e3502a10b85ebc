// ICE over libnice: one agent per connection, on the network thread, with a
// single stream and component (BUNDLE + rtcp-mux), full mode, UPnP off, no
// trickle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/sdp.h"
#include "rtc/stun_servers.h"

typedef struct _NiceAgent NiceAgent;
typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace nimbrel::rtc {

enum class IceState { New, Gathering, Checking, Connected, Failed, Closed };

// A TURN server, numeric, with the credentials of its allocation.
struct RelayServer {
  NumericStunServer server;
  bool tcp = false;  // reached over TCP; UDP otherwise
  std::string username;
  std::string credential;  // a secret: never logged
};

struct IceConfig {
  bool controlling = true;
  // The STUN server, numeric; none for host candidates only.
  std::optional<NumericStunServer> stun;
  // TURN servers whose relay addresses are offered too.
  std::vector<RelayServer> relays;
  // Gather on 127.0.0.1 only; otherwise on gatheringAddresses(), read
  // where the sockets are made.
  bool loopbackOnly = false;
};

// The machine's addresses worth offering as host candidates: those of every
// interface that is up, except loopback and IPv6 link-local. Link-local
// addresses reach no peer beyond the link and carry the interface's hardware
// address, yet as host candidates they outrank every server-reflexive pair,
// so the controlling side waits for their checks to time out (about 2 s)
// before it nominates. 127.0.0.1 when nothing else is there.
std::vector<std::string> gatheringAddresses();

// How long gathering waits for the STUN server's answer. Host candidates
// are known at once; a public STUN server answers within one round trip
// (tens of milliseconds, rarely over 150 on a slow mobile link). One that
// does not answer would otherwise hold the offer for libnice's whole
// retransmission schedule (about 2 s): past this wait the candidates found
// so far are the ones offered, and the server is passed over for a while.
constexpr std::chrono::milliseconds kStunAnswerWait{300};
// The same wait when a TURN server is set: an allocation takes two round
// trips (the server first asks for the credential), which a relay far away
// or a slow mobile link can take past kStunAnswerWait.
constexpr std::chrono::milliseconds kRelayAnswerWait{1000};

class IceAgent {
 public:
  struct Callbacks {
    std::function<void()> gatheringDone;
    std::function<void(IceState)> stateChanged;
    // One datagram (not STUN) from the peer; the span is valid during the call.
    std::function<void(std::span<const uint8_t>)> received;
  };

  // Must be called on the network thread; callbacks run there.
  static Result<std::unique_ptr<IceAgent>> make(const IceConfig& config, Callbacks callbacks);
  ~IceAgent();  // network thread
  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;

  // Gathering ends with gatheringDone: when libnice is done, or
  // kStunAnswerWait (kRelayAnswerWait with a TURN server) after this call,
  // whichever comes first.
  Result<> gather();  // network thread
  const std::string& localUfrag() const { return ufrag_; }
  const std::string& localPwd() const { return pwd_; }
  std::vector<IceCandidate> localCandidates() const;  // network thread
  // Remote credentials and candidates (end-of-candidates implied: no trickle).
  Result<> setRemote(const std::string& ufrag, const std::string& pwd,
                     const std::vector<IceCandidate>& candidates);  // network thread
  // Sends one datagram on the selected pair; any thread, while the agent
  // exists. False when nothing could be sent (not yet connected, closed).
  bool send(std::span<const uint8_t> datagram);
  // Stops every callback and releases the agent (network thread).
  void close();
  // The kernel's receive time of the datagram being delivered, in
  // nanoseconds of CLOCK_REALTIME; 0 when unknown. Only while received() runs
  // and once a pair is selected. Costs a lookup and a system call: for
  // measurements.
  int64_t arrivalNs();

 private:
  IceAgent() = default;
  static void onGatheringDone(NiceAgent*, unsigned, void* self);
  static void onNewCandidate(NiceAgent*, void* candidate, void* self);
  static int onStunWaitOver(void* self);
  void gatheringEnded(bool libniceDone);
  bool hasLocalCandidate(int niceType) const;
  static void onSelectedPair(NiceAgent*, unsigned, unsigned, void* local, void* remote, void* self);
  static void onStateChanged(NiceAgent*, unsigned, unsigned, unsigned state, void* self);
  static void onReceive(NiceAgent*, unsigned, unsigned, unsigned len, char* buf, void* self);

  NiceAgent* agent_ = nullptr;
  GMainContext* ctx_ = nullptr;  // the agent's own, on the network thread's loop
  unsigned stream_ = 0;
  Callbacks cb_;
  std::string ufrag_, pwd_;
  std::optional<NumericStunServer> stun_;
  std::vector<RelayServer> relays_;
  GSource* stunWait_ = nullptr;
  bool gathered_ = false;
  bool closed_ = false;
};

}  // namespace nimbrel::rtc
