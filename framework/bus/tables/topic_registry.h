// A node's topic names by topic id and the last payload published on each
// topic name. Every operation holds the table's lock for its whole length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmarch::bus {

inline constexpr size_t K_MAX_RETAINED_PAYLOAD = 16384;

class TopicRegistry {
 public:
  TopicRegistry() = default;
  TopicRegistry(const TopicRegistry&) = delete;
  TopicRegistry& operator=(const TopicRegistry&) = delete;

  // Names `id` unless it already has a name (the first one stays); an empty
  // name or one holding '*' is ignored.
  void register_name(uint16_t id, const std::string& name);

  // The name of `id`; empty for id 0 (without locking) or an unnamed id.
  std::string resolve_name(uint16_t id) const;

  // Makes `payload` the topic's retained payload; one above
  // K_MAX_RETAINED_PAYLOAD bytes is not kept and also removes the old one.
  void retain(const std::string& topic, std::vector<uint8_t> payload);

  // A copy of the topic's retained payload.
  std::optional<std::vector<uint8_t>> retained(const std::string& topic) const;

  // (topic, payload) copies of every retained topic that `pattern` matches
  // (glob_match, pattern first), in no defined order.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> matching_retained(
      const std::string& pattern) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<uint16_t, std::string> names_;
  std::unordered_map<std::string, std::vector<uint8_t>> retained_;
};

}  // namespace velmarch::bus
