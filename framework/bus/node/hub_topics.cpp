// Topics, events and subscriptions: the advertised-topic and subscription
// tables, retained payloads, SUBSCRIBE handling and event dispatch.
#include <exception>

#include "framework/bus/node/hub_core.h"
#include "framework/bus/node/hub_handler_tables.h"
#include "framework/bus/wire/topic.h"
#include "platform/mutex.h"

namespace velmarch::bus {

using proto::bus::MessageType;
using proto::bus::Origin;
using proto::bus::TopicDescription;
using proto::bus::TopicKind;

void HubCore::publish(const std::string& topic, const Envelope& message) {
  advertise_if_new(topic);
  publish_event(topic, encode_envelope(message));
}

void HubCore::subscribe(const std::string& topic, EnvelopeHandler handler,
                        std::string description) {
  subscribe_pattern(
      topic,
      [handler = std::move(handler)](const std::string&, const std::vector<uint8_t>& payload,
                                     Origin) { handler(decode_envelope(payload)); },
      std::move(description));
}

size_t HubCore::publish_event(const std::string& topic, const std::vector<uint8_t>& payload) {
  const uint16_t topic_id = proto::bus::topic_hash(topic.c_str());
  register_topic_name(topic_id, topic);
  const uint32_t msg_id = next_msg_id();
  {
    platform::MutexLock lock(state_mutex_);
    topics_.retain(topic, payload);
    retained_msg_ids_[topic] = msg_id;
  }
  return send_envelope_with_id(MessageType::EVENT, BROADCAST_ADDRESS, msg_id, 0, payload, 0,
                               topic_id, std::string());
}

void HubCore::advertise(const std::string& topic, std::string description, TopicKind kind,
                        std::vector<proto::bus::TopicParam> params, bool flag) {
  register_topic_name(proto::bus::topic_hash(topic.c_str()), topic);
  {
    platform::MutexLock lock(state_mutex_);
    publications_[topic] =
        TopicDescription{topic, std::move(description), kind, std::move(params), flag};
  }
  refresh_debug_marker();
}

void HubCore::advertise_if_new(const std::string& topic) {
  platform::MutexLock lock(state_mutex_);
  publications_.try_emplace(topic, TopicDescription{topic, "", TopicKind::kEvent, {}, false});
}

void HubCore::subscribe_pattern(const std::string& topic, EventHandler handler,
                                std::string description) {
  add_handler(topic, std::move(handler), pattern_event_handlers_, event_handlers_, subscriptions_,
              std::move(description));
  refresh_debug_marker();
  send_envelope(MessageType::SUBSCRIBE_REQUEST, BROADCAST_ADDRESS,
                proto::bus::encode_identity_and_topic(identity_snapshot(), topic), 0);
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> HubCore::matching_retained_events(
    const std::string& pattern) const {
  return topics_.matching_retained(pattern);
}

void HubCore::handle_subscribe_request(uint32_t source, const FrameData& data) {
  if (!data) return;
  const std::string pattern = proto::bus::decode_topic_after_identity(*data);
  struct Match {
    std::string name;
    std::optional<std::vector<uint8_t>> retained;
    uint32_t msg_id = 0;
  };
  std::vector<Match> matches;
  {
    platform::MutexLock lock(state_mutex_);
    for (const auto& [name, description] : publications_) {
      if (!proto::bus::glob_match(pattern, name)) continue;
      Match match{name, topics_.retained(name), 0};
      if (match.retained) {
        auto it = retained_msg_ids_.find(name);
        if (it != retained_msg_ids_.end()) match.msg_id = it->second;
      }
      matches.push_back(std::move(match));
    }
  }
  if (matches.empty()) return;
  const proto::bus::NodeIdentity identity = identity_snapshot();
  for (const Match& match : matches) {
    send_envelope(MessageType::SUBSCRIBE_RESPONSE, source,
                  proto::bus::encode_identity_and_topic(identity, match.name), 0);
    if (match.retained) {
      send_envelope_with_id(MessageType::EVENT, source, match.msg_id, 0, *match.retained, 0,
                            proto::bus::topic_hash(match.name.c_str()), std::string());
    }
  }
}

void HubCore::handle_subscribe_response(uint32_t, const FrameData& data) {
  if (!data) return;
  const std::string topic = proto::bus::decode_topic_after_identity(*data);
  learn_topic_name(proto::bus::topic_hash(topic.c_str()), topic);
}

void HubCore::learn_topic_name(uint16_t topic_id, const std::string& name) {
  topics_.learn_name(topic_id, name);
}

void HubCore::handle_unsubscribe_request(uint32_t, const FrameData&) {
  // Subscriptions are never withdrawn: events keep going out as broadcasts.
}

void HubCore::handle_event(Origin origin, uint32_t msg_id, uint16_t topic_id, FrameData data) {
  if (!data) return;
  dispatch_event_handlers(origin, msg_id, topic_id, resolve_topic_name(topic_id), *data);
}

bool HubCore::is_duplicate_event_locked(Origin origin, uint16_t topic_id, uint32_t msg_id) {
  const uint32_t key = (static_cast<uint32_t>(origin.node) << 16) | topic_id;
  auto it = last_event_msg_ids_.find(key);
  if (it != last_event_msg_ids_.end()) {
    if (it->second == msg_id) return true;
    it->second = msg_id;
    return false;
  }
  if (last_event_msg_ids_.size() >= K_MAX_EVENT_FILTER_ENTRIES) {
    last_event_msg_ids_.erase(last_event_keys_.front());
    last_event_keys_.pop_front();
  }
  last_event_msg_ids_.emplace(key, msg_id);
  last_event_keys_.push_back(key);
  return false;
}

void HubCore::dispatch_event_handlers(Origin origin, uint32_t msg_id, uint16_t topic_id,
                                      const std::string& topic_name,
                                      const std::vector<uint8_t>& payload) {
  std::vector<EventHandler> handlers;
  {
    platform::MutexLock lock(state_mutex_);
    if (msg_id != 0 && is_duplicate_event_locked(origin, topic_id, msg_id)) return;
    handlers =
        matching_handlers_locked(topic_id, topic_name, pattern_event_handlers_, event_handlers_);
  }
  for (const EventHandler& handler : handlers) {
    try {
      handler(topic_name, payload, origin);
    } catch (const std::exception& e) {
      emit_warning("[bus] EVENT handler for '" + topic_name +
                   "' threw on this payload (malformed/unexpected?): " + e.what());
    } catch (...) {
      emit_warning("[bus] EVENT handler for '" + topic_name +
                   "' threw a non-std::exception on this payload");
    }
  }
}

}  // namespace velmarch::bus
