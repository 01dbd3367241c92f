// The Envelope: named text fields plus an opaque byte payload, the body of
// every application-level bus event, request and reply.
//
// Wire form (all integers u32 little-endian, no magic or checksum):
//   field count N, then N x (key length, key, value length, value),
//   then payload length P and the payload.
// Keys and values are byte strings; NUL and high bytes travel unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmarch::bus {

struct Envelope {
  std::unordered_map<std::string, std::string> fields;
  std::vector<uint8_t> payload;

  bool operator==(const Envelope&) const = default;
};

// The wire form of `envelope`; fields in the map's iteration order.
std::vector<uint8_t> encode_envelope(const Envelope& envelope);

// The Envelope held at the start of `bytes` (trailing bytes are ignored), or
// no value when the bytes are truncated or malformed. A key seen twice keeps
// its first value. Never allocates more than the input can justify.
std::optional<Envelope> try_decode_envelope(const std::vector<uint8_t>& bytes);

// As try_decode_envelope; throws std::invalid_argument
// "Envelope: truncated or malformed" when there is no Envelope.
Envelope decode_envelope(const std::vector<uint8_t>& bytes);

// The text of the field `key`; empty when the envelope has none.
std::string field_or_empty(const Envelope& envelope, const std::string& key);

namespace detail {

// Reads a little-endian u32 at `offset` and advances it by 4; false (and
// nothing changed) when fewer than 4 bytes remain.
bool try_read_u32(const std::vector<uint8_t>& in, size_t& offset, uint32_t& value);

// Assigns the `length` bytes at `offset` to `out` and advances `offset`;
// false (and nothing changed) when they run past the end.
bool try_read_string(const std::vector<uint8_t>& in, size_t& offset, uint32_t length,
                     std::string& out);

}  // namespace detail

}  // namespace velmarch::bus
