#include "framework/bus/wire/envelope.h"

#include <cstring>
#include <stdexcept>

namespace velmarch::bus {

namespace detail {

bool try_read_u32(const std::vector<uint8_t>& in, size_t& offset, uint32_t& value) {
  if (static_cast<uint64_t>(offset) + 4 > in.size()) return false;
  const uint8_t* p = in.data() + offset;
  value = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
          static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  offset += 4;
  return true;
}

bool try_read_string(const std::vector<uint8_t>& in, size_t& offset, uint32_t length,
                     std::string& out) {
  if (static_cast<uint64_t>(offset) + length > in.size()) return false;
  out.assign(reinterpret_cast<const char*>(in.data() + offset), length);
  offset += length;
  return true;
}

}  // namespace detail

std::vector<uint8_t> encode_envelope(const Envelope& envelope) {
  size_t total = 8 + envelope.payload.size();
  for (const auto& [key, value] : envelope.fields) total += 8 + key.size() + value.size();

  // Sized once, then filled through a cursor: one allocation, no per-part
  // capacity checks.
  std::vector<uint8_t> out(total);
  uint8_t* at = out.data();
  auto put_u32 = [&at](size_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
    at[2] = static_cast<uint8_t>(value >> 16);
    at[3] = static_cast<uint8_t>(value >> 24);
    at += 4;
  };
  auto put_bytes = [&at](const void* data, size_t size) {
    if (size != 0) std::memcpy(at, data, size);
    at += size;
  };
  put_u32(envelope.fields.size());
  for (const auto& [key, value] : envelope.fields) {
    put_u32(key.size());
    put_bytes(key.data(), key.size());
    put_u32(value.size());
    put_bytes(value.data(), value.size());
  }
  put_u32(envelope.payload.size());
  put_bytes(envelope.payload.data(), envelope.payload.size());
  return out;
}

std::optional<Envelope> try_decode_envelope(const std::vector<uint8_t>& bytes) {
  size_t offset = 0;
  uint32_t count = 0;
  if (!detail::try_read_u32(bytes, offset, count)) return std::nullopt;
  // Every field needs at least its two length words: a count the input
  // cannot hold is refused before anything is reserved.
  if (count > (bytes.size() - offset) / 8) return std::nullopt;

  Envelope envelope;
  envelope.fields.reserve(count);
  std::string key;
  std::string value;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t key_length = 0;
    uint32_t value_length = 0;
    if (!detail::try_read_u32(bytes, offset, key_length) ||
        !detail::try_read_string(bytes, offset, key_length, key) ||
        !detail::try_read_u32(bytes, offset, value_length) ||
        !detail::try_read_string(bytes, offset, value_length, value)) {
      return std::nullopt;
    }
    envelope.fields.try_emplace(std::move(key), std::move(value));
  }

  uint32_t payload_length = 0;
  if (!detail::try_read_u32(bytes, offset, payload_length)) return std::nullopt;
  if (static_cast<uint64_t>(offset) + payload_length > bytes.size()) return std::nullopt;
  envelope.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                          bytes.begin() + static_cast<std::ptrdiff_t>(offset + payload_length));
  return envelope;
}

Envelope decode_envelope(const std::vector<uint8_t>& bytes) {
  auto envelope = try_decode_envelope(bytes);
  if (!envelope) throw std::invalid_argument("Envelope: truncated or malformed");
  return std::move(*envelope);
}

std::string field_or_empty(const Envelope& envelope, const std::string& key) {
  const auto it = envelope.fields.find(key);
  return it == envelope.fields.end() ? std::string() : it->second;
}

}  // namespace velmarch::bus
