/*
 * Turns RTP payloads into codec bytes appended to a caller's buffer, and tells whether a payload
 * starts a frame. The VP8 and VP9 depacketizers strip the payload descriptor. The H.264 one
 * rebuilds units with start codes from single-unit, STAP-A and FU-A packets. H.264 gathers FU-A
 * fragments across calls and VP9 keeps the last descriptor's P bit, so each stream needs its own
 * instance.
 */
#include "program/depacketizer.h"

namespace nimbrel::program {

namespace {

Error shortPayload() {
  return Error("carga RTP demasiado corta", "depack");
}

constexpr uint8_t kStartCode[] = {0, 0, 0, 1};

class VP8Depacketizer : public Depacketizer {
 public:
  Result<> unpack(std::span<const uint8_t> p, std::vector<uint8_t>& out) override {
    if (p.empty()) return shortPayload();
    // i counts descriptor bytes: one required byte, then the optional fields that the X byte
    // selects.
    size_t i = 1;
    if (p[0] & 0x80) {  // X: extension byte
      if (p.size() < 2) return shortPayload();
      const uint8_t x = p[1];
      i = 2;
      if (x & 0x80) {  // I: picture id, 7 or 15 bits
        if (p.size() <= i) return shortPayload();
        // A set high bit marks a 15-bit picture id, which takes two bytes.
        i += (p[i] & 0x80) ? 2 : 1;
      }
      if (x & 0x40) ++i;  // L: TL0PICIDX
      if (x & 0x30) ++i;  // T or K: TID/Y/KEYIDX
    }
    // This also catches optional fields that ran past the end. At least one payload byte must
    // remain.
    if (p.size() <= i) return shortPayload();
    out.insert(out.end(), p.begin() + i, p.end());
    return ok();
  }

  bool isPartitionHead(std::span<const uint8_t> p) const override {
    return !p.empty() && (p[0] & 0x10) && (p[0] & 0x07) == 0;
  }
};

class H264Depacketizer : public Depacketizer {
 public:
  Result<> unpack(std::span<const uint8_t> p, std::vector<uint8_t>& out) override {
    if (p.empty()) return shortPayload();
    const uint8_t type = p[0] & 0x1F;
    // Types 1 to 23 are single NAL units and are copied whole after a start code.
    if (type >= 1 && type <= 23) {
      out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
      out.insert(out.end(), p.begin(), p.end());
      return ok();
    }
    if (type == 24) return unpackStapA(p, out);
    if (type == 28) return unpackFuA(p, out);
    return Error("tipo de unidad NAL no soportado", "depack");
  }

  bool isPartitionHead(std::span<const uint8_t> p) const override {
    if (p.size() < 2) return false;
    const uint8_t type = p[0] & 0x1F;
    // For FU-A and FU-B only the fragment with the start bit begins a frame. Any other type counts
    // as a head.
    if (type == 28 || type == 29) return (p[1] & 0x80) != 0;
    return true;
  }

 private:
  // Every unit is checked before any is appended, so a malformed packet
  // leaves `out` as it was.
  static Result<> unpackStapA(std::span<const uint8_t> p, std::vector<uint8_t>& out) {
    size_t i = 1, units = 0;
    while (i < p.size()) {
      // The first pass only validates. Each unit needs a two-byte size and that many bytes after
      // it, and a zero size is rejected.
      if (p.size() - i < 2) return shortPayload();
      const size_t n = size_t(p[i]) << 8 | p[i + 1];
      if (n == 0 || p.size() - i - 2 < n) return Error("STAP-A mal formado", "depack");
      i += 2 + n;
      ++units;
    }
    if (units == 0) return shortPayload();
    // For example, p = [hdr, 0,2, a,b, 0,1, c] appends 00 00 00 01 a b 00 00 00 01 c.
    for (i = 1; i < p.size();) {
      const size_t n = size_t(p[i]) << 8 | p[i + 1];
      out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
      out.insert(out.end(), p.begin() + i + 2, p.begin() + i + 2 + n);
      i += 2 + n;
    }
    return ok();
  }

  // A start fragment begins a new unit: what a lost end fragment left
  // behind must not be glued onto it.
  Result<> unpackFuA(std::span<const uint8_t> p, std::vector<uint8_t>& out) {
    if (p.size() < 3) return shortPayload();
    const bool start = p[1] & 0x80, end = p[1] & 0x40;
    if (start) {
      fua_.clear();
      // The NAL header combines the indicator's F and NRI bits with the FU header's type.
      // Indicator 0x7C with FU header 0x85 gives 0x65.
      fua_.push_back(uint8_t((p[0] & 0xE0) | (p[1] & 0x1F)));
    } else if (fua_.empty()) {
      // A middle or end fragment with nothing gathered means the start fragment was lost.
      return Error("fragmento FU-A sin inicio", "depack");
    }
    fua_.insert(fua_.end(), p.begin() + 2, p.end());
    // The unit goes into out only when its end fragment arrives; until then out is unchanged.
    if (end) {
      out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
      out.insert(out.end(), fua_.begin(), fua_.end());
      fua_.clear();
    }
    return ok();
  }

  std::vector<uint8_t> fua_;  // the unit being gathered, header first
};

}  // namespace

std::unique_ptr<Depacketizer> newVP8Depacketizer() {
  return std::make_unique<VP8Depacketizer>();
}
std::unique_ptr<Depacketizer> newH264Depacketizer() {
  return std::make_unique<H264Depacketizer>();
}

Result<> VP9Depacketizer::unpack(std::span<const uint8_t> p, std::vector<uint8_t>& out) {
  if (p.empty()) return shortPayload();
  const uint8_t b = p[0];
  // The flags say which fields follow: picture id, layer indices, flexible-mode references and the
  // scalability structure. P marks an inter-predicted frame.
  const bool I = b & 0x80, P = b & 0x40, L = b & 0x20, F = b & 0x10, V = b & 0x02;
  size_t i = 1;
  auto need = [&](size_t n) { return p.size() >= i + n; };
  if (I) {
    if (!need(1)) return shortPayload();
    i += (p[i] & 0x80) ? 2 : 1;
  }
  if (L) i += F ? 1 : 2;  // layer indices, plus TL0PICIDX in non-flexible mode
  if (F && P) {           // up to three reference indices, N chains them
    for (int k = 0;; ++k) {
      // Running out of bytes, or a fourth chained reference, is rejected.
      if (!need(1) || k == 3) return Error("descriptor VP9 mal formado", "depack");
      if (!(p[i++] & 0x01)) break;
    }
  }
  if (V) {  // scalability structure
    if (!need(1)) return shortPayload();
    const uint8_t ss = p[i++];
    // The top three bits hold the number of spatial layers minus one.
    const size_t spatial = (ss >> 5) + 1;
    if (ss & 0x10) i += 4 * spatial;  // Y: resolutions
    if (ss & 0x08) {                  // G: picture group description
      if (!need(1)) return shortPayload();
      const size_t groups = p[i++];
      for (size_t g = 0; g < groups; ++g) {
        if (!need(1)) return shortPayload();
        // Each group entry is one byte plus as many reference bytes as its two R bits give.
        i += 1 + ((p[i] >> 2) & 0x03);
      }
    }
  }
  if (!need(1)) return shortPayload();
  // p_ is set only after the whole descriptor parsed, so a rejected packet leaves the earlier
  // value in place.
  p_ = P;
  out.insert(out.end(), p.begin() + i, p.end());
  return ok();
}

bool VP9Depacketizer::isPartitionHead(std::span<const uint8_t> p) const {
  // The B bit marks the first packet of a VP9 frame.
  return !p.empty() && (p[0] & 0x08);
}

}  // namespace nimbrel::program
