// Session descriptions: a line-level parser, the one video section the hub
// negotiates read into MediaDescription, and the writer for offers and
// answers (BUNDLE, rtcp-mux, mid "0").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rtc/codecs.h"

namespace nimbrel::rtc {

struct SdpAttribute {
  std::string name;
  std::string value;  // empty for flags such as "rtcp-mux"
};

struct SdpSection {
  std::string kind;  // "video", "audio", "application"
  uint16_t port = 0;
  std::string proto;
  std::vector<std::string> formats;
  std::vector<SdpAttribute> attributes;

  std::optional<std::string> attr(std::string_view name) const;
  std::vector<std::string> attrs(std::string_view name) const;
  bool has(std::string_view name) const { return attr(name).has_value(); }
};

struct Sdp {
  std::vector<SdpAttribute> attributes;  // session level
  std::vector<SdpSection> media;
};

// Parses SDP text (CRLF or LF line ends). Fails on a missing "v=0" or on
// malformed "m=" lines; unknown lines are kept out of the result.
Result<Sdp> parseSdp(std::string_view text);

enum class Direction { SendRecv, SendOnly, RecvOnly, Inactive };
enum class DtlsSetup { ActPass, Active, Passive };
const char* directionName(Direction d);

struct IceCandidate {
  std::string foundation;
  uint32_t component = 1;
  std::string transport;  // "udp", "tcp" (lower case)
  uint32_t priority = 0;
  std::string address;
  uint16_t port = 0;
  std::string type;  // "host", "srflx", "prflx", "relay"
  std::string relatedAddress;
  uint16_t relatedPort = 0;
};
// Parses the value of an a=candidate attribute ("candidate:" prefix optional).
Result<IceCandidate> parseCandidate(std::string_view value);
// "candidate:..." (without "a=").
std::string candidateLine(const IceCandidate& c);

// One side's video section and its transport, as much as the hub needs.
struct MediaDescription {
  std::string mid = "0";
  std::string iceUfrag, icePwd;
  std::vector<uint8_t> fingerprint;  // sha-256 of the DTLS certificate
  DtlsSetup setup = DtlsSetup::ActPass;
  Direction direction = Direction::SendRecv;
  std::vector<Codec> codecs;
  std::vector<HeaderExtension> extensions;
  std::vector<IceCandidate> candidates;
  bool endOfCandidates = false;
  bool rtcpMux = true;
  // The media source this side sends, when it declares one.
  uint32_t ssrc = 0, rtxSsrc = 0;
  std::string cname, streamId, trackId;
};

// Reads the first video section with its session-level defaults. Only
// "sha-256" fingerprints are accepted; mDNS and TCP candidates are skipped.
Result<MediaDescription> readMedia(const Sdp& sdp);
Result<MediaDescription> readMedia(std::string_view text);

// Writes a complete description (offer or answer) for one video section.
std::string writeSdp(const MediaDescription& m, uint64_t sessionId, bool withCandidates);

// "AB:CD:..." upper-case hex with colons, as a=fingerprint wants it.
std::string fingerprintText(const std::vector<uint8_t>& digest);

}  // namespace nimbrel::rtc
