// A bus node's identity: four NUL-padded 50-byte texts and a version word,
// kept, copied and sent as its raw 204-byte image.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace proto::bus {

inline constexpr size_t K_IDENTITY_TEXT_SIZE = 50;

struct NodeIdentity {
  char name[K_IDENTITY_TEXT_SIZE] = {};
  char binary[K_IDENTITY_TEXT_SIZE] = {};  // the executable
  char group[K_IDENTITY_TEXT_SIZE] = {};
  char fourth[K_IDENTITY_TEXT_SIZE] = {};  // empty in every identity built here
  uint32_t version = 0;                    // little-endian on the wire (host order)
};

static_assert(sizeof(NodeIdentity) == 204, "NodeIdentity travels as its 204-byte image");
static_assert(std::endian::native == std::endian::little,
              "the identity image and the bus bodies assume a little-endian host");

// A zeroed identity with each text cut to its first 49 bytes (every field
// keeps a terminating NUL) and `version` stored as given. Never fails.
NodeIdentity make_identity(std::string_view name, std::string_view binary, uint32_t version,
                           std::string_view group, std::string_view fourth);

}  // namespace proto::bus

namespace velmarch::bus {

// The text of a NUL-padded field: its bytes up to the first NUL, or all `max`
// bytes when there is none.
std::string identity_field_to_string(const char* field, size_t max);

}  // namespace velmarch::bus
