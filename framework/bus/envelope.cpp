#include "framework/bus/envelope.h"

#include <stdexcept>

namespace velmarch::bus {

namespace detail {

void append_u32(std::vector<uint8_t>& out, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  out.insert(out.end(), bytes, bytes + 4);
}

void append_bytes(std::vector<uint8_t>& out, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + size);
}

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

  std::vector<uint8_t> out;
  out.reserve(total);
  detail::append_u32(out, static_cast<uint32_t>(envelope.fields.size()));
  for (const auto& [key, value] : envelope.fields) {
    detail::append_u32(out, static_cast<uint32_t>(key.size()));
    detail::append_bytes(out, key.data(), key.size());
    detail::append_u32(out, static_cast<uint32_t>(value.size()));
    detail::append_bytes(out, value.data(), value.size());
  }
  detail::append_u32(out, static_cast<uint32_t>(envelope.payload.size()));
  detail::append_bytes(out, envelope.payload.data(), envelope.payload.size());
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

}  // namespace velmarch::bus
