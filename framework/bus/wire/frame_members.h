// The optional members of a bus frame and the constants of the node's wire
// path.
//
// Wire form of the optional-members field (little-endian, no gaps):
//   u16 presence mask (bit i: member i follows; bits 7..15 are 0 on sending
//   and ignored on receipt), then the present members in index order:
//     0 topic_id u16 | 1 msg_id u32 | 2 fragment_index u16 | 3 flags u8 |
//     4 origin (u32 domain, u16 node) | 5 ttl u8 | 6 uncompressed_size u32
// With every member present the field is 22 bytes long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "proto/bus/message_type.h"
#include "proto/bus/origin.h"

namespace velmarch::bus {

inline constexpr uint8_t PROTOCOL_VERSION = 2;
inline constexpr uint8_t DEFAULT_TTL = 8;
// The largest whole frame the node builds (its frame buffers hold 8192).
inline constexpr size_t MAX_PAYLOAD_SIZE = 4096;
// Frame bytes other than DATA with the optional-members field at its
// declared 64-byte maximum: 4096 - 82 leaves 4014 for DATA.
inline constexpr size_t K_MAX_FRAME_OVERHEAD = 82;
inline constexpr size_t K_MAX_DATA_FIELD_CHUNK_SIZE = MAX_PAYLOAD_SIZE - K_MAX_FRAME_OVERHEAD;
// The largest payload a send accepts and a receiver restores.
inline constexpr size_t K_MAX_MESSAGE_SIZE = 1048576;
// Payloads longer than this may travel compressed.
inline constexpr size_t K_COMPRESSION_THRESHOLD = 1024;
// Highest fragment index of a message of K_MAX_MESSAGE_SIZE bytes.
inline constexpr uint16_t K_MAX_FRAGMENT_INDEX = static_cast<uint16_t>(
    (K_MAX_MESSAGE_SIZE + K_MAX_DATA_FIELD_CHUNK_SIZE - 1) / K_MAX_DATA_FIELD_CHUNK_SIZE - 1);
inline constexpr size_t K_MAX_OPTIONAL_MEMBERS_SIZE = 22;

// Frame flags (member 3).
inline constexpr uint8_t K_FLAG_FRAGMENT = 0x01;
inline constexpr uint8_t K_FLAG_LAST_FRAGMENT = 0x02;
inline constexpr uint8_t K_FLAG_COMPRESSED = 0x04;

// The seven members as the endpoint takes them: one optional per member,
// set exactly when the member goes on the wire.
using OutgoingMembers =
    std::tuple<std::optional<uint16_t>, std::optional<uint32_t>, std::optional<uint16_t>,
               std::optional<uint8_t>, std::optional<proto::bus::Origin>, std::optional<uint8_t>,
               std::optional<uint32_t>>;

// The members of a received frame, absent ones at their defaults.
struct FrameMembers {
  uint16_t topic_id = 0;
  uint32_t msg_id = 0;
  uint16_t fragment_index = 0;
  uint8_t flags = 0;
  std::optional<proto::bus::Origin> origin;
  uint8_t ttl = DEFAULT_TTL;
  uint32_t uncompressed_size = 0;

  bool operator==(const FrameMembers&) const = default;
};

// The members one frame carries: topic_id when not 0; msg_id for EVENT,
// REQUEST and RESPONSE; fragment_index and flags together when flags is not
// 0; origin when given; ttl when not DEFAULT_TTL; uncompressed_size when
// flags has K_FLAG_COMPRESSED.
OutgoingMembers select_members(proto::bus::MessageType type, const FrameMembers& values);

// The wire form of `members`.
std::vector<uint8_t> encode_members(const OutgoingMembers& members);

// The members held in a received field. A field shorter than the mask, or a
// member cut off by the end of the field, reads as absent (and so do the
// members after it).
FrameMembers decode_members(const std::vector<uint8_t>& field);

}  // namespace velmarch::bus
