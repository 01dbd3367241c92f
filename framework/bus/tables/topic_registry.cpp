#include "framework/bus/tables/topic_registry.h"

#include "framework/bus/wire/topic.h"

namespace velmarch::bus {

void TopicRegistry::register_name(uint16_t id, const std::string& name) {
  if (name.empty() || is_glob_pattern(name)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  names_.try_emplace(id, name);
}

std::string TopicRegistry::resolve_name(uint16_t id) const {
  if (id == 0) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = names_.find(id);
  return it == names_.end() ? std::string() : it->second;
}

void TopicRegistry::retain(const std::string& topic, std::vector<uint8_t> payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (payload.size() > K_MAX_RETAINED_PAYLOAD) {
    retained_.erase(topic);
    return;
  }
  retained_.insert_or_assign(topic, std::move(payload));
}

std::optional<std::vector<uint8_t>> TopicRegistry::retained(const std::string& topic) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = retained_.find(topic);
  if (it == retained_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> TopicRegistry::matching_retained(
    const std::string& pattern) const {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> matches;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [topic, payload] : retained_) {
    if (proto::bus::glob_match(pattern, topic)) matches.emplace_back(topic, payload);
  }
  return matches;
}

}  // namespace velmarch::bus
