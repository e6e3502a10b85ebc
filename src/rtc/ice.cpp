#include "rtc/ice.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/ioctl.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif
#include <nice/agent.h>

#include <atomic>

#include "base/log.h"
#include "base/strings.h"
#include "rtc/network_thread.h"
#include "rtc/settings.h"

namespace nimbrel::rtc {

// ---------------------------------------------------------------------------
// Helpers

std::vector<std::string> gatheringAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {"127.0.0.1"};
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto& a6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LINKLOCAL(&a6)) continue;
      inet_ntop(AF_INET6, &a6, text, sizeof text);
    }
    if (text[0] != '\0') out.emplace_back(text);
  }
  freeifaddrs(list);
  if (out.empty()) out.emplace_back("127.0.0.1");
  return out;
}

namespace {

// Whether the last gathering with a TURN server got no relay address: its
// failure is logged once, not for every connection, until a relay works.
std::atomic<bool> relayFailing{false};

// Until when agents leave the TURN servers out after one gave no relay
// address. libnice drops the STUN server's answer on a socket that waits
// for a TURN allocation, so a TURN server that never answers (or refuses
// the credential) also costs the server-reflexive address: the next
// connections are better served by STUN alone until the relay is tried
// again.
constexpr auto kRelayRetryAfter = std::chrono::seconds(60);
std::atomic<int64_t> relayRetryAt{0};  // steady clock, nanoseconds

int64_t steadyNow() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

std::string describeRelays(const std::vector<RelayServer>& relays) {
  std::string out;
  for (const auto& r : relays) {
    if (!out.empty()) out += ", ";
    out += strf("%s:%u (%s)", r.server.address.c_str(), unsigned(r.server.port),
                r.tcp ? "tcp" : "udp");
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Agent

Result<std::unique_ptr<IceAgent>> IceAgent::make(const IceConfig& config, Callbacks callbacks) {
  std::unique_ptr<IceAgent> a(new IceAgent());
  a->cb_ = std::move(callbacks);
  a->ctx_ = NetworkThread::get().newContext();
  auto flags = NiceAgentOption(NICE_AGENT_OPTION_CONSENT_FRESHNESS);
  a->agent_ = nice_agent_new_full(a->ctx_, NICE_COMPATIBILITY_RFC5245, flags);
  if (!a->agent_) return Error("no se pudo crear el agente ICE");
  // Full mode is the default without NICE_AGENT_OPTION_LITE_MODE.
  g_object_set(a->agent_, "upnp", FALSE, "controlling-mode", config.controlling ? TRUE : FALSE,
               "ice-tcp", FALSE, "ice-udp", TRUE, nullptr);
  if (config.stun) {
    a->stun_ = config.stun;
    g_object_set(a->agent_, "stun-server", config.stun->address.c_str(), "stun-server-port",
                 guint(config.stun->port), nullptr);
  }
  if (steadyNow() >= relayRetryAt.load()) a->relays_ = config.relays;
  auto addresses =
      config.loopbackOnly ? std::vector<std::string>{"127.0.0.1"} : gatheringAddresses();
  for (const auto& address : addresses) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (nice_address_set_from_string(&addr, address.c_str())) {
      nice_agent_add_local_address(a->agent_, &addr);
    }
  }
  a->stream_ = nice_agent_add_stream(a->agent_, 1);
  if (a->stream_ == 0) return Error("no se pudo crear el flujo ICE");
  nice_agent_set_stream_name(a->agent_, a->stream_, "video");
  for (const auto& r : a->relays_) {
    if (!nice_agent_set_relay_info(a->agent_, a->stream_, 1, r.server.address.c_str(),
                                   r.server.port, r.username.c_str(), r.credential.c_str(),
                                   r.tcp ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP)) {
      logf("[rtc] servidor TURN %s:%u no admitido", r.server.address.c_str(),
           unsigned(r.server.port));
    }
  }
  g_signal_connect(a->agent_, "candidate-gathering-done", G_CALLBACK(onGatheringDone), a.get());
  g_signal_connect(a->agent_, "component-state-changed", G_CALLBACK(onStateChanged), a.get());
  g_signal_connect(a->agent_, "new-selected-pair-full", G_CALLBACK(onSelectedPair), a.get());
  if (!a->relays_.empty()) {
    g_signal_connect(a->agent_, "new-candidate-full", G_CALLBACK(onNewCandidate), a.get());
  }
  nice_agent_attach_recv(a->agent_, a->stream_, 1, a->ctx_, onReceive, a.get());
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (!nice_agent_get_local_credentials(a->agent_, a->stream_, &ufrag, &pwd)) {
    return Error("no se pudieron leer las credenciales ICE");
  }
  a->ufrag_ = ufrag;
  a->pwd_ = pwd;
  g_free(ufrag);
  g_free(pwd);
  return a;
}

IceAgent::~IceAgent() {
  close();
}

void IceAgent::close() {
  if (closed_) return;
  closed_ = true;
  if (stunWait_) {
    g_source_destroy(stunWait_);
    g_source_unref(stunWait_);
    stunWait_ = nullptr;
  }
  if (agent_) {
    nice_agent_attach_recv(agent_, stream_, 1, ctx_, nullptr, nullptr);
    g_signal_handlers_disconnect_by_data(agent_, this);
    nice_agent_remove_stream(agent_, stream_);
    g_object_unref(agent_);
    agent_ = nullptr;
  }
  if (ctx_) NetworkThread::get().releaseContext(ctx_);
  ctx_ = nullptr;
}

Result<> IceAgent::gather() {
  if (!agent_) return Error("el agente ICE está cerrado", "closed");
  if ((stun_ || !relays_.empty()) && !gathered_) {
    // Before gathering starts: without a server to wait for, libnice
    // reports the end from inside the call below.
    auto wait = relays_.empty() ? kStunAnswerWait : kRelayAnswerWait;
    stunWait_ = g_timeout_source_new(guint(wait.count()));
    g_source_set_callback(stunWait_, &IceAgent::onStunWaitOver, this, nullptr);
    g_source_attach(stunWait_, ctx_);
  }
  if (!nice_agent_gather_candidates(agent_, stream_)) {
    return Error("no se pudieron reunir candidatos ICE");
  }
  return ok();
}

bool IceAgent::hasLocalCandidate(int niceType) const {
  bool found = false;
  GSList* list = nice_agent_get_local_candidates(agent_, stream_, 1);
  for (GSList* i = list; i; i = i->next) {
    if (static_cast<NiceCandidate*>(i->data)->type == niceType) found = true;
  }
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return found;
}

void IceAgent::gatheringEnded(bool libniceDone) {
  if (gathered_ || closed_) return;
  gathered_ = true;
  if (stunWait_) {
    g_source_destroy(stunWait_);
    g_source_unref(stunWait_);
    stunWait_ = nullptr;
  }
  // With a relay set, a late end may be the relay's fault: the STUN server
  // is judged silent only when it gave no address either.
  bool stunAnswered = libniceDone || hasLocalCandidate(NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE);
  bool judgeStun = stunAnswered || relays_.empty();
  if (stun_ && judgeStun) StunServers::get().report(*stun_, stunAnswered);
  if (stun_ && judgeStun && !stunAnswered) {
    logf("[rtc] el servidor STUN %s:%u no respondió a tiempo; se ofrecen los candidatos reunidos",
         stun_->address.c_str(), unsigned(stun_->port));
  }
  if (!relays_.empty()) {
    bool relayed = hasLocalCandidate(NICE_CANDIDATE_TYPE_RELAYED);
    if (!relayed) {
      relayRetryAt = steadyNow() + std::chrono::nanoseconds(kRelayRetryAfter).count();
    }
    if (!relayed && !relayFailing.exchange(true)) {
      logf(
          "[rtc] el servidor TURN %s no dio ninguna dirección de relay (inalcanzable o "
          "credenciales rechazadas); se sigue con STUN y candidatos locales, y se vuelve a "
          "probar en un minuto",
          describeRelays(relays_).c_str());
    } else if (relayed && relayFailing.exchange(false)) {
      logf("[rtc] el servidor TURN %s vuelve a dar direcciones de relay",
           describeRelays(relays_).c_str());
    }
  }
  if (cb_.gatheringDone) cb_.gatheringDone();
}

void IceAgent::onSelectedPair(NiceAgent*, unsigned, unsigned, void* local, void* remote, void*) {
  // One line per connection: which route the media takes is what tells a
  // user why a phone on mobile data connects or not.
  auto describe = [](void* p) {
    auto* c = static_cast<NiceCandidate*>(p);
    static const char* const kTypes[] = {"host", "srflx", "prflx", "relay"};
    char addr[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&c->addr, addr);
    const char* type = unsigned(c->type) < 4 ? kTypes[c->type] : "?";
    return strf("%s %s:%u", type, addr, nice_address_get_port(&c->addr));
  };
  logf("[rtc] par ICE elegido: local %s, remoto %s", describe(local).c_str(),
       describe(remote).c_str());
}

int IceAgent::onStunWaitOver(void* self) {
  auto* a = static_cast<IceAgent*>(self);
  // The source goes with this return; gatheringEnded must not destroy it.
  g_source_unref(a->stunWait_);
  a->stunWait_ = nullptr;
  a->gatheringEnded(false);
  return G_SOURCE_REMOVE;
}

std::vector<IceCandidate> IceAgent::localCandidates() const {
  std::vector<IceCandidate> out;
  if (!agent_) return out;
  GSList* list = nice_agent_get_local_candidates(agent_, stream_, 1);
  for (GSList* i = list; i; i = i->next) {
    auto* c = static_cast<NiceCandidate*>(i->data);
    if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP) continue;
    IceCandidate ic;
    ic.foundation = c->foundation;
    ic.component = c->component_id;
    ic.transport = "udp";
    ic.priority = c->priority;
    char addr[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&c->addr, addr);
    ic.address = addr;
    ic.port = uint16_t(nice_address_get_port(&c->addr));
    switch (c->type) {
      case NICE_CANDIDATE_TYPE_HOST:
        ic.type = "host";
        break;
      case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
        ic.type = "srflx";
        break;
      case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
        ic.type = "prflx";
        break;
      case NICE_CANDIDATE_TYPE_RELAYED:
        ic.type = "relay";
        break;
    }
    if (c->type != NICE_CANDIDATE_TYPE_HOST) {
      nice_address_to_string(&c->base_addr, addr);
      ic.relatedAddress = addr;
      ic.relatedPort = uint16_t(nice_address_get_port(&c->base_addr));
    }
    out.push_back(std::move(ic));
  }
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return out;
}

Result<> IceAgent::setRemote(const std::string& ufrag, const std::string& pwd,
                             const std::vector<IceCandidate>& candidates) {
  if (!agent_) return Error("el agente ICE está cerrado", "closed");
  if (!nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str())) {
    return Error("credenciales ICE remotas no válidas");
  }
  GSList* list = nullptr;
  for (const auto& ic : candidates) {
    NiceCandidateType type = NICE_CANDIDATE_TYPE_HOST;
    if (ic.type == "srflx")
      type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
    else if (ic.type == "prflx")
      type = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
    else if (ic.type == "relay")
      type = NICE_CANDIDATE_TYPE_RELAYED;
    else if (ic.type != "host")
      continue;
    NiceCandidate* c = nice_candidate_new(type);
    if (!nice_address_set_from_string(&c->addr, ic.address.c_str())) {
      nice_candidate_free(c);
      continue;  // not numeric (mDNS names are never resolved)
    }
    nice_address_set_port(&c->addr, ic.port);
    c->component_id = 1;
    c->stream_id = stream_;
    c->transport = NICE_CANDIDATE_TRANSPORT_UDP;
    c->priority = ic.priority;
    g_strlcpy(c->foundation, ic.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
    if (!ic.relatedAddress.empty() &&
        nice_address_set_from_string(&c->base_addr, ic.relatedAddress.c_str())) {
      nice_address_set_port(&c->base_addr, ic.relatedPort);
    }
    list = g_slist_append(list, c);
  }
  if (list) {
    int added = nice_agent_set_remote_candidates(agent_, stream_, 1, list);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    if (added < 0) return Error("no se pudieron usar los candidatos ICE remotos");
  }
  return ok();
}

bool IceAgent::send(std::span<const uint8_t> datagram) {
  if (!agent_) return false;
  int n = nice_agent_send(agent_, stream_, 1, guint(datagram.size()),
                          reinterpret_cast<const gchar*>(datagram.data()));
  return n == int(datagram.size());
}

void IceAgent::onGatheringDone(NiceAgent*, unsigned, void* self) {
  static_cast<IceAgent*>(self)->gatheringEnded(true);
}

void IceAgent::onNewCandidate(NiceAgent*, void*, void* self) {
  // libnice reports the end of gathering with TURN only once every server's
  // allocation has settled, even when a relay address is already there,
  // which would hold every offer for kRelayAnswerWait. A relay address is
  // all a phone behind any NAT needs, and the allocation's answer has
  // given the server-reflexive one too.
  // The wait's timer is brought forward rather than gathering ended here:
  // libnice is in the middle of its own discovery while it signals.
  auto* a = static_cast<IceAgent*>(self);
  if (a->stunWait_ && a->hasLocalCandidate(NICE_CANDIDATE_TYPE_RELAYED)) {
    g_source_set_ready_time(a->stunWait_, 0);
  }
}

void IceAgent::onStateChanged(NiceAgent*, unsigned, unsigned, unsigned state, void* self) {
  auto* a = static_cast<IceAgent*>(self);
  IceState s = IceState::New;
  switch (state) {
    case NICE_COMPONENT_STATE_DISCONNECTED:
      s = IceState::New;
      break;
    case NICE_COMPONENT_STATE_GATHERING:
      s = IceState::Gathering;
      break;
    case NICE_COMPONENT_STATE_CONNECTING:
      s = IceState::Checking;
      break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      s = IceState::Connected;
      break;
    case NICE_COMPONENT_STATE_FAILED:
      s = IceState::Failed;
      break;
    default:
      return;
  }
  if (a->cb_.stateChanged) a->cb_.stateChanged(s);
}

int64_t IceAgent::arrivalNs() {
#ifdef SIOCGSTAMPNS
  if (!agent_ || closed_) return 0;
  GSocket* sock = nice_agent_get_selected_socket(agent_, stream_, 1);
  if (!sock) return 0;
  // The first ask turns receive timestamps on for the socket and fails.
  timespec ts{};
  int r = ioctl(g_socket_get_fd(sock), SIOCGSTAMPNS, &ts);
  g_object_unref(sock);
  if (r != 0) return 0;
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
#else
  return 0;
#endif
}

void IceAgent::onReceive(NiceAgent*, unsigned, unsigned, unsigned len, char* buf, void* self) {
  auto* a = static_cast<IceAgent*>(self);
  if (a->cb_.received && len > 0) {
    a->cb_.received(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf), len));
  }
}

}  // namespace nimbrel::rtc
