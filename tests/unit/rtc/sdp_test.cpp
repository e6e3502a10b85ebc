// Offer generation, reading answers (real browser answers under fixtures/),
// and the codec and settings helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "rtc/codecs.h"
#include "rtc/sdp.h"
#include "rtc/settings.h"

namespace nimbrel::rtc {
namespace {

// Reads a fixture file under the source tree named by NIMBREL_SOURCE_DIR into a string. A file
// that cannot be opened yields an empty string rather than an error, which is why the answer test
// asserts the text is non-empty before parsing.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(NIMBREL_SOURCE_DIR) + "/tests/unit/rtc/fixtures/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

MediaDescription sampleOffer() {
  MediaDescription m;
  m.iceUfrag = "abcd";
  m.icePwd = "0123456789abcdef012345";
  // 32 bytes is the SHA-256 length. Every byte is 0xAB, so the expected fingerprint text is simply
  // "AB" repeated with colons between.
  m.fingerprint.assign(32, 0xAB);
  m.setup = DtlsSetup::ActPass;
  m.direction = Direction::RecvOnly;
  m.codecs = defaultCodecs().codecs;
  m.extensions = defaultCodecs().extensions;
  IceCandidate host{"1", 1, "udp", 2130706431, "127.0.0.1", 40000, "host", "", 0};
  IceCandidate srflx{"2", 1, "udp", 1694498815, "203.0.113.5", 40001, "srflx", "10.0.0.2", 40000};
  m.candidates = {host, srflx};
  return m;
}

// Appending CRLF means the text must end a line, so "a=fmtp:97 apt=96" cannot match inside
// "a=fmtp:97 apt=960". The start of the line is not anchored, so a pattern that is the tail of a
// longer line would still match.
bool hasLine(const std::string& sdp, const std::string& line) {
  return sdp.find(line + "\r\n") != std::string::npos;
}

TEST(SdpOffer, ReceiveOnlyOfferHasEverythingABrowserNeeds) {
  auto m = sampleOffer();
  std::string sdp = writeSdp(m, 42, false);
  // The m= line must list payload types 96 to 111 in exactly the order of defaultCodecs(). Each
  // rtx entry is tied back to its codec by its fmtp apt, as in 97 to 96 and 111 to 110.
  for (const char* line :
       {"v=0",
        "a=group:BUNDLE 0",
        "a=extmap-allow-mixed",
        "a=msid-semantic: WMS *",
        "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99 100 101 102 103 104 105 106 107 108 109 110 111",
        "c=IN IP4 0.0.0.0",
        "a=mid:0",
        "a=rtcp-mux",
        "a=rtcp-rsize",
        "a=ice-ufrag:abcd",
        "a=ice-pwd:0123456789abcdef012345",
        "a=setup:actpass",
        "a=recvonly",
        "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid",
        "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
        "a=rtpmap:96 VP8/90000",
        "a=rtcp-fb:96 nack",
        "a=rtcp-fb:96 nack pli",
        "a=rtcp-fb:96 ccm fir",
        "a=rtcp-fb:96 goog-remb",
        "a=rtcp-fb:96 transport-cc",
        "a=rtpmap:97 rtx/90000",
        "a=fmtp:97 apt=96",
        "a=rtpmap:98 VP9/90000",
        "a=fmtp:98 profile-id=0",
        "a=rtpmap:100 H264/90000",
        "a=fmtp:100 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f",
        "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f",
        "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f",
        "a=fmtp:111 apt=110"}) {
    EXPECT_TRUE(hasLine(sdp, line)) << line;
  }
  std::string fp;
  // The first byte gets no leading colon and each later byte gets ":AB". That gives 32 pairs and
  // 31 colons, 95 characters in all.
  for (int i = 0; i < 32; ++i) fp += i ? ":AB" : "AB";
  EXPECT_TRUE(hasLine(sdp, "a=fingerprint:sha-256 " + fp));
  EXPECT_EQ(sdp.find("a=candidate"), std::string::npos);
  EXPECT_EQ(sdp.find("a=ssrc"), std::string::npos);
  EXPECT_EQ(sdp.find("a=msid:"), std::string::npos);

  // Passing true appends the candidate lines. The text must then finish with a=end-of-candidates,
  // checked with endsWith so nothing may follow it.
  std::string full = writeSdp(m, 42, true);
  EXPECT_TRUE(hasLine(full, "a=candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host"));
  EXPECT_TRUE(hasLine(full,
                      "a=candidate:2 1 udp 1694498815 203.0.113.5 40001 typ srflx raddr "
                      "10.0.0.2 rport 40000"));
  EXPECT_TRUE(endsWith(full, "a=end-of-candidates\r\n"));
}

// Setting ssrc, rtxSsrc, cname and the stream and track ids on a sending description adds the msid
// line, an FID group pairing the media SSRC with its retransmission SSRC, and cname lines for both
// SSRCs.
TEST(SdpOffer, SendingOfferDeclaresItsSource) {
  auto m = sampleOffer();
  m.direction = Direction::SendOnly;
  m.ssrc = 1111;
  m.rtxSsrc = 2222;
  m.cname = "cn";
  m.streamId = "st";
  m.trackId = "tr";
  std::string sdp = writeSdp(m, 1, false);
  for (const char* line :
       {"a=sendonly", "a=msid:st tr", "a=ssrc-group:FID 1111 2222", "a=ssrc:1111 cname:cn",
        "a=ssrc:1111 msid:st tr", "a=ssrc:2222 cname:cn"}) {
    EXPECT_TRUE(hasLine(sdp, line)) << line;
  }
}

// A full round trip with candidates included. Equal codec and extension vectors mean reading keeps
// both order and parameters. endOfCandidates is true only because writeSdp was called with true.
TEST(SdpOffer, WrittenDescriptionReadsBackTheSame) {
  auto m = sampleOffer();
  m.direction = Direction::SendRecv;
  m.ssrc = 5;
  m.rtxSsrc = 6;
  m.cname = "c";
  m.streamId = "s";
  m.trackId = "t";
  auto back = readMedia(writeSdp(m, 9, true));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->iceUfrag, m.iceUfrag);
  EXPECT_EQ(back->icePwd, m.icePwd);
  EXPECT_EQ(back->fingerprint, m.fingerprint);
  EXPECT_EQ(back->setup, DtlsSetup::ActPass);
  EXPECT_EQ(back->direction, Direction::SendRecv);
  EXPECT_EQ(back->codecs, m.codecs);
  EXPECT_EQ(back->extensions, m.extensions);
  EXPECT_EQ(back->candidates.size(), 2u);
  EXPECT_EQ(back->candidates[1].relatedAddress, "10.0.0.2");
  EXPECT_TRUE(back->endOfCandidates);
  EXPECT_EQ(back->ssrc, 5u);
  EXPECT_EQ(back->rtxSsrc, 6u);
  EXPECT_EQ(back->cname, "c");
  EXPECT_EQ(back->streamId, "s");
  EXPECT_EQ(back->trackId, "t");
}

// Each case is the good offer with one substring replaced. The first case is empty and the second
// drops "v=0\r\n" via substr(5). Only a port of 0 yields the "rejected" kind; every other refusal
// is "invalid".
TEST(SdpRead, MalformedOrUnusableDescriptionsAreRefused) {
  std::string good = writeSdp(sampleOffer(), 1, true);
  // Replaces only the first occurrence. The EXPECT_NE makes a pattern that no longer appears in
  // the good text fail visibly instead of quietly testing an unchanged description.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  struct Case {
    std::string name, sdp, kind;
  };
  // The fingerprint cases change the byte count: dropping the first "AB:" leaves 31 bytes and
  // adding one gives 33, while the others make a one-digit byte, a non-hex digit or a '-'
  // separator. Both payload type cases use 128, which must be refused for rtpmap and fmtp alike.
  const Case cases[] = {
      {"empty", "", "invalid"},
      {"no version", good.substr(5), "invalid"},
      {"garbage line", replace("s=-\r\n", "nonsense\r\n"), "invalid"},
      {"no video", replace("m=video", "m=audio"), "invalid"},
      {"rejected", replace("m=video 9", "m=video 0"), "rejected"},
      {"bad port", replace("m=video 9", "m=video x"), "invalid"},
      {"no ufrag", replace("a=ice-ufrag:abcd\r\n", ""), "invalid"},
      {"no pwd", replace("a=ice-pwd:0123456789abcdef012345\r\n", ""), "invalid"},
      {"no fingerprint", replace("a=fingerprint:sha-256", "a=fingerprin:sha-256"), "invalid"},
      {"sha-1 fingerprint", replace("a=fingerprint:sha-256", "a=fingerprint:sha-1"), "invalid"},
      {"short fingerprint", replace("a=fingerprint:sha-256 AB:", "a=fingerprint:sha-256 "),
       "invalid"},
      {"long fingerprint", replace("a=fingerprint:sha-256 AB:", "a=fingerprint:sha-256 AB:AB:"),
       "invalid"},
      {"fingerprint with a half byte",
       replace("a=fingerprint:sha-256 AB:", "a=fingerprint:sha-256 A:AB:"), "invalid"},
      {"fingerprint not hex", replace("a=fingerprint:sha-256 AB:", "a=fingerprint:sha-256 AG:"),
       "invalid"},
      {"fingerprint with another separator",
       replace("a=fingerprint:sha-256 AB:", "a=fingerprint:sha-256 AB-"), "invalid"},
      {"bad setup", replace("a=setup:actpass", "a=setup:maybe"), "invalid"},
      {"bad rtpmap", replace("a=rtpmap:96 VP8/90000", "a=rtpmap:96 VP8"), "invalid"},
      {"rtpmap payload type 128", replace("a=rtpmap:96 VP8/90000", "a=rtpmap:128 VP8/90000"),
       "invalid"},
      {"fmtp payload type 128", replace("a=fmtp:98 profile-id=0", "a=fmtp:128 profile-id=0"),
       "invalid"},
  };
  // ASSERT_FALSE stops at the first description that is wrongly accepted, since r.error() would
  // not be usable on a success.
  for (const auto& c : cases) {
    auto r = readMedia(c.sdp);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(c.kind)) << c.name << ": " << r.error().message();
  }
}

// Uses bare LF line ends and puts ufrag, pwd, fingerprint, setup and a direction at session level,
// before the m= line. The media section inherits the transport values but its own recvonly
// overrides the session's inactive. Lowercase hex in the fingerprint is accepted, so byte 31 reads
// 0x1f.
TEST(SdpRead, SessionLevelTransportAndLfLineEndsAreAccepted) {
  std::string sdp =
      "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\na=ice-ufrag:sess\na=ice-pwd:sesspwdsesspwdsesspwd\n"
      "a=fingerprint:sha-256 " +
      std::string(
          "00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10:11:12:13:14:15:16:17:18:"
          "19:1a:1b:1c:1d:1e:1f") +
      "\na=setup:passive\na=inactive\nm=video 9 UDP/TLS/RTP/SAVPF 96 98\na=mid:0\na=rtcp-mux\n"
      "a=recvonly\na=extmap:0 urn:zero\na=extmap:256 urn:big\na=extmap:255 urn:last\n"
      "a=extmap:14/sendrecv urn:dir\na=rtpmap:96 VP8/90000\na=rtpmap:98 VP9/90000\n"
      "a=rtcp-fb:* nack\na=rtcp-fb:98 transport-cc\na=candidate:1 1 TCP 1 127.0.0.1 9 typ host "
      "tcptype active\na=candidate:2 1 udp 5 abcdef.local 5000 typ host\n"
      "a=candidate:3 1 udp 7 127.0.0.1 5001 typ host\na=candidate:4 2 udp 7 127.0.0.1 5002 typ "
      "host\n";
  auto m = readMedia(sdp);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->iceUfrag, "sess");
  EXPECT_EQ(m->setup, DtlsSetup::Passive);
  EXPECT_EQ(m->fingerprint[31], 0x1f);
  // The media section's direction wins over the session's.
  EXPECT_EQ(m->direction, Direction::RecvOnly);
  // Extension ids 1..255 only.
  EXPECT_EQ(m->extensions, (std::vector<HeaderExtension>{{255, "urn:last"}, {14, "urn:dir"}}));
  // Feedback for "*" goes to every codec, for a payload type to that one.
  ASSERT_EQ(m->codecs.size(), 2u);
  // "a=rtcp-fb:* nack" reached both codecs, while the transport-cc line named payload type 98 and
  // so reached only the second codec.
  EXPECT_TRUE(hasFeedback(m->codecs[0].params.capability, "nack"));
  EXPECT_TRUE(hasFeedback(m->codecs[1].params.capability, "nack"));
  EXPECT_FALSE(hasFeedback(m->codecs[0].params.capability, "transport-cc"));
  EXPECT_TRUE(hasFeedback(m->codecs[1].params.capability, "transport-cc"));
  // TCP, mDNS and RTCP-component candidates are left out.
  ASSERT_EQ(m->candidates.size(), 1u);
  EXPECT_EQ(m->candidates[0].port, 5001);
}

TEST(SdpRead, CandidateLines) {
  struct Case {
    std::string line;
    bool ok;
    std::string type, address;
    uint16_t port;
  };
  const Case cases[] = {
      {"candidate:1 1 udp 2122260223 192.0.2.1 54321 typ host generation 0", true, "host",
       "192.0.2.1", 54321},
      {"a=candidate:8 1 UDP 1 ::1 9 typ host", true, "host", "::1", 9},
      {"candidate:2 1 udp 1 198.51.100.1 3 typ srflx raddr 0.0.0.0 rport 0", true, "srflx",
       "198.51.100.1", 3},
      {"candidate:1 1 udp 1 1.2.3.4 99999 typ host", false, "", "", 0},
      {"candidate:1 1 udp 1 1.2.3.4 9", false, "", "", 0},
      {"candidate:1 x udp 1 1.2.3.4 9 typ host", false, "", "", 0},
      {"", false, "", "", 0},
  };
  for (const auto& c : cases) {
    auto r = parseCandidate(c.line);
    ASSERT_EQ(bool(r), c.ok) << c.line;
    if (!r) continue;
    EXPECT_EQ(r->type, c.type);
    EXPECT_EQ(r->address, c.address);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->transport, "udp");
  }
}

// Answers captured from Debian's Chromium answering our offers (interop
// runs): receive-only offer answered with the fake camera, and a sending
// offer answered by a page that only receives.
TEST(SdpRead, ChromiumAnswers) {
  // Directions are the answer's own: a receive-only offer is answered sendonly and carries SSRCs,
  // and a sending offer is answered recvonly without them. Every answer is expected to take setup
  // active against the actpass offer.
  struct Case {
    std::string file;
    Direction direction;
    bool hasSsrc;
    std::string mime;
  };
  const Case cases[] = {
      {"chromium_answer_recvonly_vp8.sdp", Direction::SendOnly, true, "video/VP8"},
      {"chromium_answer_recvonly_h264.sdp", Direction::SendOnly, true, "video/H264"},
      {"chromium_answer_sendonly_vp9.sdp", Direction::RecvOnly, false, "video/VP9"},
  };
  for (const auto& c : cases) {
    std::string text = fixture(c.file);
    ASSERT_FALSE(text.empty()) << c.file;
    auto m = readMedia(text);
    ASSERT_TRUE(m) << c.file << ": " << m.error().message();
    EXPECT_EQ(m->direction, c.direction) << c.file;
    EXPECT_EQ(m->setup, DtlsSetup::Active) << c.file;
    EXPECT_EQ(m->mid, "0");
    EXPECT_TRUE(m->rtcpMux);
    EXPECT_EQ(m->fingerprint.size(), 32u);
    EXPECT_FALSE(m->iceUfrag.empty());
    EXPECT_FALSE(m->candidates.empty()) << c.file;
    ASSERT_FALSE(m->codecs.empty());
    // The first codec read must be the one named in the case, and it must have an rtx payload
    // type, so rtx lines are folded into their codec rather than listed separately.
    EXPECT_EQ(m->codecs[0].params.capability.mimeType, c.mime) << c.file;
    EXPECT_NE(m->codecs[0].rtxPayloadType, 0) << c.file;
    EXPECT_TRUE(hasFeedback(m->codecs[0].params.capability, "nack", "pli"));
    EXPECT_TRUE(hasFeedback(m->codecs[0].params.capability, "transport-cc"));
    EXPECT_EQ(m->ssrc != 0, c.hasSsrc) << c.file;
    EXPECT_EQ(m->rtxSsrc != 0, c.hasSsrc) << c.file;
    bool twcc = false;
    // The loop ORs across all extensions, so the answer passes if any entry has the transport-cc
    // URI at id 3, the id the offer used.
    for (const auto& e : m->extensions) twcc |= e.uri == kTransportCcUri && e.id == 3;
    EXPECT_TRUE(twcc) << c.file;
  }
}

// The cases show what matching ignores: MIME case, VP8 fmtp, a missing VP9 profile-id against
// profile-id=0, parameter order and name case, and level-asymmetry-allowed. What must match is
// packetization-mode, with a missing one equal to 0, and the clock rate. H264 profile-level-ids
// that differ only in their last two hex digits still match.
TEST(Codecs, SameCodecForForwarding) {
  auto cap = [](const char* mime, const char* fmtp) {
    return CodecCapability{mime, 90000, 0, fmtp, {}};
  };
  struct Case {
    CodecCapability a, b;
    bool same;
  };
  const Case cases[] = {
      {cap("video/VP8", ""), cap("video/vp8", "x=1"), true},
      {cap("video/VP8", ""), cap("video/VP9", ""), false},
      {cap("video/VP9", "profile-id=0"), cap("video/VP9", ""), true},
      {cap("video/VP9", "profile-id=0"), cap("video/VP9", "profile-id=2"), false},
      {cap("video/H264", "packetization-mode=1;profile-level-id=42e01f"),
       cap("video/H264", "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1"),
       true},
      {cap("video/H264", "packetization-mode=1;profile-level-id=42e01f"),
       cap("video/H264", "packetization-mode=0;profile-level-id=42e01f"), false},
      {cap("video/H264", "packetization-mode=1;profile-level-id=42e01f"),
       cap("video/H264", "packetization-mode=1;profile-level-id=42e034"), true},
      {cap("video/H264", "packetization-mode=1;profile-level-id=42001f"),
       cap("video/H264", "packetization-mode=1;profile-level-id=4d001f"), false},
      {cap("video/H264", "packetization-mode=1;profile-level-id=42e01f"),
       cap("video/H264", "packetization-mode=1;profile-level-id=42001f"), false},
      {cap("video/H264", "profile-level-id=42e01f"),
       cap("video/H264", "packetization-mode=0;profile-level-id=42e01f"), true},
      {cap("video/H264", "profile-level-id=42e01f"),
       cap("video/H264", "packetization-mode=1;profile-level-id=42e01f"), false},
      // A missing profile-level-id is constrained baseline (42e01f).
      {cap("video/H264", "packetization-mode=1"),
       cap("video/H264", "packetization-mode=1;profile-level-id=42E01F"), true},
      {cap("video/H264", "packetization-mode=1"),
       cap("video/H264", "packetization-mode=1;profile-level-id=42001f"), false},
      {cap("video/H264", ""), cap("video/H264", "level-asymmetry-allowed=1"), true},
      // Profiles are read from the constraint flags, not the bytes.
      {cap("video/H264", "packetization-mode=1;profile-level-id=42c01f"),
       cap("video/H264", "packetization-mode=1;profile-level-id=42e01f"), true},
      {cap("video/H264", "packetization-mode=1;profile-level-id=4d801f"),
       cap("video/H264", "packetization-mode=1;profile-level-id=42e01f"), true},
      {cap("video/H264", "packetization-mode=1;profile-level-id=640c1f"),
       cap("video/H264", "packetization-mode=1;profile-level-id=64001f"), false},
      // Unknown or malformed profiles match nothing, not even themselves.
      {cap("video/H264", "packetization-mode=1;profile-level-id=42e11f"),
       cap("video/H264", "packetization-mode=1;profile-level-id=42e11f"), false},
      {cap("video/H264", "packetization-mode=1;profile-level-id=-2e01f"),
       cap("video/H264", "packetization-mode=1;profile-level-id=-2e01f"), false},
      {cap("video/H264", "packetization-mode=1;profile-level-id=42e01"),
       cap("video/H264", "packetization-mode=1;profile-level-id=42e01f"), false},
      {cap("video/VP8", ""), CodecCapability{"video/VP8", 48000, 0, "", {}}, false},
      {cap("video/H264", "PACKETIZATION-MODE=1;Profile-Level-Id=42E01F"),
       cap("video/H264", "packetization-mode=1;profile-level-id=42e01f"), true},
  };
  for (const auto& c : cases) {
    // Both fmtp lines are printed so a failure shows which pair disagreed, since MIME types repeat
    // across cases.
    EXPECT_EQ(sameCodec(c.a, c.b), c.same) << c.a.sdpFmtpLine << " / " << c.b.sdpFmtpLine;
  }
}

// Omitting the port gives 3478, and the scheme is matched without regard to case. Brackets around
// an IPv6 address are stripped from the host. Port 0, a port above 65535, an empty host, a turn:
// URL and an unclosed bracket are all refused.
TEST(Settings, StunUrls) {
  struct Case {
    std::string url;
    bool ok;
    std::string host;
    uint16_t port;
  };
  const Case cases[] = {
      {"stun:stun.example.org:19302", true, "stun.example.org", 19302},
      {"stun:192.0.2.1", true, "192.0.2.1", 3478},
      {"STUN:[2001:db8::1]:5000", true, "2001:db8::1", 5000},
      {"stun:host:0", false, "", 0},
      {"stun:host:70000", false, "", 0},
      {"stun:", false, "", 0},
      {"turn:host:3478", false, "", 0},
      {"stun:[::1", false, "", 0},
  };
  for (const auto& c : cases) {
    auto r = parseStunUrl(c.url);
    ASSERT_EQ(bool(r), c.ok) << c.url;
    if (!r) continue;
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
}

TEST(Settings, TurnUrls) {
  struct Case {
    std::string url;
    bool ok;
    std::string host;
    uint16_t port;
    bool tcp;
    std::string stunKey;  // the address cache's key
  };
  const Case cases[] = {
      {"turn:192.0.2.1", true, "192.0.2.1", 3478, false, "stun:192.0.2.1:3478"},
      {"turn:relay.example.org:443?transport=tcp", true, "relay.example.org", 443, true,
       "stun:relay.example.org:443"},
      {"TURN:[2001:db8::1]:5000?Transport=UDP", true, "2001:db8::1", 5000, false,
       "stun:[2001:db8::1]:5000"},
      {"turn:host?transport=tls", false, "", 0, false, ""},
      {"turn:host?transport=", false, "", 0, false, ""},
      {"turns:host:5349", false, "", 0, false, ""},
      {"stun:host:3478", false, "", 0, false, ""},
      {"turn:?transport=udp", false, "", 0, false, ""},
      {"turn:host:99999", false, "", 0, false, ""},
  };
  for (const auto& c : cases) {
    auto r = parseTurnUrl(c.url);
    ASSERT_EQ(bool(r), c.ok) << c.url;
    if (!r) continue;
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->tcp, c.tcp);
    EXPECT_EQ(r->stunUrl(), c.stunKey);
  }
}

// The URL list is split on commas with the surrounding space trimmed. The third argument 1
// overwrites any value already in the environment.
TEST(Settings, TurnFromEnvironment) {
  setenv("NIMBREL_TURN", "turn:192.0.2.1:3478, turn:192.0.2.1:3478?transport=tcp", 1);
  setenv("NIMBREL_TURN_USER", "camara", 1);
  setenv("NIMBREL_TURN_CREDENTIAL", "clave", 1);
  auto s = defaultSettings();
  EXPECT_EQ(s.turn.urls,
            (std::vector<std::string>{"turn:192.0.2.1:3478", "turn:192.0.2.1:3478?transport=tcp"}));
  EXPECT_EQ(s.turn.username, "camara");
  EXPECT_EQ(s.turn.credential, "clave");
  unsetenv("NIMBREL_TURN");
  unsetenv("NIMBREL_TURN_USER");
  unsetenv("NIMBREL_TURN_CREDENTIAL");
  EXPECT_TRUE(defaultSettings().turn.urls.empty());
}

// An unset variable gives the defaults, while a set but empty variable gives no servers at all.
// Entries that are blank after trimming are dropped, so " , " also gives none.
TEST(Settings, StunListFromEnvironment) {
  struct Case {
    const char* env;  // nullptr: unset
    std::vector<std::string> urls;
  };
  const Case cases[] = {
      {nullptr, defaultStunUrls()},
      {"", {}},
      {"stun:a:1, stun:b:2", {"stun:a:1", "stun:b:2"}},
      {" , ", {}},
  };
  // Requiring two defaults keeps the unset case distinct from the empty one; with no defaults both
  // would compare equal to an empty list.
  ASSERT_EQ(defaultStunUrls().size(), 2u);
  for (const auto& c : cases) {
    // The variable is set or cleared before each defaultSettings() call, because the settings are
    // read from the environment at call time.
    if (c.env)
      setenv("NIMBREL_STUN", c.env, 1);
    else
      unsetenv("NIMBREL_STUN");
    EXPECT_EQ(defaultSettings().stunUrls, c.urls) << (c.env ? c.env : "(unset)");
  }
  // Cleared after the loop so the last case's value does not leak into other tests in the process.
  unsetenv("NIMBREL_STUN");
}

}  // namespace
}  // namespace nimbrel::rtc
