#include "framework/bus/wire/frame_members.h"

#include <cstring>

namespace velmarch::bus {

namespace {

using proto::bus::MessageType;
using proto::bus::Origin;

bool carries_msg_id(MessageType type) {
  return type == MessageType::EVENT || type == MessageType::REQUEST ||
         type == MessageType::RESPONSE;
}

template <typename T>
void append_le(std::vector<uint8_t>& out, T value) {
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));  // little-endian host
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

void append_member(std::vector<uint8_t>& out, const Origin& origin) {
  append_le(out, origin.domain);
  append_le(out, origin.node);
}

template <typename T>
void append_member(std::vector<uint8_t>& out, T value) {
  append_le(out, value);
}

// Reads one little-endian T at `offset`; false when it does not fit.
template <typename T>
bool read_le(const std::vector<uint8_t>& in, size_t& offset, T& value) {
  if (in.size() - offset < sizeof(T)) return false;
  std::memcpy(&value, in.data() + offset, sizeof(T));
  offset += sizeof(T);
  return true;
}

}  // namespace

OutgoingMembers select_members(MessageType type, const FrameMembers& values) {
  OutgoingMembers members;
  if (values.topic_id != 0) std::get<0>(members) = values.topic_id;
  if (carries_msg_id(type)) std::get<1>(members) = values.msg_id;
  if (values.flags != 0) {
    std::get<2>(members) = values.fragment_index;
    std::get<3>(members) = values.flags;
  }
  if (values.origin) std::get<4>(members) = *values.origin;
  if (values.ttl != DEFAULT_TTL) std::get<5>(members) = values.ttl;
  if ((values.flags & K_FLAG_COMPRESSED) != 0) std::get<6>(members) = values.uncompressed_size;
  return members;
}

std::vector<uint8_t> encode_members(const OutgoingMembers& members) {
  std::vector<uint8_t> out(2, 0);
  uint16_t mask = 0;
  auto add = [&](int bit, const auto& member) {
    if (!member) return;
    mask = static_cast<uint16_t>(mask | (1u << bit));
    append_member(out, *member);
  };
  add(0, std::get<0>(members));
  add(1, std::get<1>(members));
  add(2, std::get<2>(members));
  add(3, std::get<3>(members));
  add(4, std::get<4>(members));
  add(5, std::get<5>(members));
  add(6, std::get<6>(members));
  std::memcpy(out.data(), &mask, sizeof(mask));
  return out;
}

FrameMembers decode_members(const std::vector<uint8_t>& field) {
  FrameMembers values;
  size_t offset = 0;
  uint16_t mask = 0;
  if (!read_le(field, offset, mask)) return values;
  auto has = [mask](int bit) { return (mask & (1u << bit)) != 0; };
  // A member that does not fit ends the reading; it and the members after it
  // keep their defaults (read_le leaves a value untouched when it fails).
  if (has(0) && !read_le(field, offset, values.topic_id)) return values;
  if (has(1) && !read_le(field, offset, values.msg_id)) return values;
  if (has(2) && !read_le(field, offset, values.fragment_index)) return values;
  if (has(3) && !read_le(field, offset, values.flags)) return values;
  if (has(4)) {
    Origin origin;
    if (!read_le(field, offset, origin.domain) || !read_le(field, offset, origin.node)) {
      return values;
    }
    values.origin = origin;
  }
  if (has(5) && !read_le(field, offset, values.ttl)) return values;
  if (has(6)) read_le(field, offset, values.uncompressed_size);
  return values;
}

}  // namespace velmarch::bus
