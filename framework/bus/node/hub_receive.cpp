// Frame reception: version check, reassembly, decompression, delivery to
// in-process clients and the node's handling by message type.
#include <algorithm>
#include <exception>

#include "framework/bus/node/hub_core.h"
#include "framework/bus/wire/topic.h"
#include "libraries/compression/zlibCompression/zlib_compression.h"
#include "platform/mutex.h"

namespace velmarch::bus {

using proto::bus::MessageType;
using proto::bus::Origin;

size_t FragmentKeyHash::operator()(const FragmentKey& key) const {
  size_t h = std::hash<uint64_t>()(key.source_and_id);
  if (key.origin) {
    const uint64_t origin = (static_cast<uint64_t>(key.origin->domain) << 16) | key.origin->node;
    h ^= std::hash<uint64_t>()(origin) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

void HubCore::dispatch(ReceivedFrame frame) {
  const uint8_t type = frame.type;
  const uint16_t source = frame.source;
  std::string failure;
  try {
    dispatch_frame(frame);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "a non-std::exception";
  }
  failed_frames_.fetch_add(1);
  try {
    emit_warning("[bus] dropped a received frame of type " + std::to_string(type) + " from " +
                 std::to_string(source) + ": its handling threw: " + failure);
  } catch (...) {
  }
}

bool HubCore::stays_in_node(uint32_t dest) const {
  return dest == address_.load() || dest == domain_ || dest == BROADCAST_ADDRESS || local_clients_.has(dest);
}

bool HubCore::is_quick_to_dispatch(uint8_t type, uint32_t dest) const {
  const auto kind = static_cast<MessageType>(type);
  return (kind == MessageType::REQUEST || kind == MessageType::RESPONSE) && stays_in_node(dest);
}

void HubCore::dispatch_frame(ReceivedFrame& frame) {
  if (frame.version != PROTOCOL_VERSION) {
    version_mismatch_drops_.fetch_add(1);
    report_version_mismatch(frame.version);
    return;
  }
  if (is_own_source_during_check(frame)) return;
  const auto type = static_cast<MessageType>(frame.type);
  const uint32_t src = frame.source;
  const uint32_t dst = frame.dest;
  FrameMembers members = decode_members(frame.members);

  if (!stays_in_node(dst)) {
    if (!frame.data) return;
    // A request that leaves its domain must name where its reply goes.
    if (type == MessageType::REQUEST && !members.origin) {
      members.origin = Origin{domain_, static_cast<uint16_t>(src)};
    }
    forward_frame(dst, type, members, *frame.data, FrameArrival::kOwnTransport);
    return;
  }
  if (frame.data) {
    record_bus_trace('R', type, src, dst, members.msg_id, *frame.data,
                     resolve_topic_name(members.topic_id));
  }
  if ((members.flags & K_FLAG_FRAGMENT) != 0) {
    if (frame.data)
      handle_fragment(type, src, dst, members.msg_id, members, std::move(*frame.data));
    return;
  }
  dispatch_complete(type, src, dst, members.msg_id, members, std::move(frame.data));
}

void HubCore::report_version_mismatch(uint32_t version) const {
  constexpr int64_t K_NEVER = std::numeric_limits<int64_t>::min();
  const int64_t interval =
      std::chrono::duration_cast<std::chrono::nanoseconds>(K_VERSION_MISMATCH_WARNING_INTERVAL)
          .count();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(monotonic_now().time_since_epoch())
          .count();
  int64_t last = last_version_mismatch_warning_.load();
  if (last != K_NEVER && now - last < interval) return;
  if (!last_version_mismatch_warning_.compare_exchange_strong(last, now)) return;
  emit_warning(
      "[bus] PROTOCOL_VERSION mismatch: received frame with version=" + std::to_string(version) +
      ", this side runs version=" + std::to_string(PROTOCOL_VERSION) +
      " - frame dropped (silently, before this warning: see version_mismatch_drops() "
      "for the running total). Usually means the two sides were built against "
      "different quillet versions.");
}

void HubCore::erase_assembly_locked(
    std::unordered_map<FragmentKey, FragmentAssembly, FragmentKeyHash>::iterator it) {
  fragment_bytes_ -= it->second.bytes;
  fragments_.erase(it);
}

namespace {

// Who a message being reassembled comes from: its frames' source and the
// origin they name.
struct Sender {
  uint32_t source = 0;
  std::optional<Origin> origin;
  bool operator==(const Sender&) const = default;
};

template <typename Key>
Sender sender_of(const Key& key) {
  return Sender{static_cast<uint32_t>(key.source_and_id >> 32), key.origin};
}

std::string sender_text(const Sender& sender) {
  std::string text = std::to_string(sender.source);
  if (sender.origin) {
    text += " (origin " + std::to_string(sender.origin->domain) + ":" +
            std::to_string(sender.origin->node) + ")";
  }
  return text;
}

}  // namespace

std::string HubCore::trim_assemblies_locked(velmarch::MonotonicClock::time_point now,
                                            const FragmentKey& keep, size_t incoming) {
  using Iterator = decltype(fragments_)::iterator;
  for (auto it = fragments_.begin(); it != fragments_.end();) {
    auto next = std::next(it);
    if (now - it->second.started > K_FRAGMENT_TIMEOUT) erase_assembly_locked(it);
    it = next;
  }
  const bool adding = fragments_.find(keep) == fragments_.end();
  // Per sender other than `keep` itself: messages or bytes held, and the
  // oldest message.
  struct Holding {
    Sender sender;
    size_t held = 0;
    Iterator oldest;
  };
  const auto holdings = [&](bool by_count) REQUIRES(fragments_mutex_) {
    std::vector<Holding> out;
    for (auto it = fragments_.begin(); it != fragments_.end(); ++it) {
      if (it->first == keep) continue;
      const Sender sender = sender_of(it->first);
      auto h = std::find_if(out.begin(), out.end(), [&](const Holding& x) { return x.sender == sender; });
      if (h == out.end()) h = out.insert(out.end(), Holding{sender, 0, it});
      h->held += by_count ? 1 : it->second.bytes;
      if (it->second.started < h->oldest->second.started) h->oldest = it;
    }
    return out;
  };
  std::string warning;
  const auto drop = [&](Iterator victim, const std::string& what) REQUIRES(fragments_mutex_) {
    if (!assembly_drop_reported_) {
      warning = "[bus] WARNING: " + what + "; further dropped assemblies are not reported";
    }
    assembly_drop_reported_ = true;
    erase_assembly_locked(victim);
  };

  // A sender at its own cap makes room among its own messages.
  const Sender newcomer = sender_of(keep);
  while (adding) {
    const auto all = holdings(true);
    const auto own = std::find_if(all.begin(), all.end(),
                                  [&](const Holding& h) { return h.sender == newcomer; });
    if (own == all.end() || own->held < K_MAX_ASSEMBLIES_PER_SENDER) break;
    drop(own->oldest, "sender " + sender_text(newcomer) + " has " +
                          std::to_string(K_MAX_ASSEMBLIES_PER_SENDER) +
                          " messages being reassembled - dropping its oldest");
  }
  // A full table makes room among the messages of whoever holds the most.
  while (true) {
    const bool by_count = adding && fragments_.size() >= K_MAX_ASSEMBLIES;
    if (!by_count && fragment_bytes_ + incoming <= K_MAX_ASSEMBLY_BYTES) break;
    const auto all = holdings(by_count);
    if (all.empty()) break;
    // The most held; of equal holdings, the one with the oldest message.
    const auto most = std::max_element(all.begin(), all.end(), [](const Holding& a, const Holding& b) {
      return a.held != b.held ? a.held < b.held
                              : a.oldest->second.started > b.oldest->second.started;
    });
    drop(most->oldest, "reassembly table full (" + std::to_string(K_MAX_ASSEMBLIES) +
                           " messages or " + std::to_string(K_MAX_ASSEMBLY_BYTES) +
                           " bytes) - dropping the oldest message of sender " +
                           sender_text(most->sender));
  }
  return warning;
}

void HubCore::handle_fragment(MessageType type, uint32_t src, uint32_t dst, uint32_t msg_id,
                              const FrameMembers& members, std::vector<uint8_t> payload) {
  // No message within K_MAX_MESSAGE_SIZE has a fragment beyond this index.
  if (members.fragment_index > K_MAX_FRAGMENT_INDEX) return;
  const auto now = monotonic_now();
  std::optional<FragmentAssembly> complete;
  std::string warning;
  {
    platform::MutexLock lock(fragments_mutex_);
    const FragmentKey key{fragment_key(src, msg_id), members.origin};
    warning = trim_assemblies_locked(now, key, payload.size());
    auto it = fragments_.find(key);
    if (it == fragments_.end()) {
      it = fragments_.emplace(key, FragmentAssembly{}).first;
      FragmentAssembly& fresh = it->second;
      fresh.dst = dst;
      fresh.type = type;
      fresh.ttl = members.ttl;
      fresh.flags = static_cast<uint8_t>(members.flags & ~(K_FLAG_FRAGMENT | K_FLAG_LAST_FRAGMENT));
      fresh.uncompressed_size = members.uncompressed_size;
      fresh.origin = members.origin;
      fresh.topic_id = members.topic_id;
      fresh.started = now;
    }
    FragmentAssembly& assembly = it->second;
    std::vector<uint8_t>& piece = assembly.pieces[members.fragment_index];
    assembly.bytes = assembly.bytes - piece.size() + payload.size();
    fragment_bytes_ = fragment_bytes_ - piece.size() + payload.size();
    piece = std::move(payload);
    if ((members.flags & K_FLAG_LAST_FRAGMENT) != 0) assembly.last_index = members.fragment_index;

    if (assembly.bytes > K_MAX_MESSAGE_SIZE) {
      erase_assembly_locked(it);
    } else if (assembly.last_index &&
               assembly.pieces.size() == static_cast<size_t>(*assembly.last_index) + 1 &&
               assembly.pieces.rbegin()->first == *assembly.last_index) {
      fragment_bytes_ -= assembly.bytes;
      complete = std::move(assembly);
      fragments_.erase(it);
    }
  }
  if (!warning.empty()) emit_warning(warning);
  if (!complete) return;

  std::vector<uint8_t> joined;
  joined.reserve(complete->bytes);
  for (const auto& [index, piece] : complete->pieces) {
    joined.insert(joined.end(), piece.begin(), piece.end());
  }
  const FrameMembers whole_members{
      complete->topic_id,         msg_id, 0, complete->flags, complete->origin, complete->ttl,
      complete->uncompressed_size};
  dispatch_complete(complete->type, src, complete->dst, msg_id, whole_members, std::move(joined));
}

bool HubCore::decompress_if_flagged(uint8_t flags, uint32_t uncompressed_size,
                                    std::vector<uint8_t>& payload) {
  if ((flags & K_FLAG_COMPRESSED) == 0) return true;
  if (uncompressed_size == 0 || uncompressed_size > K_MAX_MESSAGE_SIZE) return false;
  auto restored =
      proto::compression::decompress_payload(payload.data(), payload.size(), uncompressed_size);
  if (!restored) return false;
  payload = std::move(*restored);
  return true;
}

void HubCore::dispatch_complete(MessageType type, uint32_t src, uint32_t dst, uint32_t msg_id,
                                const FrameMembers& members, FrameData data) {
  if (data) {
    if (!decompress_if_flagged(members.flags, members.uncompressed_size, *data)) return;
    const uint32_t sender = members.origin ? members.origin->node : src;
    const uint32_t reply_to = members.origin ? route_key_for(*members.origin) : src;
    deliver_to_local_clients(type, sender, dst, msg_id, members.fragment_index, members.ttl,
                             members.flags, *data, 0, reply_to, members.topic_id,
                             resolve_topic_name(members.topic_id));
  }
  if (dst != address_.load() && dst != BROADCAST_ADDRESS && dst != domain_) return;
  process_own_domain_traffic(type, src, msg_id, members.origin, members.topic_id, std::move(data),
                             dst == BROADCAST_ADDRESS || dst == domain_);
}

void HubCore::deliver_to_local_clients(MessageType type, uint32_t src, uint32_t dst,
                                       uint32_t msg_id, uint16_t fragment_index, uint8_t ttl,
                                       uint16_t flags, const std::vector<uint8_t>& payload,
                                       uint32_t excluded, std::optional<uint32_t> reply_to,
                                       uint16_t topic_id, const std::string& topic_name) {
  const auto clients = local_clients_.live_snapshot();
  if (clients.empty()) return;
  const bool broadcast = dst == BROADCAST_ADDRESS || dst == domain_;
  std::vector<LocalClient*> chosen;
  for (const auto& [address, client] : clients) {
    if (address == excluded) continue;
    const bool addressed = dst == address;
    if (!addressed && !broadcast) continue;
    if (!addressed && type == MessageType::EVENT &&
        !client->has_event_subscription(topic_id, topic_name)) {
      continue;
    }
    chosen.push_back(client.get());
  }
  if (chosen.empty()) return;

  Frame frame;
  frame.type = type;
  frame.source = src;
  frame.dest = dst;
  frame.msg_id = msg_id;
  frame.fragment_index = fragment_index;
  frame.ttl = ttl;
  frame.flags = flags;
  frame.payload = payload;
  frame.reply_to = reply_to.value_or(src);
  frame.topic_id = topic_id;
  frame.topic = topic_name;
  for (LocalClient* client : chosen) client->push(frame);
}

void HubCore::process_own_domain_traffic(MessageType type, uint32_t src, uint32_t msg_id,
                                         std::optional<Origin> origin, uint16_t topic_id,
                                         FrameData data, bool broadcast) {
  switch (type) {
    case MessageType::SUBSCRIBE_REQUEST:
      handle_subscribe_request(src, data);
      break;
    case MessageType::SUBSCRIBE_RESPONSE:
      handle_subscribe_response(src, data);
      break;
    case MessageType::UNSUBSCRIBE_REQUEST:
      handle_unsubscribe_request(src, data);
      break;
    case MessageType::DISCOVERY_REQUEST:
      handle_discovery_request(src);
      break;
    case MessageType::DISCOVERY_RESPONSE:
      handle_discovery_response(src, data);
      break;
    case MessageType::EVENT:
      handle_event(origin.value_or(Origin{domain_, static_cast<uint16_t>(src)}), msg_id, topic_id,
                   std::move(data));
      break;
    case MessageType::REQUEST:
      if (skip_broadcast_discovery_response_.load() && broadcast &&
          topic_id == proto::bus::topic_hash(K_DISCOVER_NETWORK_TOPIC)) {
        break;
      }
      handle_request(src, msg_id, origin, topic_id, std::move(data));
      break;
    case MessageType::RESPONSE:
      // A reply that crossed domains names its responder in its origin.
      handle_response(origin ? origin->node : src, msg_id, data);
      break;
  }
}

}  // namespace velmarch::bus
