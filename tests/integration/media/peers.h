// The hub with real media, served on loopback, and test peers on our own
// WebRTC stack: a phone that publishes numbered VP8-like packets (a key
// frame whenever it is asked for one) and a viewer that subscribes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rtc/default_interceptors.h"
#include "rtc/peer_connection.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"
#include "sfu/hub.h"
#include "sfu/msg.h"
#include "sfu/rtc_upstream.h"
#include "support/hub_server.h"
#include "support/ws_client.h"

namespace nimbrel::test {

using namespace std::chrono_literals;

inline rtc::Settings loopbackSettings() {
  rtc::Settings s;
  s.loopbackOnly = true;
  return s;
}

// A VP8 payload: descriptor with S=1 and partition 0, then the first byte
// of the frame header, whose low bit is 0 for a key frame.
inline bool isKeyframePayload(std::span<const uint8_t> payload) {
  return payload.size() >= 2 && payload[0] == 0x10 && (payload[1] & 0x01) == 0;
}

// The hub served over the real HTTP server with real media, its join links
// under a made-up public address.
class MediaServer : public HubServer {
 public:
  MediaServer() : HubServer(mediaOptions()) { hub.setTunnelURL("https://prueba.example"); }

 private:
  static sfu::HubOptions mediaOptions() {
    sfu::HubOptions options;
    options.media = sfu::rtcMediaFactory(loopbackSettings());
    return options;
  }
};

// Polls `cond` every 20 ms for up to `limit`.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// One signalling connection with the messages read so far.
class Signalling {
 public:
  explicit Signalling(const std::string& address) {
    WsDial d;
    d.address = address;
    auto c = WsClient::dial(d);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (c) ws = std::move(*c);
  }
  void send(const sfu::Msg& m) {
    auto text = sfu::encode(m);
    ASSERT_TRUE(text);
    ASSERT_TRUE(ws->sendText(*text));
  }
  void sendText(const std::string& text) { ASSERT_TRUE(ws->sendText(text)); }
  // The first message (read now or earlier) that `match` accepts; it is
  // taken out of the backlog. An empty type on timeout.
  sfu::Msg waitFor(const std::function<bool(const sfu::Msg&)>& match,
                   std::chrono::milliseconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto it = backlog.begin(); it != backlog.end(); ++it) {
        if (match(*it)) {
          sfu::Msg m = std::move(*it);
          backlog.erase(it);
          return m;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= 0ms) return {};
      auto text = ws->read(left);
      if (!text) return {};
      auto m = sfu::decode(*text);
      EXPECT_TRUE(m) << *text;
      if (m) backlog.push_back(std::move(*m));
    }
  }
  sfu::Msg waitType(const std::string& type, std::chrono::milliseconds limit = 15s) {
    return waitFor([&](const sfu::Msg& m) { return m.type == type; }, limit);
  }
  // Every message that arrives within `limit`, backlog first.
  std::vector<sfu::Msg> drain(std::chrono::milliseconds limit = 300ms) {
    std::vector<sfu::Msg> out(backlog.begin(), backlog.end());
    backlog.clear();
    for (;;) {
      auto text = ws->read(limit);
      if (!text) return out;
      auto m = sfu::decode(*text);
      if (m) out.push_back(std::move(*m));
    }
  }

  std::unique_ptr<WsClient> ws;
  std::deque<sfu::Msg> backlog;
};

// Answers an offer with every candidate; `pc` is ready to send or receive.
inline Result<std::string> answerOffer(rtc::PeerConnection& pc, const std::string& offer) {
  if (auto r = pc.setRemoteOffer(offer); !r) return std::move(r).error();
  auto answer = pc.createAnswer();
  if (!answer) return std::move(answer).error();
  auto gathered = pc.gatheringComplete();
  if (auto r = pc.setLocalDescription(*answer); !r) return std::move(r).error();
  if (!gathered->waitFor(10s)) return Error("sin candidatos");
  return pc.localDescription();
}

inline rtc::CodecCapability vp8() {
  for (const auto& c : rtc::defaultCodecs().codecs) {
    if (c.params.capability.mimeType == "video/VP8") return c.params.capability;
  }
  return {};
}

// A phone: joins a slot, answers the hub's offer with a VP8 track and sends
// a packet every 2 ms whose payload carries its index; the first packet and
// the first one after each picture loss indication are key frames.
class TestPhone : public Signalling {
 public:
  // `settings`: those of the phone's own peer connection.
  explicit TestPhone(const std::string& address, rtc::Settings settings = loopbackSettings())
      : Signalling(address), settings_(std::move(settings)) {}
  ~TestPhone() { leave(); }

  // Sends the camera join; gives the hub's first answer.
  sfu::Msg join(const std::string& slot, const std::string& token) {
    sfu::Msg m;
    m.type = "join";
    m.role = "upstream";
    m.slot = slot;
    m.token = token;
    send(m);
    return waitFor([](const sfu::Msg& r) { return r.type == "welcome" || r.type == "error"; });
  }

  // Takes the offer, answers it and starts sending.
  void publish() {
    auto offer = waitType("offer");
    ASSERT_EQ(offer.type, "offer");
    offerSdp = offer.sdp;
    auto pc =
        rtc::PeerConnection::make(settings_, rtc::defaultCodecs(), rtc::defaultInterceptors());
    ASSERT_TRUE(pc) << pc.error().message();
    pc_ = *pc;
    auto track = rtc::LocalTrack::make(vp8(), "phone-track", "phone-stream");
    ASSERT_TRUE(track);
    track_ = *track;
    auto sender = pc_->addTrack(track_, rtc::SenderRtcp::Keep);
    ASSERT_TRUE(sender);
    sender_ = *sender;
    auto answer = answerOffer(*pc_, offer.sdp);
    ASSERT_TRUE(answer) << answer.error().message();
    sfu::Msg a;
    a.type = "answer";
    a.sdp = *answer;
    send(a);
    rtcp_ = std::thread([this] { readFeedback(); });
    media_ = std::thread([this] { sendLoop(); });
  }

  // Stops sending and closes the peer connection and the signalling.
  void leave() {
    stop_ = true;
    if (media_.joinable()) media_.join();
    if (pc_) pc_->close();
    if (rtcp_.joinable()) rtcp_.join();
    if (ws) ws->drop();
  }

  // The state of the phone's peer connection (New before publish()).
  rtc::ConnectionState state() { return pc_ ? pc_->state() : rtc::ConnectionState::New; }

  std::atomic<int> plis{0};
  std::atomic<uint32_t> sent{0};
  std::atomic<uint32_t> lastKeyframe{0};  // index of the last key frame sent
  std::string offerSdp;

 private:
  void readFeedback() {
    uint8_t buf[1500];
    while (auto n = sender_->readRtcp(buf)) {
      rtc::RtcpReader reader(std::span<const uint8_t>(buf, *n));
      while (auto m = reader.next()) {
        if (std::holds_alternative<rtc::PictureLossIndication>(*m)) {
          ++plis;
          wantKeyframe_ = true;
        }
      }
    }
  }
  void sendLoop() {
    uint8_t buf[1500];
    uint8_t payload[200] = {};
    for (uint32_t i = 1; !stop_; ++i) {
      bool key = i == 1 || wantKeyframe_.exchange(false);
      payload[0] = 0x10;
      payload[1] = key ? 0x00 : 0x01;
      rtc::writeU32(payload + 2, i);
      rtc::RtpHeader h;
      h.payloadType = 96;
      h.sequence = uint16_t(1000 + i);
      h.timestamp = i * 3000;
      h.ssrc = 0x1234;
      h.marker = true;
      size_t n = rtc::buildRtp(buf, h, {}, payload);
      (void)track_->writeRtp(std::span<const uint8_t>(buf, n));
      if (key) lastKeyframe = i;
      sent = i;
      std::this_thread::sleep_for(2ms);
    }
  }

  rtc::Settings settings_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<rtc::LocalTrack> track_;
  std::shared_ptr<rtc::RtpSender> sender_;
  std::thread rtcp_, media_;
  std::atomic<bool> stop_{false}, wantKeyframe_{false};
};

// The packet index the phone wrote into a packet, 0 when it carries none.
inline uint32_t packetIndex(std::span<const uint8_t> packet) {
  auto v = rtc::ConstRtpView::parse(packet);
  if (!v || v->payload().size() < 6) return 0;
  return rtc::readU32(v->payload().data() + 2);
}

// A downstream client that subscribes to cameras and counts what arrives.
class TestViewer : public Signalling {
 public:
  explicit TestViewer(const std::string& address, rtc::Settings settings = loopbackSettings())
      : Signalling(address), settings_(std::move(settings)) {
    sfu::Msg m;
    m.type = "join";
    m.role = "downstream";
    m.name = "visor";
    send(m);
    welcome = waitType("welcome");
    slots = waitType("slots");
    peers = waitType("peers");
  }
  ~TestViewer() {
    for (auto& s : subs_) s->pc->close();
    if (ws) ws->drop();
  }

  struct Subscription {
    std::shared_ptr<rtc::PeerConnection> pc;
    std::atomic<int> packets{0};
    std::atomic<uint32_t> lastIndex{0};
    std::atomic<int> outOfOrder{0};
    std::atomic<bool> ended{false};
  };

  // Subscribes to `camera`, answers the offer; the subscription, or null
  // after a failure (the hub's "error" is then in `lastError`).
  std::shared_ptr<Subscription> subscribe(const std::string& camera) {
    sfu::Msg m;
    m.type = "subscribe";
    m.id = camera;
    send(m);
    auto offer = waitFor([&](const sfu::Msg& r) {
      return (r.type == "offer" && r.id == camera) || r.type == "error";
    });
    if (offer.type != "offer") {
      lastError = offer.error;
      return nullptr;
    }
    lastOffer = offer.sdp;
    auto sub = std::make_shared<Subscription>();
    auto pc =
        rtc::PeerConnection::make(settings_, rtc::defaultCodecs(), rtc::defaultInterceptors());
    EXPECT_TRUE(pc);
    if (!pc) return nullptr;
    sub->pc = *pc;
    Subscription* s = sub.get();
    sub->pc->onTrack([s](std::shared_ptr<rtc::RemoteTrack> t) {
      uint8_t buf[1500];
      while (auto n = t->read(buf)) {
        uint32_t idx = packetIndex(std::span<const uint8_t>(buf, *n));
        if (idx <= s->lastIndex) ++s->outOfOrder;
        s->lastIndex = idx;
        ++s->packets;
      }
      s->ended = true;
    });
    auto answer = answerOffer(*sub->pc, offer.sdp);
    EXPECT_TRUE(answer) << answer.error().message();
    sfu::Msg a;
    a.type = "answer";
    a.id = camera;
    a.sdp = answer ? *answer : "";
    send(a);
    subs_.push_back(sub);
    return sub;
  }

  sfu::Msg welcome, slots, peers;
  std::string lastError, lastOffer;

 private:
  rtc::Settings settings_;
  std::vector<std::shared_ptr<Subscription>> subs_;
};

// The panel: joins, sets the slot count and gives the slots' tokens.
inline std::vector<std::string> panelTokens(TestViewer& panel, int count) {
  sfu::Msg m;
  m.type = "set-slots";
  m.count = count;
  panel.send(m);
  auto slots = panel.waitFor(
      [&](const sfu::Msg& r) { return r.type == "slots" && int(r.slots.size()) == count; });
  std::vector<std::string> tokens;
  for (const auto& s : slots.slots) tokens.push_back(s.url.substr(s.url.find("#t=") + 3));
  return tokens;
}

}  // namespace nimbrel::test
