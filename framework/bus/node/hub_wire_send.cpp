// The node's wire path: one message becomes one frame, or a run of
// fragments, after local delivery, the retained update and the trace.
#include <algorithm>

#include "framework/bus/node/hub_core.h"
#include "libraries/compression/zlibCompression/zlib_compression.h"
#include "platform/mutex.h"

namespace velmarch::bus {

using proto::bus::MessageType;
using proto::bus::Origin;

size_t HubCore::send_envelope(MessageType type, uint32_t dest, const std::vector<uint8_t>& payload,
                              uint16_t topic_id) {
  return send_envelope_with_id(type, dest, next_msg_id(), 0, payload, 0, topic_id, std::string());
}

size_t HubCore::send_envelope_with_id(MessageType type, uint32_t dest, uint32_t msg_id,
                                      uint16_t fragment_index, const std::vector<uint8_t>& payload,
                                      uint32_t source_client, uint16_t topic_id,
                                      const std::string& topic_name) {
  std::optional<Origin> origin;
  if (source_client != 0) origin = Origin{domain_, static_cast<uint16_t>(source_client)};
  const FrameMembers members{
      .topic_id = topic_id, .msg_id = msg_id, .fragment_index = fragment_index, .origin = origin};
  return send_envelope_with_origin({type, dest, members, source_client, topic_name}, payload);
}

size_t HubCore::send_envelope_with_origin(const OutgoingMessage& message,
                                          const std::vector<uint8_t>& payload) {
  const auto& [type, dest, given, source_client, topic_name] = message;
  const auto& [topic_id, msg_id, fragment_index, flags, origin, ttl, uncompressed_size] = given;
  if (payload.size() > K_MAX_MESSAGE_SIZE) return 0;
  const uint32_t source = source_client != 0 ? source_client : address_.load();

  if (!topic_name.empty()) register_topic_name(topic_id, topic_name);
  if (type == MessageType::EVENT && !topic_name.empty() &&
      (dest == BROADCAST_ADDRESS || dest == domain_)) {
    platform::MutexLock lock(state_mutex_);
    topics_.retain(topic_name, payload);
    retained_msg_ids_[topic_name] = msg_id;
  }

  deliver_to_local_clients(type, source, dest, msg_id, fragment_index, ttl, flags, payload,
                           source_client, std::nullopt, topic_id, topic_name);
  if (type == MessageType::EVENT && source_client != 0 &&
      (dest == address_.load() || dest == domain_ || dest == BROADCAST_ADDRESS)) {
    dispatch_event_handlers(Origin{domain_, static_cast<uint16_t>(source_client)}, msg_id, topic_id,
                            topic_name, payload);
  }
  record_bus_trace('T', type, source, dest, msg_id, payload, topic_name);

  const std::vector<uint8_t>* wire = &payload;
  std::optional<std::vector<uint8_t>> compressed;
  bool is_compressed = (flags & K_FLAG_COMPRESSED) != 0;
  FrameMembers members = given;
  if (compression_enabled_.load() && flags == 0 && payload.size() > K_COMPRESSION_THRESHOLD) {
    compressed = proto::compression::compress_payload(payload);
    if (compressed && compressed->size() < payload.size()) {
      wire = &*compressed;
      members.uncompressed_size = static_cast<uint32_t>(payload.size());
      is_compressed = true;
    }
  }
  const uint8_t compressed_flag = is_compressed ? K_FLAG_COMPRESSED : 0;

  if (wire->size() <= K_MAX_DATA_FIELD_CHUNK_SIZE) {
    members.flags = static_cast<uint8_t>(flags | compressed_flag);
    return write_frame(type, dest, select_members(type, members), wire->data(), wire->size());
  }

  const size_t count =
      (wire->size() + K_MAX_DATA_FIELD_CHUNK_SIZE - 1) / K_MAX_DATA_FIELD_CHUNK_SIZE;
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t offset = i * K_MAX_DATA_FIELD_CHUNK_SIZE;
    const size_t size = std::min(K_MAX_DATA_FIELD_CHUNK_SIZE, wire->size() - offset);
    members.fragment_index = static_cast<uint16_t>(i);
    members.flags = static_cast<uint8_t>(K_FLAG_FRAGMENT | compressed_flag |
                                         (i + 1 == count ? K_FLAG_LAST_FRAGMENT : 0));
    const size_t written =
        write_frame(type, dest, select_members(type, members), wire->data() + offset, size);
    if (written == 0) return 0;
    total += written;
  }
  return total;
}

void HubCore::register_topic_name(uint16_t topic_id, const std::string& name) {
  topics_.register_name(topic_id, name);
}

std::string HubCore::resolve_topic_name(uint16_t topic_id) const {
  return topics_.resolve_name(topic_id);
}

void HubCore::record_bus_trace(char direction, MessageType type, uint32_t src, uint32_t dst,
                               uint32_t msg_id, const std::vector<uint8_t>& payload,
                               const std::string& topic_name) {
  const auto now = MonotonicClock::process().wall_now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  bus_trace_.record(static_cast<uint64_t>(micros), direction, type, src, dst, msg_id,
                    static_cast<uint16_t>(payload.size()), topic_name,
                    format_bus_trace_data(payload));
}

}  // namespace velmarch::bus
