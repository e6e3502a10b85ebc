/*
 * Tests a room's camera slots through the shared fixture. It covers how changing the slot count
 * creates, keeps or replaces each slot's link token; how join links and QR data follow the public
 * base address; how a phone claims a slot with its token; and how lowering the count drops
 * holders. Tests either call the room directly or send panel JSON and read what each connection
 * receives, advancing the fixture's clock with runFor to observe the delayed close.
 */
#include <gtest/gtest.h>

#include <set>

#include "unit/sfu/hub_fixture.h"

namespace nimbrel::test {
namespace {

class SlotsTest : public HubFixture {};

std::vector<std::string> tokens(sfu::Room& room) {
  std::vector<std::string> out;
  // A token is whatever follows "#t=" in the slot URL, so "…/join?slot=cam1#t=ab12" yields "ab12".
  for (const auto& s : room.slotsMessage().slots)
    out.push_back(s.url.substr(s.url.find("#t=") + 3));
  return out;
}

TEST_F(SlotsTest, CountChangesKeepOrAddTokens) {
  ASSERT_TRUE(room.setSlotCount(3));
  auto m = room.slotsMessage();
  ASSERT_EQ(m.slots.size(), 3u);
  std::set<std::string> distinct;
  for (size_t i = 0; i < 3; ++i) {
    std::string n = std::to_string(i + 1);
    EXPECT_EQ(m.slots[i].id, "cam" + n);
    EXPECT_EQ(m.slots[i].label, "Cámara " + n);
    EXPECT_FALSE(m.slots[i].connected);
  }
  // Each token must be exactly 32 lowercase hex characters, and no two slots may share one.
  auto first = tokens(room);
  for (const auto& t : first) {
    EXPECT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    distinct.insert(t);
  }
  EXPECT_EQ(distinct.size(), 3u);

  // Shrinking to one slot and growing back keeps cam1's token but gives cam2 and cam3 new ones, so
  // a link to a removed slot cannot be reused when the slot comes back.
  ASSERT_TRUE(room.setSlotCount(1));
  ASSERT_TRUE(room.setSlotCount(3));
  auto again = tokens(room);
  EXPECT_EQ(again[0], first[0]);
  EXPECT_NE(again[1], first[1]);
  EXPECT_NE(again[2], first[2]);

  // Ids and labels keep the plain decimal pattern past nine, giving "cam12" with no zero padding.
  ASSERT_TRUE(room.setSlotCount(12));
  EXPECT_EQ(room.slotsMessage().slots.back().id, "cam12");
  EXPECT_EQ(room.slotsMessage().slots.back().label, "Cámara 12");
}

TEST_F(SlotsTest, LinksAndCodesFollowThePublicAddress) {
  ASSERT_TRUE(room.setSlotCount(2));
  // With no base address, every URL and QR field comes out empty.
  base.clear();
  for (const auto& s : room.slotsMessage().slots) {
    EXPECT_EQ(s.url, "");
    EXPECT_EQ(s.qr, "");
  }
  base = "https://abc.trycloudflare.com";
  auto m = room.slotsMessage();
  for (const auto& s : m.slots) {
    // rfind with position 0 is a starts-with check, so only the prefix up to "#t=" is compared
    // here.
    EXPECT_EQ(s.url.rfind("https://abc.trycloudflare.com/join?slot=" + s.id + "#t=", 0), 0u)
        << s.url;
    // The QR field must equal the data URL built from this exact link, so the code changes
    // whenever the base address does.
    auto want = sfu::qrDataURL(s.url);
    ASSERT_TRUE(want);
    EXPECT_EQ(s.qr, *want);
  }
}

TEST_F(SlotsTest, ClaimChecksSlotAndToken) {
  ASSERT_TRUE(room.setSlotCount(2));
  std::string good = token(2);
  std::string oneDigitOff = good;
  // Swaps one hex digit for another, keeping the length at 32 and every character hex, so only the
  // value comparison can reject it.
  oneDigitOff[17] = oneDigitOff[17] == '0' ? '1' : '0';
  const std::string bad = "este enlace ya no es válido; escanea el QR que muestra el panel";
  struct Case {
    std::string slot, token;
    std::string error;
  } cases[] = {
      {"cam2", oneDigitOff, bad}, {"cam2", good.substr(0, 31), bad},
      {"cam2", good + "0", bad},  {"cam2", "", bad},
      {"cam3", good, bad},        {"", good, bad},
      {"CAM2", good, bad},        {"cam1", good, bad},
  };
  auto phone = connect(false, false);
  // Every bad case gets the same message: a wrong digit, 31 or 33 characters, an empty token, a
  // slot beyond the count, an empty or upper-case id, or another slot's id. The reply therefore
  // never tells which part was wrong.
  for (const auto& c : cases) {
    auto r = room.claimSlot(c.slot, c.token, phone->client);
    ASSERT_FALSE(r) << c.slot << " " << c.token;
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto r = room.claimSlot("cam2", good, phone->client);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "cam2");
  EXPECT_EQ(r->label, "Cámara 2");
  // A repeat claim by the same client succeeds, while a different client gets a separate "already
  // connected" message.
  EXPECT_TRUE(room.claimSlot("cam2", good, phone->client)) << "the holder may claim again";
  auto second = connect(false, false);
  auto taken = room.claimSlot("cam2", good, second->client);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "esa cámara ya está conectada desde otro celular");
}

TEST_F(SlotsTest, RemovedSlotsGiveTheirHoldersHighestFirst) {
  ASSERT_TRUE(room.setSlotCount(4));
  auto a = connect(false, false);
  auto b = connect(false, false);
  ASSERT_TRUE(room.claimSlot("cam2", token(2), a->client));
  ASSERT_TRUE(room.claimSlot("cam4", token(4), b->client));
  // The clients of removed slots come back ordered from the highest slot down, so cam4's holder b
  // comes before cam2's holder a.
  auto removed = room.setSlotCount(1);
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->size(), 2u);
  EXPECT_EQ((*removed)[0], b->client);
  EXPECT_EQ((*removed)[1], a->client);
}

TEST_F(SlotsTest, LoweringTheCountRemovesThePhoneHalfASecondLater) {
  // A close delay of 100ms lets the checks at 40ms (still open) and about 190ms (closed) bracket
  // it.
  options.closeDelay = std::chrono::milliseconds(100);
  LogCapture log;
  auto p = panel();
  say(*p, R"({"type":"set-slots","count":2})");
  auto cam = connect(false);
  say(*cam, R"({"type":"join","role":"upstream","slot":"cam2","token":")" + token(2) + "\"}");
  p->next();

  EXPECT_EQ(say(*p, R"({"type":"set-slots","count":1})").size(), 1u);
  // The phone is told why first and keeps its socket open until the close delay passes.
  EXPECT_EQ(cam->next(), std::vector<std::string>{errorJson("el panel quitó esta cámara")});
  EXPECT_FALSE(cam->ws->closed());
  runFor(std::chrono::milliseconds(40));
  EXPECT_FALSE(cam->ws->closed());
  runFor(std::chrono::milliseconds(150));
  EXPECT_TRUE(cam->ws->closed());
  // Only after the socket closes does the panel get peer-left with the phone's client id, and the
  // log gets the disconnect line.
  EXPECT_EQ(p->next(), std::vector<std::string>{R"({"type":"peer-left","id":"c200000"})"});
  EXPECT_TRUE(log.has("[Cámara 2 (c200000)] desconectado"));
}

// Setting the count it already has still sends the slot list to every other panel.
TEST_F(SlotsTest, SameCountStillBroadcasts) {
  auto p = panel();
  auto q = panel();
  EXPECT_EQ(say(*p, R"({"type":"set-slots","count":1})").size(), 1u);
  EXPECT_EQ(q->next().size(), 1u);
  EXPECT_EQ(say(*p, R"({"type":"set-slots","count":1})").size(), 1u);
  EXPECT_EQ(q->next().size(), 1u);
}

}  // namespace
}  // namespace nimbrel::test
