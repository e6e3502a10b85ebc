// The signalling record: every message between a page and the hub is the
// JSON form of one Msg.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nimbrel::sfu {

// One camera, as downstream clients see it.
struct PeerInfo {
  std::string id;
  std::string name;
  std::string role;
  std::string slot;

  bool operator==(const PeerInfo&) const = default;
};

// One camera slot with its join link and QR code.
struct SlotInfo {
  std::string id;
  std::string label;
  std::string url;
  std::string qr;
  bool connected = false;

  bool operator==(const SlotInfo&) const = default;
};

struct Msg {
  std::string type;
  std::string role;
  std::string name;
  std::string sdp;
  std::string id;
  std::optional<PeerInfo> peer;
  std::vector<PeerInfo> peers;
  std::string error;
  std::string slot;
  std::string token;
  int64_t count = 0;
  std::vector<SlotInfo> slots;

  bool operator==(const Msg&) const = default;
};

// The JSON text of a message: keys in field order, empty strings, a zero
// count and empty lists left out. Invalid UTF-8 in a string is written as
// U+FFFD.
Result<std::string> encode(const Msg& m);

// Reads one JSON object into a Msg. Keys match without regard to case
// (Unicode simple folding, so "ſlot" is "slot"); unknown keys are ignored;
// a null leaves the field as it was. When several keys of an object match
// the same field, they are applied in the order they appear and the last
// one wins, as a decoder that walks the object would do; an exact repeat of
// a key replaces the earlier value in its original place. Anything else
// fails: text that is not one JSON object, a known key with a value of the
// wrong JSON type, a count that is fractional or out of the 64-bit range.
Result<Msg> decode(std::string_view text);

}  // namespace nimbrel::sfu
