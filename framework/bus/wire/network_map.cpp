#include "framework/bus/wire/network_map.h"

#include <algorithm>
#include <cstring>

namespace proto::bus {

namespace detail {

namespace {

constexpr size_t K_MAX_U16 = 0xFFFF;

uint16_t clamped_count(size_t count) { return static_cast<uint16_t>(std::min(count, K_MAX_U16)); }

template <typename T>
void append_le(std::vector<uint8_t>& out, T value) {
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

template <typename T>
bool read_le(const std::vector<uint8_t>& in, size_t& offset, T& value) {
  if (offset > in.size() || in.size() - offset < sizeof(T)) return false;
  std::memcpy(&value, in.data() + offset, sizeof(T));
  offset += sizeof(T);
  return true;
}

void encode_bool(std::vector<uint8_t>& out, bool value) { encode_u16(out, value ? 1 : 0); }

bool decode_bool(const std::vector<uint8_t>& in, size_t& offset, bool& value) {
  uint16_t raw = 0;
  if (!decode_u16(in, offset, raw)) return false;
  value = raw != 0;
  return true;
}

// A u16 count (at most 65,535 entries are written) and each entry.
template <typename T, typename EncodeEntry>
void encode_list(std::vector<uint8_t>& out, const std::vector<T>& list, EncodeEntry encode_entry) {
  const uint16_t count = clamped_count(list.size());
  encode_u16(out, count);
  for (uint16_t i = 0; i < count; ++i) encode_entry(out, list[i]);
}

// A u16 count and that many entries. A count that the remaining bytes
// cannot hold, at `min_entry_size` bytes an entry, fails before anything is
// allocated for it.
template <typename T, typename DecodeEntry>
bool decode_list(const std::vector<uint8_t>& in, size_t& offset, size_t min_entry_size,
                 std::vector<T>& list, DecodeEntry decode_entry) {
  uint16_t count = 0;
  if (!decode_u16(in, offset, count)) return false;
  if ((in.size() - offset) / min_entry_size < count) return false;
  list.resize(count);
  for (T& entry : list) {
    if (!decode_entry(in, offset, entry)) return false;
  }
  return true;
}

// Smallest encoded size of one entry of each list.
constexpr size_t K_MIN_PARAM_SIZE = 6;
constexpr size_t K_MIN_TOPIC_SIZE = 10;
constexpr size_t K_MIN_MODULE_SIZE = 8;
constexpr size_t K_MIN_HUB_SIZE = 12;
constexpr size_t K_MIN_DOMAIN_SIZE = 8;

void encode_param(std::vector<uint8_t>& out, const TopicParam& param) {
  encode_string(out, param.name);
  encode_string(out, param.description);
  encode_bool(out, param.flag);
}

void encode_topic(std::vector<uint8_t>& out, const TopicDescription& topic) {
  encode_string(out, topic.name);
  encode_string(out, topic.description);
  encode_u16(out, static_cast<uint8_t>(topic.kind));
  encode_bool(out, topic.flag);
  encode_list(out, topic.params, encode_param);
}

void encode_module(std::vector<uint8_t>& out, const ModuleSummary& module) {
  encode_u32(out, module.address);
  encode_string(out, module.name);
  encode_list(out, module.topics, encode_topic);
}

void encode_hub(std::vector<uint8_t>& out, const HubSummary& hub) {
  encode_u32(out, hub.address);
  encode_string(out, hub.name);
  encode_u32(out, hub.version);
  encode_list(out, hub.modules, encode_module);
}

bool decode_param(const std::vector<uint8_t>& in, size_t& offset, TopicParam& param) {
  return decode_string(in, offset, param.name) && decode_string(in, offset, param.description) &&
         decode_bool(in, offset, param.flag);
}

bool decode_topic(const std::vector<uint8_t>& in, size_t& offset, TopicDescription& topic) {
  uint16_t kind = 0;
  if (!decode_string(in, offset, topic.name) || !decode_string(in, offset, topic.description) ||
      !decode_u16(in, offset, kind) || !decode_bool(in, offset, topic.flag)) {
    return false;
  }
  topic.kind = static_cast<TopicKind>(kind & 0xFF);
  return decode_list(in, offset, K_MIN_PARAM_SIZE, topic.params, decode_param);
}

bool decode_module(const std::vector<uint8_t>& in, size_t& offset, ModuleSummary& module) {
  return decode_u32(in, offset, module.address) && decode_string(in, offset, module.name) &&
         decode_list(in, offset, K_MIN_TOPIC_SIZE, module.topics, decode_topic);
}

bool decode_hub(const std::vector<uint8_t>& in, size_t& offset, HubSummary& hub) {
  return decode_u32(in, offset, hub.address) && decode_string(in, offset, hub.name) &&
         decode_u32(in, offset, hub.version) &&
         decode_list(in, offset, K_MIN_MODULE_SIZE, hub.modules, decode_module);
}

}  // namespace

void encode_u16(std::vector<uint8_t>& out, uint16_t value) { append_le(out, value); }

void encode_u32(std::vector<uint8_t>& out, uint32_t value) { append_le(out, value); }

void encode_string(std::vector<uint8_t>& out, const std::string& text) {
  const uint16_t length = clamped_count(text.size());
  encode_u16(out, length);
  out.insert(out.end(), text.begin(), text.begin() + length);
}

void encode_network_domain(std::vector<uint8_t>& out, const NetworkDomain& domain) {
  encode_u32(out, domain.domain);
  encode_list(out, domain.hubs, encode_hub);
  encode_list(out, domain.children, [](std::vector<uint8_t>& o, const NetworkDomain& child) {
    encode_network_domain(o, child);
  });
}

bool decode_u16(const std::vector<uint8_t>& in, size_t& offset, uint16_t& value) {
  return read_le(in, offset, value);
}

bool decode_u32(const std::vector<uint8_t>& in, size_t& offset, uint32_t& value) {
  return read_le(in, offset, value);
}

bool decode_string(const std::vector<uint8_t>& in, size_t& offset, std::string& value) {
  size_t at = offset;
  uint16_t length = 0;
  if (!read_le(in, at, length) || in.size() - at < length) return false;
  value.assign(in.begin() + static_cast<std::ptrdiff_t>(at),
               in.begin() + static_cast<std::ptrdiff_t>(at + length));
  offset = at + length;
  return true;
}

bool decode_network_domain(const std::vector<uint8_t>& in, size_t& offset, NetworkDomain& value,
                           size_t depth) {
  if (depth > K_MAX_NETWORK_MAP_DEPTH) return false;
  return decode_u32(in, offset, value.domain) &&
         decode_list(in, offset, K_MIN_HUB_SIZE, value.hubs, decode_hub) &&
         decode_list(in, offset, K_MIN_DOMAIN_SIZE, value.children,
                     [depth](const std::vector<uint8_t>& i, size_t& o, NetworkDomain& child) {
                       return decode_network_domain(i, o, child, depth + 1);
                     });
}

}  // namespace detail

std::vector<uint8_t> DiscoverNetworkRequest::build() const {
  std::vector<uint8_t> out;
  out.push_back(depth);
  detail::encode_list(out, visited, detail::encode_u32);
  out.push_back(flag ? 1 : 0);
  return out;
}

std::optional<DiscoverNetworkRequest> DiscoverNetworkRequest::parse(
    const std::vector<uint8_t>& body) {
  if (body.empty()) return std::nullopt;
  DiscoverNetworkRequest request;
  request.depth = body[0];
  size_t offset = 1;
  uint16_t count = 0;
  if (!detail::decode_u16(body, offset, count)) return std::nullopt;
  if ((body.size() - offset) / 4 < count) return std::nullopt;
  request.visited.resize(count);
  for (uint32_t& domain : request.visited) detail::decode_u32(body, offset, domain);
  request.flag = offset < body.size() ? body[offset] != 0 : true;
  return request;
}

std::vector<uint8_t> encode_network_domain(const NetworkDomain& domain) {
  std::vector<uint8_t> out;
  detail::encode_network_domain(out, domain);
  return out;
}

std::optional<NetworkDomain> decode_network_domain(const std::vector<uint8_t>& body) {
  NetworkDomain domain;
  size_t offset = 0;
  if (!detail::decode_network_domain(body, offset, domain)) return std::nullopt;
  return domain;
}

}  // namespace proto::bus
