// The network map that every node serves on "bus.discover_network": the
// request body and the recursive map of domains, hubs, modules and topics.
//
// Integers are little-endian; a text is a u16 length and its bytes; a list
// a u16 count and its entries; a bool in the map a u16 (0 or 1).
//   request: u8 depth, u16 n, n x u32 visited, u8 flag
//   domain:  u32 domain, u16 hub count, hubs, u16 child count, children
//   hub:     u32 address, text name, u32 version, u16 module count, modules
//   module:  u32 address, text name, u16 topic count, topics
//   topic:   text name, text description, u16 kind, u16 flag,
//            u16 param count, params (text name, text description, u16 flag)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/bus/wire/discovery_body.h"

namespace proto::bus {

struct DiscoverNetworkRequest {
  uint8_t depth = 0;              // further levels of domains to ask
  std::vector<uint32_t> visited;  // domains the walk has covered
  bool flag = true;               // include the registry; cache allowed

  // The request body: 4 + 4 * visited bytes.
  std::vector<uint8_t> build() const;
  // No value for an empty body, one of 1 or 2 bytes, or a visited list that
  // runs past the end; a missing flag byte reads as true.
  static std::optional<DiscoverNetworkRequest> parse(const std::vector<uint8_t>& body);

  bool operator==(const DiscoverNetworkRequest&) const = default;
};

struct ModuleSummary {
  uint32_t address = 0;
  std::string name;
  std::vector<TopicDescription> topics;

  bool operator==(const ModuleSummary&) const = default;
};

struct HubSummary {
  uint32_t address = 0;
  std::string name;
  uint32_t version = 0;
  std::vector<ModuleSummary> modules;

  bool operator==(const HubSummary&) const = default;
};

struct NetworkDomain {
  uint32_t domain = 0;
  std::vector<HubSummary> hubs;
  std::vector<NetworkDomain> children;

  bool operator==(const NetworkDomain&) const = default;
};

// Deepest nesting of children the decoder follows; a deeper map gives no
// value.
inline constexpr size_t K_MAX_NETWORK_MAP_DEPTH = 32;

// The map body. A text longer than 65,535 bytes is cut to that length and a
// list keeps its first 65,535 entries, so every length and count is exact.
std::vector<uint8_t> encode_network_domain(const NetworkDomain& domain);

// The map at the start of `body` (trailing bytes are ignored); no value when
// any part runs past the end or children nest deeper than
// K_MAX_NETWORK_MAP_DEPTH.
std::optional<NetworkDomain> decode_network_domain(const std::vector<uint8_t>& body);

namespace detail {

void encode_u16(std::vector<uint8_t>& out, uint16_t value);
void encode_u32(std::vector<uint8_t>& out, uint32_t value);
void encode_string(std::vector<uint8_t>& out, const std::string& text);
void encode_network_domain(std::vector<uint8_t>& out, const NetworkDomain& domain);

// Each reads at `offset` and advances it; false, leaving `value` and
// `offset` unchanged, when the value does not fit.
bool decode_u16(const std::vector<uint8_t>& in, size_t& offset, uint16_t& value);
bool decode_u32(const std::vector<uint8_t>& in, size_t& offset, uint32_t& value);
bool decode_string(const std::vector<uint8_t>& in, size_t& offset, std::string& value);
bool decode_network_domain(const std::vector<uint8_t>& in, size_t& offset, NetworkDomain& value,
                           size_t depth = 0);

}  // namespace detail

}  // namespace proto::bus
