// Our offerer against an answering peer of our own, in one process over
// loopback: a phone-like answerer sends, the hub-like offerer receives and
// forwards to a viewer-like answerer through a local fan-out track.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "rtc/default_interceptors.h"
#include "rtc/peer_connection.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"
#include "support/udp_responders.h"

namespace nimbrel::rtc {
namespace {

using namespace std::chrono_literals;

Settings loopback() {
  Settings s;
  s.loopbackOnly = true;
  return s;
}

CodecCapability vp8() {
  for (const auto& c : defaultCodecs().codecs) {
    if (c.params.capability.mimeType == "video/VP8") return c.params.capability;
  }
  return {};
}

std::shared_ptr<PeerConnection> makePc(bool withPli = false) {
  auto reg = defaultInterceptors();
  if (withPli) reg.add(pliGenerator());
  auto pc = PeerConnection::make(loopback(), defaultCodecs(), reg);
  EXPECT_TRUE(pc) << pc.error().message();
  return *pc;
}

// Offer from `offerer` answered by `answerer`, both with every candidate.
void negotiate(PeerConnection& offerer, PeerConnection& answerer) {
  auto offer = offerer.createOffer();
  ASSERT_TRUE(offer) << offer.error().message();
  auto gathered = offerer.gatheringComplete();
  ASSERT_TRUE(offerer.setLocalDescription(*offer));
  ASSERT_TRUE(gathered->waitFor(10s));
  std::string full = offerer.localDescription();
  ASSERT_NE(full.find("a=candidate:"), std::string::npos) << full;
  ASSERT_NE(full.find("a=end-of-candidates"), std::string::npos);
  auto r = answerer.setRemoteOffer(full);
  ASSERT_TRUE(r) << r.error().message();
  auto answer = answerer.createAnswer();
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_TRUE(answerer.setLocalDescription(*answer));
  ASSERT_TRUE(answerer.gatheringComplete()->waitFor(10s));
  auto set = offerer.setRemoteAnswer(answerer.localDescription());
  ASSERT_TRUE(set) << set.error().message();
}

bool waitConnected(PeerConnection& pc) {
  for (int i = 0; i < 200; ++i) {
    if (pc.state() == ConnectionState::Connected) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A VP8-like packet whose payload carries its index.
size_t makePacket(std::span<uint8_t> out, uint16_t seq, uint32_t index) {
  uint8_t mid[] = {'0'};
  uint8_t tcc[2] = {0, 0};
  RtpExtension exts[] = {{1, mid}, {3, tcc}};
  uint8_t payload[200] = {0x10};
  writeU32(payload + 1, index);
  RtpHeader h;
  h.payloadType = 96;
  h.sequence = seq;
  h.timestamp = index * 3000;
  h.ssrc = 0x1234;
  h.marker = true;
  return buildRtp(out, h, exts, payload);
}

struct Collector {
  std::promise<std::shared_ptr<RemoteTrack>> track;
  std::atomic<int> packets{0};
  std::atomic<uint32_t> lastIndex{0};
  std::atomic<bool> payloadOk{true};
  std::promise<Error> ended;
  // The hub's packet pump: every packet read is also written here.
  std::atomic<LocalTrack*> forwardTo{nullptr};
  void attach(PeerConnection& pc) {
    pc.onTrack([this](std::shared_ptr<RemoteTrack> t) {
      track.set_value(t);
      uint8_t buf[1500];
      while (true) {
        auto n = t->read(buf);
        if (!n) {
          ended.set_value(n.error());
          return;
        }
        auto v = ConstRtpView::parse(std::span<const uint8_t>(buf, *n));
        if (!v || v->payload().size() != 200)
          payloadOk = false;
        else
          lastIndex = readU32(v->payload().data() + 1);
        ++packets;
        if (LocalTrack* f = forwardTo.load()) (void)f->writeRtp(std::span<const uint8_t>(buf, *n));
      }
    });
  }
};

// Joins the test's threads and closes its connections on every exit.
struct Cleanup {
  std::vector<std::function<void()>> steps;
  ~Cleanup() {
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();
  }
};

TEST(Loopback, AnswererSendsAndOffererReceivesThenForwardsToAViewer) {
  // Declared before `cleanup`, which closes the connections and joins the
  // threads, so they outlive every callback.
  std::thread phoneRtcp, pump;
  Collector atHub, atViewer;
  Cleanup cleanup;
  auto hub = makePc(true);
  cleanup.steps.push_back([hub] { hub->close(); });
  ASSERT_TRUE(hub->addRecvOnlyVideo());
  atHub.attach(*hub);

  auto phone = makePc();
  cleanup.steps.push_back([phone] { phone->close(); });
  auto camera = LocalTrack::make(vp8(), "cam-track", "cam-stream");
  ASSERT_TRUE(camera);
  auto phoneSender = phone->addTrack(*camera, SenderRtcp::Keep);
  ASSERT_TRUE(phoneSender);
  negotiate(*hub, *phone);
  ASSERT_TRUE(waitConnected(*hub));
  ASSERT_TRUE(waitConnected(*phone));

  // The hub's PLI generator asks the phone for a key frame once bound.
  std::atomic<bool> sawPli{false};
  cleanup.steps.push_back([&phoneRtcp, phone] {
    phone->close();
    if (phoneRtcp.joinable()) phoneRtcp.join();
  });
  phoneRtcp = std::thread([&] {
    uint8_t buf[1500];
    while (auto n = (*phoneSender)->readRtcp(buf)) {
      RtcpReader reader(std::span<const uint8_t>(buf, *n));
      while (auto m = reader.next()) {
        if (std::holds_alternative<PictureLossIndication>(*m)) sawPli = true;
      }
    }
  });

  std::atomic<bool> stop{false};
  std::atomic<uint32_t> sent{0};
  cleanup.steps.push_back([&] {
    stop = true;
    if (pump.joinable()) pump.join();
  });
  pump = std::thread([&] {
    uint8_t buf[1500];
    for (uint32_t i = 1; !stop; ++i) {
      size_t n = makePacket(buf, uint16_t(1000 + i), i);
      ASSERT_TRUE((*camera)->writeRtp(std::span<const uint8_t>(buf, n)));
      sent = i;
      std::this_thread::sleep_for(2ms);
    }
  });

  auto fut = atHub.track.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto remote = fut.get();
  EXPECT_EQ(remote->codec().capability.mimeType, "video/VP8");
  EXPECT_EQ(remote->codec().payloadType, 96);
  EXPECT_EQ(remote->id(), "cam-track");
  EXPECT_EQ(remote->streamId(), "cam-stream");

  // Forward what the hub receives to a viewer through a fan-out track.
  auto hubTrack = LocalTrack::make(remote->codec().capability, remote->id(), remote->streamId());
  ASSERT_TRUE(hubTrack);
  auto down = makePc();
  cleanup.steps.push_back([down] { down->close(); });
  auto downSender = down->addTrack(*hubTrack);
  ASSERT_TRUE(downSender);
  auto viewer = makePc();
  cleanup.steps.push_back([viewer] { viewer->close(); });
  atViewer.attach(*viewer);
  negotiate(*down, *viewer);
  ASSERT_TRUE(waitConnected(*down));
  atHub.forwardTo = hubTrack->get();
  for (int i = 0; i < 200 && atViewer.packets < 50; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(atViewer.packets.load(), 50);
  EXPECT_TRUE(atViewer.payloadOk.load());
  EXPECT_GE(atHub.packets.load(), 50);
  EXPECT_TRUE(atHub.payloadOk.load());
  for (int i = 0; i < 100 && !sawPli; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(sawPli.load());
  // The viewer's feedback ended in the forwarding connection's interceptors:
  // nothing is kept for a reader, and a read says so rather than blocking.
  uint8_t rtcp[1500];
  auto kept = (*downSender)->readRtcp(rtcp);
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().is("dropped"));

  stop = true;
  pump.join();
  hub->close();
  EXPECT_EQ(hub->state(), ConnectionState::Closed);
  auto endedHub = atHub.ended.get_future();
  ASSERT_EQ(endedHub.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(endedHub.get().is("eof"));
  hub->close();  // idempotent
}

}  // namespace
}  // namespace nimbrel::rtc

namespace nimbrel::rtc {
namespace {

TEST(PeerConnectionApi, CallsOutOfOrderAreRefused) {
  auto pc = makePc();
  EXPECT_TRUE(pc->createOffer().error().is("state"));  // no video section yet
  EXPECT_TRUE(pc->setLocalDescription("v=0\r\n").error().is("state"));
  ASSERT_TRUE(pc->addRecvOnlyVideo());
  EXPECT_TRUE(pc->addRecvOnlyVideo().error().is("state"));
  EXPECT_TRUE(pc->setRemoteAnswer("v=0\r\n").error().is("invalid"));
  EXPECT_TRUE(pc->writeRtcp(std::vector<uint8_t>(12)).error().is("not-ready"));
  auto offer = pc->createOffer();
  ASSERT_TRUE(offer);
  EXPECT_TRUE(pc->createAnswer().error().is("state"));
  // A description this connection did not make is refused.
  std::string other = *offer;
  other.replace(other.find("a=ice-ufrag:") + 12, 4, "zzzz");
  EXPECT_TRUE(pc->setLocalDescription(other).error().is("invalid"));
  // Closing ends a wait for gathering that never started.
  auto gathered = pc->gatheringComplete();
  pc->close();
  EXPECT_TRUE(gathered->raised());
  EXPECT_TRUE(pc->createOffer().error().is("closed"));
}

TEST(PeerConnectionApi, HandlerThatClosesItsOwnConnectionAndConcurrentCloses) {
  auto hub = makePc();
  ASSERT_TRUE(hub->addRecvOnlyVideo());
  std::promise<Error> readEnd;
  hub->onTrack([&](std::shared_ptr<RemoteTrack> t) {
    uint8_t buf[1500];
    ASSERT_TRUE(t->read(buf));
    hub->close();  // from the track's own thread: must not wait for itself
    auto r = t->read(buf);
    readEnd.set_value(r ? Error("leyó después de cerrar") : r.error());
  });
  auto phone = makePc();
  auto camera = LocalTrack::make(vp8(), "c", "s");
  ASSERT_TRUE(camera);
  ASSERT_TRUE(phone->addTrack(*camera));
  negotiate(*hub, *phone);
  ASSERT_TRUE(waitConnected(*phone));
  uint8_t buf[1500];
  auto ended = readEnd.get_future();
  for (int i = 0; i < 500 && ended.wait_for(10ms) != std::future_status::ready; ++i) {
    size_t n = makePacket(buf, uint16_t(i), uint32_t(i));
    ASSERT_TRUE((*camera)->writeRtp(std::span<const uint8_t>(buf, n)));
  }
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(ended.get().is("eof"));
  std::thread a([&] { phone->close(); });
  std::thread b([&] { phone->close(); });
  a.join();
  b.join();
  EXPECT_EQ(phone->state(), ConnectionState::Closed);
  EXPECT_EQ(hub->state(), ConnectionState::Closed);
  // Writing to a track whose connections are gone is harmless.
  size_t n = makePacket(buf, 1, 1);
  EXPECT_TRUE((*camera)->writeRtp(std::span<const uint8_t>(buf, n)));
}

enum class Stage { Gathering, Gathered, Checking, Connected, Failed };

// The offerer of a hub, closed at every stage of its life by one thread or
// by two at once, and again afterwards. Its STUN server never answers (a
// new one each round, so none is passed over yet), so gathering lasts.
TEST(PeerConnectionApi, ClosingInAnyStateIsSafeFromAnyThread) {
  for (Stage stage :
       {Stage::Gathering, Stage::Gathered, Stage::Checking, Stage::Connected, Stage::Failed}) {
    for (int closers : {1, 2}) {
      SCOPED_TRACE("etapa " + std::to_string(int(stage)) + ", " + std::to_string(closers));
      test::UdpResponder silent(test::UdpResponder::Mode::Silent);
      Settings settings = loopback();
      settings.stunUrls = {silent.stunUrl()};
      auto made = PeerConnection::make(settings, defaultCodecs(), defaultInterceptors());
      ASSERT_TRUE(made);
      auto hub = *made;
      ASSERT_TRUE(hub->addRecvOnlyVideo());
      auto offer = hub->createOffer();
      ASSERT_TRUE(offer);
      auto gathered = hub->gatheringComplete();
      ASSERT_TRUE(hub->setLocalDescription(*offer));
      std::shared_ptr<PeerConnection> phone;
      if (stage != Stage::Gathering) {
        ASSERT_TRUE(gathered->waitFor(5s));
        EXPECT_GT(silent.received(), 0);
      }
      if (stage >= Stage::Checking) {
        phone = makePc();
        auto camera = LocalTrack::make(vp8(), "c", "s");
        ASSERT_TRUE(phone->addTrack(*camera));
        ASSERT_TRUE(phone->setRemoteOffer(hub->localDescription()));
        auto answer = phone->createAnswer();
        ASSERT_TRUE(answer);
        ASSERT_TRUE(phone->setLocalDescription(*answer));
        ASSERT_TRUE(phone->gatheringComplete()->waitFor(5s));
        std::string sdp = phone->localDescription();
        if (stage == Stage::Checking) phone->close();  // nobody answers the checks
        if (stage == Stage::Failed) {
          // A certificate that is not the one the answer names.
          size_t at = sdp.find("a=fingerprint:sha-256 ") + 22;
          sdp[at] = sdp[at] == 'A' ? 'B' : 'A';
        }
        ASSERT_TRUE(hub->setRemoteAnswer(sdp));
        if (stage == Stage::Connected) {
          ASSERT_TRUE(waitConnected(*hub));
        }
        if (stage == Stage::Failed) {
          for (int i = 0; i < 200 && hub->state() != ConnectionState::Failed; ++i) {
            std::this_thread::sleep_for(50ms);
          }
          ASSERT_EQ(hub->state(), ConnectionState::Failed);
        }
      }
      std::vector<std::thread> threads;
      for (int i = 0; i < closers; ++i) threads.emplace_back([&] { hub->close(); });
      for (auto& t : threads) t.join();
      hub->close();
      EXPECT_EQ(hub->state(), ConnectionState::Closed);
      // Whoever waits for the offer is let go.
      EXPECT_TRUE(gathered->raised());
      if (phone) phone->close();
    }
  }
}

}  // namespace
}  // namespace nimbrel::rtc
