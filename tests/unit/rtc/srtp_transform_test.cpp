// The OpenSSL SRTP transform against libsrtp2 (the reference): with the same
// keys both protect to the same bytes, each unprotects the other's output,
// and both give the same answer for replays, old packets and tampering.
#include "rtc/srtp_transform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reference/libsrtp_session.h"
#include "rtc/rtp.h"
#include "rtc/srtp.h"

namespace nimbrel::rtc {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr SrtpProfile kProfiles[] = {SrtpProfile::Aes128CmSha1_80, SrtpProfile::AeadAes128Gcm};

const char* name(SrtpProfile p) {
  return p == SrtpProfile::AeadAes128Gcm ? "GCM" : "CM-HMAC";
}

Bytes keyOf(SrtpProfile p, uint8_t seed) {
  Bytes k(srtpKeyLength(p) + srtpSaltLength(p));
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(seed * 31 + i * 7);
  return k;
}

// Both implementations on both ends: the sender keyed with A (local) and B,
// the receiver with B and A.
struct Ends {
  explicit Ends(SrtpProfile p)
      : libTx(reference::LibsrtpSession::make(p, keyOf(p, 1), keyOf(p, 2)).value()),
        ourTx(SrtpTransform::make(p, keyOf(p, 1), keyOf(p, 2)).value()),
        libRx(reference::LibsrtpSession::make(p, keyOf(p, 2), keyOf(p, 1)).value()),
        ourRx(SrtpTransform::make(p, keyOf(p, 2), keyOf(p, 1)).value()) {}
  std::unique_ptr<reference::LibsrtpSession> libTx;
  std::unique_ptr<SrtpTransform> ourTx;
  std::unique_ptr<reference::LibsrtpSession> libRx;
  std::unique_ptr<SrtpTransform> ourRx;
};

template <class S>
SrtpStatus apply(S& s, bool rtcp, bool protect, Bytes& b) {
  size_t len = b.size();
  b.resize(len + kSrtpMaxTrailer);
  SrtpStatus st = rtcp ? (protect ? s.protectRtcp(b.data(), len) : s.unprotectRtcp(b.data(), len))
                       : (protect ? s.protectRtp(b.data(), len) : s.unprotectRtp(b.data(), len));
  b.resize(st == SrtpStatus::Ok ? len : b.size() - kSrtpMaxTrailer);
  return st;
}

struct Layout {
  uint8_t csrcs = 0;
  size_t extensionSize = 0;  // 0: none; up to 16 one-byte form, more two-byte form
  uint8_t padding = 0;
  size_t payload = 100;
};

struct Sent {
  uint32_t ssrc;
  uint16_t seq;
};

Bytes rtpPacket(const Layout& l, Sent s) {
  std::vector<uint32_t> csrcs;
  for (uint8_t i = 0; i < l.csrcs; ++i) csrcs.push_back(0xCC000000u + i);
  Bytes ext(l.extensionSize, 0xE5), payload(l.payload);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(s.seq + i);
  std::vector<RtpExtension> exts;
  if (!ext.empty()) exts.push_back({2, ext});
  RtpHeader h;
  h.payloadType = 96;
  h.sequence = s.seq;
  h.timestamp = 90000u * s.seq;
  h.ssrc = s.ssrc;
  h.csrcs = csrcs;
  Bytes out(kMaxRtpPacketSize);
  out.resize(buildRtp(out, h, exts, payload, l.padding));
  EXPECT_FALSE(out.empty());
  return out;
}

// A receiver report with one block and `n` more bytes of made-up data.
Bytes rtcpPacket(uint32_t ssrc, size_t n) {
  Bytes b(8 + 24 + n);
  b[0] = 0x81;
  b[1] = 201;
  writeU16(&b[2], uint16_t(b.size() / 4 - 1));
  writeU32(&b[4], ssrc);
  for (size_t i = 8; i < b.size(); ++i) b[i] = uint8_t(i * 3 + ssrc);
  return b;
}

struct Case {
  std::string name;
  bool rtcp = false;
  Layout layout;
  std::vector<Sent> sent;            // protected in this order (RTCP: only ssrc counts)
  std::vector<size_t> received;      // indexes into `sent`; empty: all, in order
  std::vector<SrtpStatus> expected;  // empty: all Ok
};

constexpr uint32_t kA = 0x11223344, kB = 0xAABBCCDD;
constexpr auto Ok = SrtpStatus::Ok;
constexpr auto Replay = SrtpStatus::Replay;
constexpr auto AuthFail = SrtpStatus::AuthFail;

const std::vector<Case> kCases = {
    {"plain", false, {}, {{kA, 1}, {kA, 2}, {kA, 3}}},
    {"csrcs and one-byte extension, odd payload", false, {3, 5, 0, 37}, {{kA, 7}, {kA, 8}}},
    {"two-byte extension and padding", false, {1, 20, 7, 64}, {{kA, 9}, {kA, 10}}},
    {"empty payload", false, {0, 4, 0, 0}, {{kA, 5}}},
    {"sequence wrap and a late packet from before it",
     false,
     {},
     {{kA, 65533}, {kA, 65534}, {kA, 65535}, {kA, 0}, {kA, 1}, {kA, 65532}, {kA, 2}}},
    {"starts high, wraps, then a late one",
     false,
     {},
     {{kA, 65000}, {kA, 65400}, {kA, 3}, {kA, 65300}, {kA, 4}}},
    {"two SSRCs keep their own counters",
     false,
     {},
     {{kA, 65535}, {kB, 100}, {kA, 0}, {kB, 101}, {kA, 65534}}},
    {"retransmission protected twice is received once",
     false,
     {},
     {{kA, 10}, {kA, 11}, {kA, 10}},
     {0, 1, 2},
     {Ok, Ok, Replay}},
    {"replay window of 1024",
     false,
     {},
     {{kA, 100}, {kA, 176}, {kA, 177}, {kA, 1200}, {kA, 1199}},
     {0, 3, 2, 1, 3, 4},
     {Ok, Ok, Ok, Replay, Replay, Ok}},
    // The rollover counter is guessed from the highest index so far: half
    // the sequence space is the turning point on both sides.
    {"exactly half the sequence space ahead after a wrap",
     false,
     {},
     {{kA, 65535}, {kA, 0}, {kA, 32768}, {kA, 32769}}},
    {"exactly half the sequence space behind is old, one less is ahead",
     false,
     {},
     {{kA, 32766}, {kA, 32767}, {kA, 65535}},
     {2, 1, 0},
     {Ok, Replay, AuthFail}},
    // A retransmission must not pull the sender's highest index back: the
    // next new packet would then be sent with the rollover counter before
    // the wrap.
    {"retransmission from before the wrap, then a jump",
     false,
     {},
     {{kA, 65500}, {kA, 65535}, {kA, 0}, {kA, 100}, {kA, 65500}, {kA, 32800}},
     {0, 1, 2, 3, 4, 5},
     {Ok, Ok, Ok, Ok, Replay, Ok}},
    {"rtcp, two SSRCs", true, {0, 0, 0, 20}, {{kA, 0}, {kB, 0}, {kA, 0}, {kA, 0}}},
    {"rtcp replay", true, {0, 0, 0, 4}, {{kA, 0}, {kA, 0}}, {0, 1, 1, 0}, {Ok, Ok, Replay, Replay}},
};

// More SSRCs than the tables hold up front, each seen twice.
std::vector<Case> withManySsrcs() {
  std::vector<Case> cases = kCases;
  for (bool rtcp : {false, true}) {
    Case c{rtcp ? "rtcp, 40 SSRCs" : "40 SSRCs", rtcp, {0, 0, 0, 8}, {}};
    for (uint16_t round = 0; round < 2; ++round) {
      for (uint32_t i = 0; i < 40; ++i) c.sent.push_back({0x5000 + i, uint16_t(65535 + round)});
    }
    cases.push_back(c);
  }
  return cases;
}

TEST(SrtpTransform, MatchesLibsrtpByteForByteAndEachUnprotectsTheOther) {
  for (SrtpProfile p : kProfiles) {
    for (const Case& c : withManySsrcs()) {
      SCOPED_TRACE(std::string(name(p)) + ": " + c.name);
      Ends e(p);
      std::vector<Bytes> plain, libOut, ourOut;
      for (size_t i = 0; i < c.sent.size(); ++i) {
        Bytes b = c.rtcp ? rtcpPacket(c.sent[i].ssrc, c.layout.payload + i * 4)
                         : rtpPacket(c.layout, c.sent[i]);
        Bytes lib = b, ours = b;
        ASSERT_EQ(apply(*e.libTx, c.rtcp, true, lib), Ok);
        ASSERT_EQ(apply(*e.ourTx, c.rtcp, true, ours), Ok);
        EXPECT_EQ(ours, lib) << "packet " << i;
        EXPECT_NE(ours, b);
        plain.push_back(b);
        libOut.push_back(lib);
        ourOut.push_back(ours);
      }
      std::vector<size_t> order = c.received;
      for (size_t i = 0; order.empty() && i < c.sent.size(); ++i) order.push_back(i);
      for (size_t k = 0; k < order.size(); ++k) {
        SCOPED_TRACE("received #" + std::to_string(k));
        const SrtpStatus want = c.expected.empty() ? Ok : c.expected[k];
        Bytes byLib = ourOut[order[k]], byOurs = libOut[order[k]];
        EXPECT_EQ(apply(*e.libRx, c.rtcp, false, byLib), want);
        EXPECT_EQ(apply(*e.ourRx, c.rtcp, false, byOurs), want);
        if (want == Ok) {
          EXPECT_EQ(byLib, plain[order[k]]);
          EXPECT_EQ(byOurs, plain[order[k]]);
        }
      }
    }
  }
}

TEST(SrtpTransform, TamperedPacketsFailAuthentication) {
  // Offsets from the start (>= 0) or from the end (< 0) of the protected packet.
  struct Tamper {
    bool rtcp;
    long at;
  };
  const Tamper tampers[] = {{false, 5}, {false, 1}, {false, 20}, {false, -1},
                            {true, 1},  {true, 6},  {true, 12},  {true, -1}};
  for (SrtpProfile p : kProfiles) {
    for (const Tamper& t : tampers) {
      SCOPED_TRACE(std::string(name(p)) + (t.rtcp ? " rtcp " : " rtp ") + std::to_string(t.at));
      Ends e(p);
      Bytes b = t.rtcp ? rtcpPacket(kA, 16) : rtpPacket({}, {kA, 42});
      ASSERT_EQ(apply(*e.ourTx, t.rtcp, true, b), Ok);
      b[t.at >= 0 ? size_t(t.at) : b.size() - size_t(-t.at)] ^= 0x01;
      Bytes copy = b;
      EXPECT_EQ(apply(*e.libRx, t.rtcp, false, copy), SrtpStatus::AuthFail);
      EXPECT_EQ(apply(*e.ourRx, t.rtcp, false, b), SrtpStatus::AuthFail);
    }
  }
}

// A packet that fails authentication must not move the replay window: a
// forged packet far ahead would otherwise make the genuine ones look old,
// and a forged copy of a genuine one would make it look like a replay.
TEST(SrtpTransform, ForgedPacketsLeaveTheReplayWindowAlone) {
  for (SrtpProfile p : kProfiles) {
    for (bool rtcp : {false, true}) {
      SCOPED_TRACE(std::string(name(p)) + (rtcp ? " rtcp" : " rtp"));
      Ends e(p);
      std::vector<Bytes> genuine;
      for (uint16_t seq : {100, 101}) {
        Bytes b = rtcp ? rtcpPacket(kA, 8) : rtpPacket({}, {kA, seq});
        ASSERT_EQ(apply(*e.ourTx, rtcp, true, b), Ok);
        genuine.push_back(b);
      }
      // The first with its sequence number or index 3000 ahead, the second
      // with one bit of its tag changed.
      Bytes ahead = genuine[0], badTag = genuine[1];
      const size_t tagLen = p == SrtpProfile::AeadAes128Gcm ? 16 : 10;
      if (!rtcp) {
        writeU16(&ahead[2], uint16_t(readU16(&ahead[2]) + 3000));
        badTag.back() ^= 0x01;
      } else {
        const size_t trailerAt =
            p == SrtpProfile::AeadAes128Gcm ? ahead.size() - 4 : ahead.size() - tagLen - 4;
        writeU32(&ahead[trailerAt], readU32(&ahead[trailerAt]) + 3000);
        badTag[p == SrtpProfile::AeadAes128Gcm ? badTag.size() - 5 : badTag.size() - 1] ^= 0x01;
      }
      auto check = [&](auto& rx, const char* who) {
        SCOPED_TRACE(who);
        auto run = [&](Bytes b) { return apply(rx, rtcp, false, b); };
        EXPECT_EQ(run(ahead), SrtpStatus::AuthFail);
        EXPECT_EQ(run(badTag), SrtpStatus::AuthFail);
        EXPECT_EQ(run(genuine[0]), Ok);
        EXPECT_EQ(run(genuine[1]), Ok);
        EXPECT_EQ(run(genuine[1]), Replay);
      };
      check(*e.libRx, "libsrtp");
      check(*e.ourRx, "ours");
    }
  }
}

TEST(SrtpTransform, MalformedPacketsAndBadKeysAreErrors) {
  for (SrtpProfile p : kProfiles) {
    SCOPED_TRACE(name(p));
    Ends e(p);
    Bytes fifteenCsrcs = rtpPacket({}, {kA, 1});
    fifteenCsrcs[0] |= 0x0F;  // 60 bytes of CSRCs in a 40-byte packet
    fifteenCsrcs.resize(40);
    Bytes badExtension = rtpPacket({0, 4, 0, 0}, {kA, 1});
    writeU16(&badExtension[14], 200);  // extension longer than the packet
    Bytes notV2 = rtpPacket({}, {kA, 1});
    notV2[0] &= 0x3F;
    const struct {
      const char* what;
      bool rtcp;
      Bytes packet;
    } cases[] = {
        {"short rtp", false, Bytes(8, 0x80)},
        {"csrcs past the end", false, fifteenCsrcs},
        {"extension past the end", false, badExtension},
        {"not version 2", false, notV2},
        {"short rtcp", true, Bytes(4, 0x81)},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Bytes b = c.packet;
      EXPECT_EQ(apply(*e.ourTx, c.rtcp, true, b), SrtpStatus::Error);
      b = c.packet;
      EXPECT_EQ(apply(*e.ourRx, c.rtcp, false, b), SrtpStatus::Error);
    }
    Bytes shortKey(10, 1);
    EXPECT_FALSE(SrtpTransform::make(p, shortKey, keyOf(p, 2)));
    EXPECT_FALSE(SrtpTransform::make(p, keyOf(p, 1), shortKey));
  }
}

}  // namespace
}  // namespace nimbrel::rtc
