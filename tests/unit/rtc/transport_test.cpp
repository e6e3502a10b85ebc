// SRTP round trips, DTLS handshakes in memory, and demultiplexing.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "rtc/demux.h"
#include "rtc/dtls.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"
#include "rtc/srtp.h"
#include "rtc/srtp_transform.h"

namespace nimbrel::rtc {
namespace {

// Each case pairs leading bytes with the kind classify must return. Cases whose first byte is 0x80
// or 0x81 differ only in the second byte, so RTP versus RTCP is decided there; a lone 0x80 with no
// second byte, an empty span and the first bytes 4, 64 and 192 all come back Unknown.
TEST(Demux, ClassifiesByFirstBytes) {
  struct Case {
    std::vector<uint8_t> bytes;
    PacketKind kind;
  };
  const Case cases[] = {
      {{0x00, 0x01}, PacketKind::Stun},
      {{0x03}, PacketKind::Stun},
      {{20, 0xfe}, PacketKind::Dtls},
      {{22, 0xfe, 0xfd}, PacketKind::Dtls},
      {{63}, PacketKind::Dtls},
      {{0x80, 96}, PacketKind::Rtp},
      {{0x80, 96 | 0x80}, PacketKind::Rtp},
      {{0x80, 200}, PacketKind::Rtcp},
      {{0x81, 201}, PacketKind::Rtcp},
      {{0x81, 205}, PacketKind::Rtcp},
      {{0x81, 206}, PacketKind::Rtcp},
      {{0x80, 192}, PacketKind::Rtcp},
      {{0x80, 224}, PacketKind::Rtp},
      {{0x80}, PacketKind::Unknown},
      {{}, PacketKind::Unknown},
      {{4}, PacketKind::Unknown},
      {{64, 0}, PacketKind::Unknown},
      {{192, 0}, PacketKind::Unknown},
  };
  // The streamed first byte names the failing case, with -1 standing for the empty input that has
  // no byte to print.
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.bytes), c.kind) << "first byte " << (c.bytes.empty() ? -1 : c.bytes[0]);
  }
}

// Builds key material of exactly key plus salt length for the profile, filled with seed, seed+1
// and so on, so two seeds give distinct but reproducible keys; the byte arithmetic wraps at 256.
std::vector<uint8_t> keyFor(SrtpProfile p, uint8_t seed) {
  std::vector<uint8_t> k(srtpKeyLength(p) + srtpSaltLength(p));
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(seed + i);
  return k;
}

// The buffer starts at maximum RTP size plus the largest SRTP trailer so buildRtp has room, then
// is cut to the built length, so callers get only the plain packet and must grow it again before
// protecting it.
std::vector<uint8_t> rtpPacket(uint16_t seq, size_t payloadSize = 100) {
  std::vector<uint8_t> buf(kMaxRtpPacketSize + kSrtpMaxTrailer);
  std::vector<uint8_t> payload(payloadSize, 0xAB);
  RtpHeader h;
  h.payloadType = 96;
  h.sequence = seq;
  h.timestamp = 9000;
  h.ssrc = 0xCAFE;
  size_t n = buildRtp(buf, h, {}, payload);
  buf.resize(n);
  return buf;
}

// Each SrtpRoundTrip test runs once per profile listed in INSTANTIATE_TEST_SUITE_P below.
class SrtpRoundTrip : public ::testing::TestWithParam<SrtpProfile> {};

TEST_P(SrtpRoundTrip, ProtectsAndUnprotectsRtpAndRtcp) {
  auto p = GetParam();
  // Side a is made from seeds (1, 100) and b from the mirror (100, 1), so what a protects with its
  // first key, b unprotects with its second.
  auto a = SrtpTransform::make(p, keyFor(p, 1), keyFor(p, 100));
  auto b = SrtpTransform::make(p, keyFor(p, 100), keyFor(p, 1));
  ASSERT_TRUE(a && b);

  auto plain = rtpPacket(7);
  std::vector<uint8_t> buf(plain);
  // protectRtp works in place and grows len, so the buffer needs kSrtpMaxTrailer spare bytes
  // beyond the plain packet.
  buf.resize(plain.size() + kSrtpMaxTrailer);
  size_t len = plain.size();
  ASSERT_EQ((*a)->protectRtp(buf.data(), len), SrtpStatus::Ok);
  EXPECT_GT(len, plain.size());
  std::vector<uint8_t> wire(buf.begin(), buf.begin() + long(len));

  // The same packet protected again (a retransmission) is allowed.
  std::vector<uint8_t> again(plain);
  again.resize(plain.size() + kSrtpMaxTrailer);
  size_t againLen = plain.size();
  EXPECT_EQ((*a)->protectRtp(again.data(), againLen), SrtpStatus::Ok);

  std::vector<uint8_t> rx(wire);
  size_t rxLen = rx.size();
  ASSERT_EQ((*b)->unprotectRtp(rx.data(), rxLen), SrtpStatus::Ok);
  EXPECT_EQ(std::vector<uint8_t>(rx.begin(), rx.begin() + long(rxLen)), plain);

  // A replay is refused, a tampered packet fails authentication.
  std::vector<uint8_t> replay(wire);
  size_t replayLen = replay.size();
  // b has already accepted this sequence number, so the identical bytes are reported as Replay.
  EXPECT_EQ((*b)->unprotectRtp(replay.data(), replayLen), SrtpStatus::Replay);
  auto next = rtpPacket(8);
  size_t nextLen = next.size();
  next.resize(nextLen + kSrtpMaxTrailer);
  ASSERT_EQ((*a)->protectRtp(next.data(), nextLen), SrtpStatus::Ok);
  // Offset 20 lies past the 12-byte fixed RTP header, inside the protected payload, so one flipped
  // bit there makes the authentication check fail.
  next[20] ^= 1;
  EXPECT_EQ((*b)->unprotectRtp(next.data(), nextLen), SrtpStatus::AuthFail);

  // RTCP.
  std::vector<uint8_t> rtcp(64 + kSrtpMaxTrailer);
  // The 64 bytes hold the PLI plus trailer room for protectRtcp; a returned length of 0 fails the
  // next assertion.
  size_t rtcpLen = writePli(rtcp, 1, 0xCAFE);
  ASSERT_GT(rtcpLen, 0u);
  std::vector<uint8_t> rtcpPlain(rtcp.begin(), rtcp.begin() + long(rtcpLen));
  ASSERT_EQ((*a)->protectRtcp(rtcp.data(), rtcpLen), SrtpStatus::Ok);
  ASSERT_EQ((*b)->unprotectRtcp(rtcp.data(), rtcpLen), SrtpStatus::Ok);
  EXPECT_EQ(std::vector<uint8_t>(rtcp.begin(), rtcp.begin() + long(rtcpLen)), rtcpPlain);
}

TEST_P(SrtpRoundTrip, WrongKeysFailAuthentication) {
  auto p = GetParam();
  auto a = SrtpTransform::make(p, keyFor(p, 1), keyFor(p, 100));
  // b's second key comes from seed 2, while a protects with seed 1, so b cannot authenticate what
  // a sends.
  auto b = SrtpTransform::make(p, keyFor(p, 100), keyFor(p, 2));
  ASSERT_TRUE(a && b);
  auto buf = rtpPacket(1);
  size_t len = buf.size();
  buf.resize(len + kSrtpMaxTrailer);
  ASSERT_EQ((*a)->protectRtp(buf.data(), len), SrtpStatus::Ok);
  EXPECT_EQ((*b)->unprotectRtp(buf.data(), len), SrtpStatus::AuthFail);
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpRoundTrip,
                         ::testing::Values(SrtpProfile::Aes128CmSha1_80,
                                           SrtpProfile::AeadAes128Gcm));

// Ten bytes are shorter than key plus salt for the profile, so make returns an error instead of a
// transform.
TEST(Srtp, RefusesKeysOfTheWrongLength) {
  std::vector<uint8_t> shortKey(10);
  auto s = SrtpTransform::make(SrtpProfile::Aes128CmSha1_80, shortKey, shortKey);
  EXPECT_FALSE(s);
}

// Two DTLS endpoints wired together through queues.
struct DtlsPair {
  // Each side's send callback appends to the queue the other side reads, so the handshake runs in
  // memory, one flight per round.
  std::deque<std::vector<uint8_t>> toServer, toClient;
  std::unique_ptr<DtlsTransport> server, client;
  // When set, every datagram the server sends is discarded, so the client never gets a reply.
  bool dropToClient = false;

  // The first fingerprint is what the server checks the peer's certificate against and the second
  // what the client checks; make with true is stored as server, with false as client.
  DtlsPair(std::vector<uint8_t> fpSeenByServer, std::vector<uint8_t> fpSeenByClient) {
    // The callbacks capture this, so a DtlsPair has to stay at its address for as long as the
    // transports can send.
    auto s = DtlsTransport::make(true, fpSeenByServer, [this](std::span<const uint8_t> d) {
      if (!dropToClient) toClient.emplace_back(d.begin(), d.end());
    });
    auto c = DtlsTransport::make(false, fpSeenByClient, [this](std::span<const uint8_t> d) {
      toServer.emplace_back(d.begin(), d.end());
    });
    EXPECT_TRUE(s && c);
    server = std::move(*s);
    client = std::move(*c);
  }
  void run() {
    auto now = DtlsTransport::Clock::now();
    server->start(now);
    client->start(now);
    // Delivers queued datagrams to each side in turn until both queues are empty or 50 rounds
    // pass, which bounds a handshake that keeps producing traffic.
    for (int i = 0; i < 50 && (!toServer.empty() || !toClient.empty()); ++i) {
      while (!toServer.empty()) {
        auto d = std::move(toServer.front());
        toServer.pop_front();
        // Only client-to-server datagrams are checked: each must fit in 1200 bytes and classify as
        // DTLS.
        EXPECT_LE(d.size(), 1200u);
        EXPECT_EQ(classify(d), PacketKind::Dtls);
        server->receive(d);
      }
      while (!toClient.empty()) {
        auto d = std::move(toClient.front());
        toClient.pop_front();
        client->receive(d);
      }
    }
  }
};

TEST(Dtls, HandshakeExportsMirroredSrtpKeys) {
  // Both ends present the same certificate, so giving each side this process's fingerprint lets
  // both checks pass.
  auto fp = localFingerprint();
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->size(), 32u);
  DtlsPair pair(*fp, *fp);  // both ends share the process's certificate
  pair.run();
  ASSERT_EQ(pair.server->state(), DtlsTransport::State::Connected);
  ASSERT_EQ(pair.client->state(), DtlsTransport::State::Connected);
  const auto& sk = pair.server->keys();
  const auto& ck = pair.client->keys();
  EXPECT_EQ(sk.profile, ck.profile);
  EXPECT_EQ(sk.profile, SrtpProfile::AeadAes128Gcm);  // our first preference
  // Each side's local key is the other's remote key, so both can pass keys to SrtpTransform::make
  // in the same argument order.
  EXPECT_EQ(sk.local, ck.remote);
  EXPECT_EQ(sk.remote, ck.local);
  EXPECT_NE(sk.local, sk.remote);
  // 28 bytes is the 16-byte key plus the 12-byte salt of the AEAD AES-128-GCM profile.
  EXPECT_EQ(sk.local.size(), 28u);

  // The exported keys work as an SRTP pair.
  auto a = SrtpTransform::make(sk.profile, sk.local, sk.remote);
  auto b = SrtpTransform::make(ck.profile, ck.local, ck.remote);
  ASSERT_TRUE(a && b);
  auto buf = rtpPacket(3);
  size_t len = buf.size();
  buf.resize(len + kSrtpMaxTrailer);
  ASSERT_EQ((*a)->protectRtp(buf.data(), len), SrtpStatus::Ok);
  EXPECT_EQ((*b)->unprotectRtp(buf.data(), len), SrtpStatus::Ok);

  // close_notify reaches the other side.
  pair.client->close();
  // close sends close_notify through the callback at once, so it is already queued, and receive
  // returns the server's new state.
  ASSERT_FALSE(pair.toServer.empty());
  EXPECT_EQ(pair.server->receive(pair.toServer.front()), DtlsTransport::State::Closed);
}

TEST(Dtls, CertificateThatDoesNotMatchTheFingerprintFails) {
  auto fp = localFingerprint();
  ASSERT_TRUE(fp);
  auto wrong = *fp;
  // Flipping every bit of one byte makes the expected digest differ from the certificate actually
  // presented.
  wrong[5] ^= 0xFF;
  struct Case {
    bool serverSeesWrong;
  };
  // Runs once with the server holding the wrong fingerprint and once with the client, and checks
  // that the side holding it fails with a "fingerprint" error.
  for (Case c : {Case{true}, Case{false}}) {
    DtlsPair pair(c.serverSeesWrong ? wrong : *fp, c.serverSeesWrong ? *fp : wrong);
    pair.run();
    auto& checker = c.serverSeesWrong ? pair.server : pair.client;
    EXPECT_EQ(checker->state(), DtlsTransport::State::Failed);
    EXPECT_TRUE(checker->failure().is("fingerprint")) << checker->failure().message();
  }
}

TEST(Dtls, HandshakeThatNeverCompletesTimesOut) {
  auto fp = localFingerprint();
  ASSERT_TRUE(fp);
  DtlsPair pair(*fp, *fp);
  // With the server's replies dropped, run ends once the client's first flight has reached the
  // server, leaving the client handshaking.
  pair.dropToClient = true;
  auto start = DtlsTransport::Clock::now();
  pair.run();
  // tick takes an explicit time, so the timeout is tested without waiting; its limit lies
  // somewhere after 5 s and no later than 31 s.
  EXPECT_EQ(pair.client->tick(start + std::chrono::seconds(5)), DtlsTransport::State::Handshaking);
  EXPECT_EQ(pair.client->tick(start + std::chrono::seconds(31)), DtlsTransport::State::Failed);
  EXPECT_TRUE(pair.client->failure().is("timeout"));
}

}  // namespace
}  // namespace nimbrel::rtc
