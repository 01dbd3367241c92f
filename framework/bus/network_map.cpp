#include "framework/bus/network_map.h"

#include <algorithm>
#include <cstring>

namespace proto::bus {

namespace detail {

namespace {

constexpr size_t K_MAX_U16 = 0xFFFF;

uint16_t clamped_count(size_t count) {
  return static_cast<uint16_t>(std::min(count, K_MAX_U16));
}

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

void encode_topic(std::vector<uint8_t>& out, const TopicDescription& topic) {
  encode_string(out, topic.name);
  encode_string(out, topic.description);
  encode_u16(out, static_cast<uint8_t>(topic.kind));
  encode_bool(out, topic.flag);
  const uint16_t params = clamped_count(topic.params.size());
  encode_u16(out, params);
  for (uint16_t i = 0; i < params; ++i) {
    encode_string(out, topic.params[i].name);
    encode_string(out, topic.params[i].description);
    encode_bool(out, topic.params[i].flag);
  }
}

// Smallest encoded size of one entry of each list.
constexpr size_t K_MIN_PARAM_SIZE = 6;
constexpr size_t K_MIN_TOPIC_SIZE = 10;
constexpr size_t K_MIN_MODULE_SIZE = 8;
constexpr size_t K_MIN_HUB_SIZE = 12;
constexpr size_t K_MIN_DOMAIN_SIZE = 8;

// Reads a u16 count and sizes `list` to it; the entries are filled after. A
// count that the remaining bytes cannot hold fails here, before anything is
// allocated for it.
template <typename T>
bool decode_count(const std::vector<uint8_t>& in, size_t& offset, size_t min_entry_size,
                  std::vector<T>& list) {
  uint16_t count = 0;
  if (!decode_u16(in, offset, count)) return false;
  if ((in.size() - offset) / min_entry_size < count) return false;
  list.resize(count);
  return true;
}

bool decode_topic(const std::vector<uint8_t>& in, size_t& offset, TopicDescription& topic) {
  uint16_t kind = 0;
  if (!decode_string(in, offset, topic.name) || !decode_string(in, offset, topic.description) ||
      !decode_u16(in, offset, kind) || !decode_bool(in, offset, topic.flag) ||
      !decode_count(in, offset, K_MIN_PARAM_SIZE, topic.params)) {
    return false;
  }
  topic.kind = static_cast<TopicKind>(kind & 0xFF);
  for (TopicParam& param : topic.params) {
    if (!decode_string(in, offset, param.name) || !decode_string(in, offset, param.description) ||
        !decode_bool(in, offset, param.flag)) {
      return false;
    }
  }
  return true;
}

bool decode_module(const std::vector<uint8_t>& in, size_t& offset, ModuleSummary& module) {
  if (!decode_u32(in, offset, module.address) || !decode_string(in, offset, module.name) ||
      !decode_count(in, offset, K_MIN_TOPIC_SIZE, module.topics)) {
    return false;
  }
  for (TopicDescription& topic : module.topics) {
    if (!decode_topic(in, offset, topic)) return false;
  }
  return true;
}

bool decode_hub(const std::vector<uint8_t>& in, size_t& offset, HubSummary& hub) {
  if (!decode_u32(in, offset, hub.address) || !decode_string(in, offset, hub.name) ||
      !decode_u32(in, offset, hub.version) || !decode_count(in, offset, K_MIN_MODULE_SIZE, hub.modules)) {
    return false;
  }
  for (ModuleSummary& module : hub.modules) {
    if (!decode_module(in, offset, module)) return false;
  }
  return true;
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
  const uint16_t hubs = clamped_count(domain.hubs.size());
  encode_u16(out, hubs);
  for (uint16_t h = 0; h < hubs; ++h) {
    const HubSummary& hub = domain.hubs[h];
    encode_u32(out, hub.address);
    encode_string(out, hub.name);
    encode_u32(out, hub.version);
    const uint16_t modules = clamped_count(hub.modules.size());
    encode_u16(out, modules);
    for (uint16_t m = 0; m < modules; ++m) {
      const ModuleSummary& module = hub.modules[m];
      encode_u32(out, module.address);
      encode_string(out, module.name);
      const uint16_t topics = clamped_count(module.topics.size());
      encode_u16(out, topics);
      for (uint16_t t = 0; t < topics; ++t) encode_topic(out, module.topics[t]);
    }
  }
  const uint16_t children = clamped_count(domain.children.size());
  encode_u16(out, children);
  for (uint16_t c = 0; c < children; ++c) encode_network_domain(out, domain.children[c]);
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
  if (!decode_u32(in, offset, value.domain) || !decode_count(in, offset, K_MIN_HUB_SIZE, value.hubs)) {
    return false;
  }
  for (HubSummary& hub : value.hubs) {
    if (!decode_hub(in, offset, hub)) return false;
  }
  if (!decode_count(in, offset, K_MIN_DOMAIN_SIZE, value.children)) return false;
  for (NetworkDomain& child : value.children) {
    if (!decode_network_domain(in, offset, child, depth + 1)) return false;
  }
  return true;
}

}  // namespace detail

std::vector<uint8_t> DiscoverNetworkRequest::build() const {
  std::vector<uint8_t> out;
  out.push_back(depth);
  const uint16_t count = static_cast<uint16_t>(std::min<size_t>(visited.size(), 0xFFFF));
  detail::encode_u16(out, count);
  for (uint16_t i = 0; i < count; ++i) detail::encode_u32(out, visited[i]);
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
