#include "framework/bus/tables/topic_registry.h"

#include "framework/bus/wire/topic.h"
#include "platform/mutex.h"

namespace velmarch::bus {

namespace {

// What one entry of the name table costs besides its text.
constexpr size_t K_NAME_ENTRY_OVERHEAD = sizeof(std::string) + 32;

}  // namespace

TopicRegistry::TopicRegistry(WarningSink warn, size_t learned_budget)
    : warn_(std::move(warn)), learned_budget_(learned_budget) {}

void TopicRegistry::register_name(uint16_t id, const std::string& name) {
  if (name.empty() || is_glob_pattern(name)) return;
  platform::MutexLock lock(mutex_);
  names_.try_emplace(id, name);
}

void TopicRegistry::learn_name(uint16_t id, const std::string& name) {
  if (name.empty() || is_glob_pattern(name)) return;
  const size_t bytes = name.size() + K_NAME_ENTRY_OVERHEAD;
  std::string warning;
  {
    platform::MutexLock lock(mutex_);
    if (names_.count(id) != 0) return;
    if (name.size() > K_MAX_LEARNED_TOPIC_NAME) {
      if (long_name_reported_) return;
      long_name_reported_ = true;
      warning = "[bus] WARNING: topic name of " + std::to_string(name.size()) +
                " bytes heard on the bus (at most " + std::to_string(K_MAX_LEARNED_TOPIC_NAME) +
                " are kept) - ignoring it; further long names are not reported";
    } else if (learned_name_bytes_ + bytes > learned_budget_) {
      if (budget_reported_) return;
      budget_reported_ = true;
      warning = "[bus] WARNING: topic names heard on the bus hold " +
                std::to_string(learned_name_bytes_) +
                " bytes - ignoring new ones; further refusals are not reported";
    } else {
      names_.emplace(id, name);
      learned_name_bytes_ += bytes;
      return;
    }
  }
  emit_bus_warning(warn_, warning);
}

size_t TopicRegistry::learned_name_bytes() const {
  platform::MutexLock lock(mutex_);
  return learned_name_bytes_;
}

std::string TopicRegistry::resolve_name(uint16_t id) const {
  if (id == 0) return {};
  platform::MutexLock lock(mutex_);
  const auto it = names_.find(id);
  return it == names_.end() ? std::string() : it->second;
}

void TopicRegistry::retain(const std::string& topic, std::vector<uint8_t> payload) {
  platform::MutexLock lock(mutex_);
  if (payload.size() > K_MAX_RETAINED_PAYLOAD) {
    retained_.erase(topic);
    return;
  }
  retained_.insert_or_assign(topic, std::move(payload));
}

std::optional<std::vector<uint8_t>> TopicRegistry::retained(const std::string& topic) const {
  platform::MutexLock lock(mutex_);
  const auto it = retained_.find(topic);
  if (it == retained_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> TopicRegistry::matching_retained(
    const std::string& pattern) const {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> matches;
  platform::MutexLock lock(mutex_);
  for (const auto& [topic, payload] : retained_) {
    if (proto::bus::glob_match(pattern, topic)) matches.emplace_back(topic, payload);
  }
  return matches;
}

}  // namespace velmarch::bus
