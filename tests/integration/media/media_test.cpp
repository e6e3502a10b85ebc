// Camera media through the hub over real WebSockets and our own WebRTC
// stack on loopback: the camera join and its offer, the refusals, taps,
// key frame requests, subscriptions and what happens when a phone leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "integration/media/peers.h"

namespace nimbrel::test {
namespace {

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class MediaTest : public ::testing::Test {
 protected:
  MediaServer srv;
};

TEST_F(MediaTest, CameraIsOfferedOneReceiveOnlySectionAndGoesLive) {
  TestViewer panel(srv.address);
  auto tokens = panelTokens(panel, 2);
  TestPhone phone(srv.address);
  auto welcome = phone.join("cam1", tokens[0]);
  EXPECT_EQ(welcome.type, "welcome");
  EXPECT_EQ(welcome.name, "Cámara 1");
  const std::string cam = welcome.id;
  auto offer = phone.waitType("offer");
  ASSERT_EQ(offer.type, "offer");
  EXPECT_TRUE(offer.id.empty());
  EXPECT_EQ(countOf(offer.sdp, "m="), 1) << offer.sdp;
  EXPECT_EQ(countOf(offer.sdp, "m=video "), 1);
  EXPECT_EQ(countOf(offer.sdp, "a=recvonly"), 1);
  EXPECT_GE(countOf(offer.sdp, "a=candidate:"), 1);
  EXPECT_EQ(countOf(offer.sdp, "a=end-of-candidates"), 1);
  EXPECT_TRUE(eventually(
      [&] { return srv.countLog("[Cámara 1 (" + cam + ")] conectado como cámara") > 0; }));
  phone.backlog.push_front(offer);

  // Joined, not yet sending: not live, not tappable, not among the peers,
  // and a subscription has nothing to carry.
  EXPECT_TRUE(srv.hub.liveSlots().empty());
  auto tap = srv.hub.tap("cam1", [](std::span<const uint8_t>) {});
  ASSERT_FALSE(tap);
  EXPECT_EQ(tap.error().message(), "esa cámara no está transmitiendo");
  EXPECT_EQ(panel.subscribe(cam), nullptr);
  EXPECT_EQ(panel.lastError, "la cámara todavía no tiene video");
  TestViewer early(srv.address);
  EXPECT_TRUE(early.peers.peers.empty());
  srv.hub.requestKeyframe("cam1");  // nothing to ask yet: no effect, no failure

  // A camera cannot subscribe; a second phone cannot take the slot.
  sfu::Msg sub;
  sub.type = "subscribe";
  sub.id = cam;
  phone.send(sub);
  EXPECT_EQ(phone.waitType("error").error, "ya estás conectado como cámara");
  TestPhone intruder(srv.address);
  auto refused = intruder.join("cam1", tokens[0]);
  EXPECT_EQ(refused.type, "error");
  EXPECT_EQ(refused.error, "esa cámara ya está conectada desde otro celular");

  phone.publish();
  // Every joined connection but the camera hears it (the refused phone
  // never joined, so it is not among them).
  for (auto* other : {&panel, &early}) {
    auto ready = other->waitType("upstream-ready");
    ASSERT_TRUE(ready.peer.has_value());
    EXPECT_EQ(*ready.peer, (sfu::PeerInfo{cam, "Cámara 1", "upstream", "cam1"}));
  }
  EXPECT_TRUE(srv.countLog("[Cámara 1 (" + cam + ")] video recibido, listo para repartir") > 0);
  EXPECT_EQ(srv.hub.liveSlots(), std::vector<std::string>{"cam1"});
  TestViewer late(srv.address);
  ASSERT_EQ(late.peers.peers.size(), 1u);
  EXPECT_EQ(late.peers.peers[0].id, cam);

  // The phone leaves: the others hear it, the slot is free, nothing is live.
  phone.leave();
  EXPECT_EQ(panel.waitType("peer-left").id, cam);
  auto freed = panel.waitFor([](const sfu::Msg& m) {
    return m.type == "slots" && m.slots.size() == 2 && !m.slots[0].connected;
  });
  EXPECT_EQ(freed.type, "slots");
  EXPECT_TRUE(eventually([&] { return srv.hub.liveSlots().empty(); }));
  EXPECT_EQ(srv.countLog("*se terminó de leer el video*"), 0)
      << "a pump ended by the connection closing is not logged";
}

TEST_F(MediaTest, TapsSeeEveryPacketInOrderUntilRemovedOrTheCameraLeaves) {
  TestViewer panel(srv.address);
  auto tokens = panelTokens(panel, 1);
  auto phone = std::make_unique<TestPhone>(srv.address);
  auto cam = phone->join("cam1", tokens[0]).id;
  phone->publish();
  ASSERT_EQ(panel.waitType("upstream-ready").type, "upstream-ready");

  // Both listeners run on the pump's task, one after the other: the log
  // needs no lock of its own beyond the test's reads.
  std::mutex mu;
  std::vector<std::pair<char, std::vector<uint8_t>>> seen;
  auto listener = [&](char who) {
    return [&, who](std::span<const uint8_t> p) {
      std::lock_guard lock(mu);
      seen.emplace_back(who, std::vector<uint8_t>(p.begin(), p.end()));
    };
  };
  auto a = srv.hub.tap("cam1", listener('a'));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->codec.mimeType, "video/VP8");
  EXPECT_EQ(a->codec.clockRate, 90000u);
  EXPECT_NE(std::find(a->codec.rtcpFeedback.begin(), a->codec.rtcpFeedback.end(), "nack pli"),
            a->codec.rtcpFeedback.end());
  auto b = srv.hub.tap("cam1", listener('b'));
  ASSERT_TRUE(b);
  auto count = [&](char who) {
    std::lock_guard lock(mu);
    return std::count_if(seen.begin(), seen.end(), [&](const auto& e) { return e.first == who; });
  };
  ASSERT_TRUE(eventually([&] { return count('b') >= 100; }));

  {
    std::lock_guard lock(mu);
    // From b's first packet on, every packet reaches a then b, same bytes.
    size_t first = 0;
    while (seen[first].first != 'b') ++first;
    ASSERT_GE(first, 1u);
    --first;
    size_t pairs = 0;
    for (size_t i = first; i + 1 < seen.size(); i += 2, ++pairs) {
      ASSERT_EQ(seen[i].first, 'a') << i;
      ASSERT_EQ(seen[i + 1].first, 'b') << i;
      ASSERT_EQ(seen[i].second, seen[i + 1].second) << i;
      if (i > first) {
        EXPECT_EQ(packetIndex(seen[i].second), packetIndex(seen[i - 2].second) + 1)
            << "a packet of the phone went missing at " << i;
      }
    }
    EXPECT_GE(pairs, 99u);
  }

  // Removed: b hears nothing more, a goes on; removing again does nothing.
  b->remove();
  auto bAfter = count('b');
  auto aAfter = count('a');
  ASSERT_TRUE(eventually([&] { return count('a') >= aAfter + 50; }));
  EXPECT_LE(count('b'), bAfter + 1) << "at most one call already under way";
  b->remove();
  EXPECT_FALSE(a->done->raised());
  EXPECT_FALSE(b->done->raised());

  // The phone leaves: the attached tap's done signal is raised; the removed
  // one is no longer the camera's and keeps its own.
  phone->leave();
  EXPECT_TRUE(a->done->waitFor(5s));
  EXPECT_FALSE(b->done->raised());
  EXPECT_TRUE(eventually([&] { return srv.hub.liveSlots().empty(); }));
  auto gone = srv.hub.tap("cam1", listener('c'));
  EXPECT_FALSE(gone);
  (void)cam;
}

TEST_F(MediaTest, RequestKeyframeMakesThePhoneSendOne) {
  TestViewer panel(srv.address);
  auto tokens = panelTokens(panel, 1);
  TestPhone phone(srv.address);
  phone.join("cam1", tokens[0]);
  phone.publish();
  ASSERT_EQ(panel.waitType("upstream-ready").type, "upstream-ready");

  std::mutex mu;
  std::vector<uint32_t> keyframes;  // indexes of the key frames tapped
  auto tap = srv.hub.tap("cam1", [&](std::span<const uint8_t> p) {
    auto v = rtc::ConstRtpView::parse(p);
    if (v && isKeyframePayload(v->payload())) {
      std::lock_guard lock(mu);
      keyframes.push_back(packetIndex(p));
    }
  });
  ASSERT_TRUE(tap);
  // The periodic requests come when the stream is bound and every 3 s: wait
  // until the key frame that answers the first has come through, then ask
  // well before the next one is due.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return phone.plis >= 1 && phone.lastKeyframe > 1 && !keyframes.empty() &&
           keyframes.back() >= phone.lastKeyframe;
  }));
  int plisBefore = phone.plis;
  uint32_t sentBefore = phone.sent;
  srv.hub.requestKeyframe("cam1");
  ASSERT_TRUE(eventually([&] { return phone.plis > plisBefore; }, 1500ms))
      << "the request must arrive before the periodic one";
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !keyframes.empty() && keyframes.back() > sentBefore;
  }));
  tap->remove();
  srv.hub.requestKeyframe("cam9");  // no such camera: nothing happens

  // Listeners run where the packets arrive: one may ask for a key frame
  // itself (and in the same call see the camera as live) without stalling
  // the camera's packets.
  std::atomic<int> calls{0};
  auto asking = srv.hub.tap("cam1", [&](std::span<const uint8_t>) {
    if (calls++ == 0) {
      srv.hub.requestKeyframe("cam1");
      EXPECT_EQ(srv.hub.liveSlots(), std::vector<std::string>{"cam1"});
    }
  });
  ASSERT_TRUE(asking);
  if (!eventually([&] { return calls >= 50; })) {
    // The packet path is stuck: nothing would end this test cleanly.
    ADD_FAILURE() << "packets stopped after a listener asked for a key frame";
    std::fflush(stdout);
    std::_Exit(1);
  }
  asking->remove();
}

TEST_F(MediaTest, SubscribersReceiveAndAreReplacedOrClosedWithTheCamera) {
  TestViewer panel(srv.address);
  auto tokens = panelTokens(panel, 1);
  TestPhone phone(srv.address);
  auto cam = phone.join("cam1", tokens[0]).id;
  phone.publish();
  ASSERT_EQ(panel.waitType("upstream-ready").type, "upstream-ready");

  TestViewer second(srv.address);
  auto one = panel.subscribe(cam);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(countOf(panel.lastOffer, "m=video "), 1);
  EXPECT_GE(countOf(panel.lastOffer, "a=candidate:"), 1);
  auto two = second.subscribe(cam);
  ASSERT_NE(two, nullptr);
  ASSERT_TRUE(eventually([&] { return one->packets > 100 && two->packets > 100; }));

  // A third subscriber later does not disturb the first two.
  int oneBefore = one->packets, twoBefore = two->packets;
  TestViewer third(srv.address);
  auto three = third.subscribe(cam);
  ASSERT_NE(three, nullptr);
  ASSERT_TRUE(eventually([&] { return three->packets > 100; }));
  EXPECT_GT(one->packets, oneBefore + 100);
  EXPECT_GT(two->packets, twoBefore + 100);
  EXPECT_EQ(one->outOfOrder, 0);
  EXPECT_EQ(two->outOfOrder, 0);

  // Subscribing again replaces the first subscription: its connection is
  // closed and only the new one carries the video.
  auto again = panel.subscribe(cam);
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(eventually([&] { return again->packets > 50; }));
  // While the new one receives another 100 packets, the old one gets at
  // most the few already on their way.
  int stale = one->packets, fresh = again->packets;
  ASSERT_TRUE(eventually([&] { return again->packets > fresh + 100; }));
  EXPECT_LE(one->packets, stale + 5);

  // An answer for a camera the client has no subscription to.
  sfu::Msg bad;
  bad.type = "answer";
  bad.sdp = "v=0";
  panel.send(bad);
  EXPECT_EQ(panel.waitType("error").error, "esa cámara no existe o todavía no tiene video");

  // The camera leaves: its subscriptions end with it and cannot be renewed.
  phone.leave();
  EXPECT_EQ(second.waitType("peer-left").id, cam);
  EXPECT_TRUE(eventually([&] { return two->ended.load() && three->ended.load(); }, 40s))
      << "the hub closes the subscriptions of a camera that left";
  EXPECT_EQ(second.subscribe(cam), nullptr);
  EXPECT_EQ(second.lastError, "esa cámara no existe o todavía no tiene video");
}

TEST_F(MediaTest, RepeatedCameraJoinReplacesAndClosesTheOldConnection) {
  TestViewer panel(srv.address);
  auto tokens = panelTokens(panel, 2);
  TestPhone phone(srv.address);
  auto cam = phone.join("cam1", tokens[0]).id;
  phone.publish();
  ASSERT_EQ(panel.waitType("upstream-ready").type, "upstream-ready");
  bool oldDone = false;
  auto tap = srv.hub.tap("cam1", [](std::span<const uint8_t>) {});
  ASSERT_TRUE(tap);

  // The same connection joins its slot again: a fresh offer, the old
  // publishing connection closed with its taps; another slot is refused.
  auto again = phone.join("cam1", tokens[0]);
  EXPECT_EQ(again.type, "welcome");
  EXPECT_EQ(again.id, cam);
  auto offer = phone.waitType("offer");
  EXPECT_EQ(offer.type, "offer");
  EXPECT_NE(offer.sdp, phone.offerSdp);
  oldDone = tap->done->waitFor(5s);
  EXPECT_TRUE(oldDone);
  EXPECT_TRUE(eventually([&] { return srv.hub.liveSlots().empty(); }));
  auto other = phone.join("cam2", tokens[1]);
  EXPECT_EQ(other.type, "error");
  EXPECT_EQ(other.error, "ya estás conectado");
  auto slots = panel.drain();
  for (const auto& m : slots) {
    if (m.type == "slots") {
      EXPECT_FALSE(m.slots[1].connected);
    }
  }
}

}  // namespace
}  // namespace nimbrel::test
