// The hooks through which in-process clients act on their node, and their
// registration for delivery.
#include "framework/bus/node/hub_core.h"
#include "framework/bus/wire/topic.h"
#include "platform/mutex.h"

namespace velmarch::bus {

using proto::bus::MessageType;
using proto::bus::Origin;

LocalClientBindings HubCore::make_client_bindings(uint32_t address) {
  LocalClientBindings bindings;
  bindings.send_event = [this, address](uint32_t dest, const std::string& topic,
                                        const std::vector<uint8_t>& payload) {
    return send_client_event(address, dest, topic, payload);
  };
  bindings.publish_to = [this, address](uint32_t dest, const std::string& topic,
                                        const std::vector<uint8_t>& payload) {
    return publish_to_as_client(address, dest, topic, payload);
  };
  bindings.discovered_devices = [this] { return discovered_devices(); };
  bindings.next_msg_id = [this] { return next_msg_id(); };
  bindings.send_request = [this, address](uint32_t dest, uint32_t msg_id, uint16_t topic_id,
                                          const std::vector<uint8_t>& payload) {
    return send_envelope_with_id(MessageType::REQUEST, dest, msg_id, 0, payload, address, topic_id,
                                 std::string());
  };
  bindings.send_response = [this, address](uint32_t dest, uint32_t msg_id,
                                           const std::vector<uint8_t>& payload) {
    return send_envelope_with_id(MessageType::RESPONSE, dest, msg_id, 0, payload, address, 0,
                                 std::string());
  };
  bindings.advertise = [this, address](const std::string& topic, std::string description,
                                       const std::string& qualified_name,
                                       proto::bus::TopicKind kind,
                                       std::vector<proto::bus::TopicParam> params, bool flag) {
    advertise(topic, std::move(description), kind, std::move(params), flag);
    if (qualified_name.empty()) return;
    platform::MutexLock lock(state_mutex_);
    client_topic_owners_[qualified_name] = address;
  };
  bindings.note_subscription = [this](const std::string& topic, std::string description) {
    note_client_subscription(topic, std::move(description));
  };
  bindings.matching_retained = [this](const std::string& pattern) {
    return matching_retained_events(pattern);
  };
  bindings.warn = [this](const std::string& text) { emit_warning(text); };
  bindings.is_domain = [this](uint32_t address) { return is_known_domain(address); };
  return bindings;
}

void HubCore::register_local_client(uint32_t address, std::weak_ptr<LocalClient> client) {
  local_clients_.register_client(address, std::move(client));
  end_client_claim(address, std::string());
}

std::shared_ptr<LocalClient> HubCore::connect(uint32_t address, proto::bus::NodeIdentity identity) {
  auto client = std::make_shared<LocalClient>(address, identity, make_client_bindings(address));
  register_local_client(address, client);
  return client;
}

size_t HubCore::send_client_event(uint32_t client, uint32_t dest, const std::string& topic,
                                  const std::vector<uint8_t>& payload) {
  return send_envelope_with_id(MessageType::EVENT, dest, next_msg_id(), 0, payload, client,
                               proto::bus::topic_hash(topic.c_str()), topic);
}

size_t HubCore::publish_to_as_client(uint32_t client, uint32_t dest, const std::string& topic,
                                     const std::vector<uint8_t>& payload) {
  const FrameMembers members{.topic_id = proto::bus::topic_hash(topic.c_str()),
                             .msg_id = next_msg_id(),
                             .origin = Origin{domain_, static_cast<uint16_t>(client)}};
  return send_envelope_with_origin({MessageType::EVENT, dest, members, client, topic}, payload);
}

void HubCore::note_client_subscription(const std::string& topic, std::string description) {
  {
    platform::MutexLock lock(state_mutex_);
    subscriptions_[topic] = std::move(description);
  }
  refresh_debug_marker();
}

}  // namespace velmarch::bus
