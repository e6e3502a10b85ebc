/*
 * Parses SDP text into session-level attributes and media sections, reads the first video section
 * into a MediaDescription, and writes such a description back out as a full session. readMedia
 * calls readTransport, readCodecs, readExtensionsAndCandidates and readSsrcs in that order on the
 * same output. The order matters: a media-level a=msid found by readExtensionsAndCandidates keeps
 * priority over the msid of an a=ssrc line, because readSsrcs only fills streamId while it is
 * empty. Failures come back as Error values tagged "invalid", except a declined video section,
 * which is tagged "rejected".
 */
#include "rtc/sdp.h"

#include <charconv>
#include <map>

#include "base/strings.h"

namespace nimbrel::rtc {

namespace {

Error sdpError(const std::string& what) {
  return Error("SDP no válido: " + what, "invalid");
}

// Splits on runs of spaces and tabs and drops empty tokens, so "a  b\t" gives {"a","b"}. The views
// point into `s`, which must outlive the result.
std::vector<std::string_view> splitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

template <class T>
bool parseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Splits at the first colon only, so values that contain colons, such as fingerprints, stay whole.
// A line with no colon becomes a name with an empty value, which is how flags like rtcp-mux are
// stored.
SdpAttribute parseAttribute(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {std::string(line), {}};
  return {std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))};
}

// Returns the first match only. A flag that is present yields an empty string rather than nullopt,
// which is what SdpSection::has relies on.
std::optional<std::string> findAttr(const std::vector<SdpAttribute>& attrs, std::string_view name) {
  for (const auto& a : attrs) {
    if (a.name == name) return a.value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> SdpSection::attr(std::string_view name) const {
  return findAttr(attributes, name);
}

// Every matching value in document order, duplicates included.
std::vector<std::string> SdpSection::attrs(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& a : attributes) {
    if (a.name == name) out.push_back(a.value);
  }
  return out;
}

Result<Sdp> parseSdp(std::string_view text) {
  Sdp sdp;
  bool sawVersion = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A final line without a newline is still processed; after it `text` becomes empty and the
    // loop ends.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // A one-character line, or a line whose second character is not '=', fails the whole parse,
    // not just that line.
    if (line.size() < 2 || line[1] != '=') return sdpError("línea sin \"=\"");
    char type = line[0];
    std::string_view value = line.substr(2);
    // The first non-blank line must be exactly "v=0"; anything before it is an error.
    if (!sawVersion) {
      if (type != 'v' || value != "0") return sdpError("falta v=0");
      sawVersion = true;
      continue;
    }
    // For "video 9/2 UDP/TLS/RTP/SAVPF 96 97" the port count after the slash is dropped, giving
    // port 9, proto "UDP/TLS/RTP/SAVPF" and formats "96" and "97".
    if (type == 'm') {
      auto parts = splitSpaces(value);
      if (parts.size() < 3) return sdpError("línea m= incompleta");
      SdpSection section;
      section.kind = std::string(parts[0]);
      std::string_view port = parts[1];
      if (size_t slash = port.find('/'); slash != std::string_view::npos)
        port = port.substr(0, slash);
      if (!parseNumber(port, section.port)) return sdpError("puerto de m= no válido");
      section.proto = std::string(parts[2]);
      for (size_t i = 3; i < parts.size(); ++i) section.formats.emplace_back(parts[i]);
      sdp.media.push_back(std::move(section));
    } else if (type == 'a') {
      auto attr = parseAttribute(value);
      if (sdp.media.empty())
        sdp.attributes.push_back(std::move(attr));
      else
        sdp.media.back().attributes.push_back(std::move(attr));
    }
  }
  // Only reached when the text held nothing but blank lines.
  if (!sawVersion) return sdpError("vacío");
  return sdp;
}

const char* directionName(Direction d) {
  switch (d) {
    case Direction::SendRecv:
      return "sendrecv";
    case Direction::SendOnly:
      return "sendonly";
    case Direction::RecvOnly:
      return "recvonly";
    case Direction::Inactive:
      return "inactive";
  }
  // Reached only for a value outside the four enumerators.
  return "sendrecv";
}

// Expects foundation, component, transport, priority, address, port, the literal "typ" and a type,
// followed by key/value pairs. A transport of "UDP" is stored as "udp".
Result<IceCandidate> parseCandidate(std::string_view value) {
  if (startsWith(value, "a=")) value.remove_prefix(2);
  if (startsWith(value, "candidate:")) value.remove_prefix(10);
  auto parts = splitSpaces(value);
  if (parts.size() < 8 || parts[6] != "typ") return sdpError("candidato incompleto");
  IceCandidate c;
  c.foundation = std::string(parts[0]);
  c.transport = toLower(parts[2]);
  c.address = std::string(parts[4]);
  c.type = std::string(parts[7]);
  if (!parseNumber(parts[1], c.component) || !parseNumber(parts[3], c.priority) ||
      !parseNumber(parts[5], c.port)) {
    return sdpError("candidato con números no válidos");
  }
  // Walks the key/value pairs from index 8. Unknown keys such as generation are skipped, an odd
  // trailing token is ignored, and raddr without rport leaves relatedPort at 0.
  for (size_t i = 8; i + 1 < parts.size(); i += 2) {
    if (parts[i] == "raddr") c.relatedAddress = std::string(parts[i + 1]);
    if (parts[i] == "rport" && !parseNumber(parts[i + 1], c.relatedPort)) {
      return sdpError("candidato con rport no válido");
    }
  }
  return c;
}

std::string candidateLine(const IceCandidate& c) {
  std::string out =
      strf("candidate:%s %u %s %u %s %u typ %s", c.foundation.c_str(), c.component,
           c.transport.c_str(), c.priority, c.address.c_str(), unsigned(c.port), c.type.c_str());
  // raddr and rport are written only together and only when relatedAddress is set; rport is then
  // printed even when it is 0.
  if (!c.relatedAddress.empty()) {
    out += strf(" raddr %s rport %u", c.relatedAddress.c_str(), unsigned(c.relatedPort));
  }
  return out;
}

// {0xAB, 0x01} becomes "AB:01"; an empty digest gives "".
std::string fingerprintText(const std::vector<uint8_t>& digest) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < digest.size(); ++i) {
    if (i) out += ':';
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

namespace {

// Accepts only "sha-256" (any case) followed by colon-separated hex pairs.
Result<std::vector<uint8_t>> parseFingerprint(std::string_view value) {
  auto parts = splitSpaces(value);
  if (parts.size() != 2) return sdpError("a=fingerprint incompleto");
  if (!iequals(parts[0], "sha-256")) {
    return Error(strf("huella DTLS %s no admitida", std::string(parts[0]).c_str()), "invalid");
  }
  std::vector<uint8_t> out;
  std::string_view hex = parts[1];
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Advances three characters per byte: two hex digits and a colon. The colon is required
  // everywhere except after the last pair, so a trailing "AB:" fails the length check at i = 3.
  for (size_t i = 0; i < hex.size(); i += 3) {
    if (i + 2 > hex.size()) return sdpError("huella mal formada");
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0 || (i + 2 < hex.size() && hex[i + 2] != ':')) {
      return sdpError("huella mal formada");
    }
    out.push_back(uint8_t(hi * 16 + lo));
  }
  // The text must decode to exactly 32 bytes, which is 95 characters including the colons.
  if (out.size() != 32) return sdpError("huella sha-256 de largo incorrecto");
  return out;
}

// "96 VP8/90000" -> capability without feedback.
bool parseRtpmap(std::string_view value, uint8_t& pt, std::string& name, uint32_t& clock,
                 uint16_t& channels) {
  // "96 VP8/90000" gives pt 96, name "VP8", clock 90000 and channels 0; "111 opus/48000/2" gives
  // channels 2. On failure, some output parameters may already have been written.
  auto parts = splitSpaces(value);
  if (parts.size() != 2) return false;
  unsigned ptNum = 0;
  if (!parseNumber(parts[0], ptNum) || ptNum > 127) return false;
  pt = uint8_t(ptNum);
  std::string_view enc = parts[1];
  size_t slash = enc.find('/');
  if (slash == std::string_view::npos) return false;
  name = std::string(enc.substr(0, slash));
  std::string_view rest = enc.substr(slash + 1);
  size_t slash2 = rest.find('/');
  channels = 0;
  if (slash2 != std::string_view::npos) {
    if (!parseNumber(rest.substr(slash2 + 1), channels)) return false;
    rest = rest.substr(0, slash2);
  }
  return parseNumber(rest, clock);
}

// Splits "<pt> rest" into the payload type (or "*" as -1) and the rest.
bool splitPt(std::string_view value, int& pt, std::string_view& rest) {
  // "* nack" gives pt -1 and rest "nack"; "96" with no space gives pt 96 and an empty rest.
  size_t sp = value.find(' ');
  std::string_view head = value.substr(0, sp);
  rest = sp == std::string_view::npos ? std::string_view() : trim(value.substr(sp + 1));
  if (head == "*") {
    pt = -1;
    return true;
  }
  unsigned n = 0;
  if (!parseNumber(head, n) || n > 127) return false;
  pt = int(n);
  return true;
}

void readSsrcs(const SdpSection& m, MediaDescription& out) {
  // The first FID group whose two ids both parse sets the primary and RTX SSRCs; later groups are
  // ignored.
  for (const auto& g : m.attrs("ssrc-group")) {
    auto parts = splitSpaces(g);
    if (parts.size() >= 3 && parts[0] == "FID") {
      uint32_t a = 0, b = 0;
      if (parseNumber(parts[1], a) && parseNumber(parts[2], b)) {
        out.ssrc = a;
        out.rtxSsrc = b;
        break;
      }
    }
  }
  for (const auto& s : m.attrs("ssrc")) {
    size_t sp = s.find(' ');
    uint32_t id = 0;
    if (!parseNumber(std::string_view(s).substr(0, sp), id)) continue;
    // Without a FID group, the first parseable a=ssrc id becomes the primary SSRC.
    if (out.ssrc == 0) out.ssrc = id;
    // Only lines for the primary SSRC are read. The last cname wins, and msid is taken only while
    // streamId is still empty.
    if (id != out.ssrc || sp == std::string::npos) continue;
    std::string_view attr = std::string_view(s).substr(sp + 1);
    if (startsWith(attr, "cname:")) out.cname = std::string(attr.substr(6));
    if (startsWith(attr, "msid:") && out.streamId.empty()) {
      auto ids = splitSpaces(attr.substr(5));
      if (!ids.empty()) out.streamId = std::string(ids[0]);
      if (ids.size() > 1) out.trackId = std::string(ids[1]);
    }
  }
}

}  // namespace

namespace {

// The session's transport: ICE credentials, the DTLS fingerprint and role,
// the direction and the flags; a media section's own value wins over the
// session's.
Result<> readTransport(const Sdp& sdp, const SdpSection& m, MediaDescription& out) {
  // Looks in the media section first and falls back to the session level.
  auto pick = [&](std::string_view name) -> std::optional<std::string> {
    if (auto v = m.attr(name)) return v;
    return findAttr(sdp.attributes, name);
  };
  // A missing a=mid yields "", which replaces the struct's default "0".
  out.mid = m.attr("mid").value_or("");
  out.iceUfrag = pick("ice-ufrag").value_or("");
  out.icePwd = pick("ice-pwd").value_or("");
  if (out.iceUfrag.empty() || out.icePwd.empty()) return sdpError("faltan credenciales ICE");
  auto fp = pick("fingerprint");
  if (!fp) return sdpError("falta a=fingerprint");
  auto digest = parseFingerprint(*fp);
  if (!digest) return std::move(digest).error();
  out.fingerprint = std::move(*digest);
  // No a=setup is treated as actpass.
  std::string setup = pick("setup").value_or("actpass");
  if (setup == "active")
    out.setup = DtlsSetup::Active;
  else if (setup == "passive")
    out.setup = DtlsSetup::Passive;
  else if (setup == "actpass")
    out.setup = DtlsSetup::ActPass;
  else
    return sdpError("a=setup desconocido: " + setup);
  out.direction = Direction::SendRecv;
  // A media-level direction ends the search immediately. Session-level matches are only
  // remembered, so when just session flags exist, the last one in this list order wins. Example:
  // session sendonly plus media recvonly yields RecvOnly.
  for (auto d :
       {Direction::SendOnly, Direction::RecvOnly, Direction::Inactive, Direction::SendRecv}) {
    if (m.has(directionName(d)) || findAttr(sdp.attributes, directionName(d))) {
      out.direction = d;
      if (m.has(directionName(d))) break;
    }
  }
  // Read from the media section only; when absent it becomes false even though the struct defaults
  // to true.
  out.rtcpMux = m.has("rtcp-mux");
  out.endOfCandidates = m.has("end-of-candidates") || findAttr(sdp.attributes, "end-of-candidates");
  return ok();
}

// Codecs in the order of the m= line: rtpmap per format, then fmtp,
// rtcp-fb and the rtx apt.
Result<> readCodecs(const SdpSection& m, MediaDescription& out) {
  // Payload types map to codecs; rtxApt maps each RTX payload type to its apt, and order keeps the
  // m= line sequence.
  std::map<int, Codec> byPt;
  std::map<int, int> rtxApt;  // rtx pt -> apt
  std::vector<int> order;
  for (const auto& f : m.formats) {
    int pt = 0;
    // Formats that are not numbers from 0 to 127 are left out of the order.
    if (!parseNumber(std::string_view(f), pt) || pt < 0 || pt > 127) continue;
    order.push_back(pt);
  }
  for (const auto& v : m.attrs("rtpmap")) {
    uint8_t pt = 0;
    std::string name;
    uint32_t clock = 0;
    uint16_t channels = 0;
    if (!parseRtpmap(v, pt, name, clock, channels)) return sdpError("a=rtpmap mal formado");
    // RTX entries start with apt -1 until an fmtp line supplies one; an RTX type without a usable
    // apt ends up attached to no codec.
    if (iequals(name, "rtx")) {
      rtxApt[pt] = -1;
      continue;
    }
    Codec c;
    c.params.payloadType = pt;
    // The MIME type is always prefixed "video/", whatever the section kind.
    c.params.capability.mimeType = "video/" + name;
    c.params.capability.clockRate = clock;
    c.params.capability.channels = channels;
    byPt[pt] = std::move(c);
  }
  for (const auto& v : m.attrs("fmtp")) {
    int pt = 0;
    std::string_view rest;
    // A malformed fmtp line fails the whole read; an fmtp line for an unmapped payload type is
    // simply ignored.
    if (!splitPt(v, pt, rest)) return sdpError("a=fmtp mal formado");
    if (rtxApt.count(pt)) {
      auto apt = fmtpValue(std::string(rest), "apt");
      int a = -1;
      if (apt && parseNumber(std::string_view(*apt), a)) rtxApt[pt] = a;
    } else if (auto it = byPt.find(pt); it != byPt.end()) {
      it->second.params.capability.sdpFmtpLine = std::string(rest);
    }
  }
  for (const auto& v : m.attrs("rtcp-fb")) {
    int pt = 0;
    std::string_view rest;
    // Unlike fmtp, a malformed rtcp-fb line is skipped rather than failing.
    if (!splitPt(v, pt, rest) || rest.empty()) continue;
    auto words = splitSpaces(rest);
    RtcpFeedback fb{std::string(words[0]), words.size() > 1 ? std::string(words[1]) : ""};
    // A "*" entry (pt -1) applies to every mapped non-RTX codec. hasFeedback prevents adding the
    // same type and parameter twice.
    for (auto& [p, c] : byPt) {
      if (pt != -1 && p != pt) continue;
      if (!hasFeedback(c.params.capability, fb.type, fb.parameter)) {
        c.params.capability.rtcpFeedback.push_back(fb);
      }
    }
  }
  // If two RTX types name the same apt, the higher one wins, because std::map iterates in
  // ascending order.
  for (const auto& [rtx, apt] : rtxApt) {
    if (auto it = byPt.find(apt); it != byPt.end()) it->second.rtxPayloadType = uint8_t(rtx);
  }
  // Formats without an a=rtpmap line, and the RTX types themselves, do not appear in codecs.
  for (int pt : order) {
    if (auto it = byPt.find(pt); it != byPt.end()) out.codecs.push_back(it->second);
  }
  return ok();
}

// Header extensions (ids 1..255), UDP candidates of component 1 (mDNS names
// cannot be reached from here) and the stream and track ids.
void readExtensionsAndCandidates(const SdpSection& m, MediaDescription& out) {
  for (const auto& v : m.attrs("extmap")) {
    auto parts = splitSpaces(v);
    if (parts.size() < 2) continue;
    std::string_view idText = parts[0];
    // "2/sendonly urn:..." gives id 2; the direction suffix is dropped.
    if (size_t slash = idText.find('/'); slash != std::string_view::npos) {
      idText = idText.substr(0, slash);
    }
    unsigned id = 0;
    if (!parseNumber(idText, id) || id == 0 || id > 255) continue;
    out.extensions.push_back({uint8_t(id), std::string(parts[1])});
  }
  for (const auto& v : m.attrs("candidate")) {
    auto c = parseCandidate(v);
    if (!c) continue;
    // Keeps only UDP candidates of component 1 whose address does not end in ".local".
    if (c->transport != "udp" || c->component != 1 || endsWith(c->address, ".local")) continue;
    out.candidates.push_back(std::move(*c));
  }
  if (auto msid = m.attr("msid")) {
    auto ids = splitSpaces(*msid);
    if (!ids.empty()) out.streamId = std::string(ids[0]);
    if (ids.size() > 1) out.trackId = std::string(ids[1]);
  }
}

}  // namespace

Result<MediaDescription> readMedia(const Sdp& sdp) {
  const SdpSection* video = nullptr;
  for (const auto& m : sdp.media) {
    // Only the first video section is used; any others are ignored.
    if (m.kind == "video") {
      video = &m;
      break;
    }
  }
  if (video == nullptr) return sdpError("no hay sección de video");
  // Port 0 marks a declined section.
  if (video->port == 0) return Error("la sección de video fue rechazada", "rejected");
  MediaDescription out;
  // The call order matters: readSsrcs must run after readExtensionsAndCandidates so that a
  // media-level msid is kept.
  if (auto r = readTransport(sdp, *video, out); !r) return std::move(r).error();
  if (auto r = readCodecs(*video, out); !r) return std::move(r).error();
  readExtensionsAndCandidates(*video, out);
  readSsrcs(*video, out);
  return out;
}

Result<MediaDescription> readMedia(std::string_view text) {
  auto sdp = parseSdp(text);
  if (!sdp) return std::move(sdp).error();
  return readMedia(*sdp);
}

std::string writeSdp(const MediaDescription& m, uint64_t sessionId, bool withCandidates) {
  std::string s;
  auto line = [&s](const std::string& l) {
    s += l;
    s += "\r\n";
  };
  line("v=0");
  line(strf("o=- %llu 2 IN IP4 127.0.0.1", static_cast<unsigned long long>(sessionId)));
  line("s=-");
  line("t=0 0");
  // BUNDLE lists only this one mid.
  line("a=group:BUNDLE " + m.mid);
  line("a=extmap-allow-mixed");
  line("a=msid-semantic: WMS *");
  std::string pts;
  // Each codec's payload type is followed by its RTX type; an rtxPayloadType of 0 means the codec
  // has none.
  for (const auto& c : m.codecs) {
    pts += strf(" %u", unsigned(c.params.payloadType));
    if (c.rtxPayloadType) pts += strf(" %u", unsigned(c.rtxPayloadType));
  }
  line("m=video 9 UDP/TLS/RTP/SAVPF" + pts);
  line("c=IN IP4 0.0.0.0");
  line("a=rtcp:9 IN IP4 0.0.0.0");
  line("a=ice-ufrag:" + m.iceUfrag);
  line("a=ice-pwd:" + m.icePwd);
  line("a=fingerprint:sha-256 " + fingerprintText(m.fingerprint));
  line(std::string("a=setup:") + (m.setup == DtlsSetup::ActPass  ? "actpass"
                                  : m.setup == DtlsSetup::Active ? "active"
                                                                 : "passive"));
  line("a=mid:" + m.mid);
  for (const auto& e : m.extensions) line(strf("a=extmap:%u ", unsigned(e.id)) + e.uri);
  line(std::string("a=") + directionName(m.direction));
  // The msid and ssrc lines are emitted only when this side sends and declares an SSRC.
  bool sends = m.direction == Direction::SendRecv || m.direction == Direction::SendOnly;
  if (sends && m.ssrc != 0) line("a=msid:" + m.streamId + " " + m.trackId);
  if (m.rtcpMux) line("a=rtcp-mux");
  line("a=rtcp-rsize");
  for (const auto& c : m.codecs) {
    const auto& cap = c.params.capability;
    unsigned pt = c.params.payloadType;
    // Takes the subtype after the slash. Without a slash, find returns npos, npos + 1 wraps to 0,
    // and the whole string is used.
    std::string name = cap.mimeType.substr(cap.mimeType.find('/') + 1);
    std::string map = strf("a=rtpmap:%u %s/%u", pt, name.c_str(), cap.clockRate);
    // A channel count of 0 or 1 is omitted from the rtpmap line.
    if (cap.channels > 1) map += strf("/%u", unsigned(cap.channels));
    line(map);
    for (const auto& fb : cap.rtcpFeedback) {
      line(strf("a=rtcp-fb:%u ", pt) + fb.type + (fb.parameter.empty() ? "" : " " + fb.parameter));
    }
    if (!cap.sdpFmtpLine.empty()) line(strf("a=fmtp:%u ", pt) + cap.sdpFmtpLine);
    if (c.rtxPayloadType) {
      // The RTX rtpmap reuses the codec's clock rate, and its fmtp line points back to the codec
      // through apt.
      line(strf("a=rtpmap:%u rtx/%u", unsigned(c.rtxPayloadType), cap.clockRate));
      line(strf("a=fmtp:%u apt=%u", unsigned(c.rtxPayloadType), pt));
    }
  }
  if (sends && m.ssrc != 0) {
    if (m.rtxSsrc != 0) line(strf("a=ssrc-group:FID %u %u", m.ssrc, m.rtxSsrc));
    // An RTX SSRC of 0 is skipped, so only the primary gets cname and msid lines.
    for (uint32_t id : {m.ssrc, m.rtxSsrc}) {
      if (id == 0) continue;
      line(strf("a=ssrc:%u cname:", id) + m.cname);
      line(strf("a=ssrc:%u msid:", id) + m.streamId + " " + m.trackId);
    }
  }
  // a=end-of-candidates is written after the candidate list even when that list is empty.
  if (withCandidates) {
    for (const auto& c : m.candidates) line("a=" + candidateLine(c));
    line("a=end-of-candidates");
  }
  return s;
}

}  // namespace nimbrel::rtc
