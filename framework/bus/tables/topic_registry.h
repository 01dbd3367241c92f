// A node's topic names by topic id and the last payload published on each
// topic name. Every operation holds the table's lock for its whole length.
//
// Names learned from the network are bounded: one longer than
// K_MAX_LEARNED_TOPIC_NAME is refused, and so is every one once the
// learned names hold K_LEARNED_TOPIC_NAME_BUDGET bytes; the first refusal
// of each kind is reported once through the warning sink (called after the
// lock is released). Names the node registers itself are always kept.
#pragma once

#include "framework/bus/diagnostics/bus_warning.h"
#include "platform/mutex.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmarch::bus {

inline constexpr size_t K_MAX_RETAINED_PAYLOAD = 16384;
inline constexpr size_t K_MAX_LEARNED_TOPIC_NAME = 256;
inline constexpr size_t K_LEARNED_TOPIC_NAME_BUDGET = 1024 * 1024;

class TopicRegistry {
 public:
  explicit TopicRegistry(WarningSink warn = {},
                         size_t learned_budget = K_LEARNED_TOPIC_NAME_BUDGET);
  TopicRegistry(const TopicRegistry&) = delete;
  TopicRegistry& operator=(const TopicRegistry&) = delete;

  // Names `id` unless it already has a name (the first one stays); an empty
  // name or one holding '*' is ignored.
  void register_name(uint16_t id, const std::string& name);

  // register_name for a name heard from the network, within the length cap
  // and the byte budget of learned names.
  void learn_name(uint16_t id, const std::string& name);

  // Bytes the learned names hold: each name and its table entry.
  size_t learned_name_bytes() const;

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
  const WarningSink warn_;
  const size_t learned_budget_;
  mutable platform::Mutex mutex_{platform::LockOrder::kLeaf};  // a leaf: nothing else is locked under it
  std::unordered_map<uint16_t, std::string> names_ GUARDED_BY(mutex_);
  size_t learned_name_bytes_ GUARDED_BY(mutex_) = 0;
  bool long_name_reported_ GUARDED_BY(mutex_) = false;
  bool budget_reported_ GUARDED_BY(mutex_) = false;
  std::unordered_map<std::string, std::vector<uint8_t>> retained_ GUARDED_BY(mutex_);
};

}  // namespace velmarch::bus
