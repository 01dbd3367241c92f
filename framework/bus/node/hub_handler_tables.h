// The bodies of HubCore's handler-table templates, for the units that file
// and look up the handlers of served topics and subscriptions.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/bus/node/hub_core.h"
#include "framework/bus/wire/topic.h"
#include "platform/mutex.h"

namespace velmarch::bus {

template <typename Handler>
void HubCore::add_handler(const std::string& topic, Handler handler,
                          std::multimap<std::string, Handler>& by_pattern,
                          std::unordered_map<uint16_t, std::vector<Handler>>& by_id,
                          std::map<std::string, std::string>& descriptions, std::string description) {
  const bool pattern = is_glob_pattern(topic);
  const uint16_t topic_id = proto::bus::topic_hash(topic.c_str());
  if (!pattern) register_topic_name(topic_id, topic);
  platform::MutexLock lock(state_mutex_);
  if (pattern) {
    by_pattern.emplace(topic, std::move(handler));
  } else {
    by_id[topic_id].push_back(std::move(handler));
  }
  descriptions[topic] = std::move(description);
}

template <typename Handler>
std::vector<Handler> HubCore::matching_handlers_locked(
    uint16_t topic_id, const std::string& topic_name,
    const std::multimap<std::string, Handler>& by_pattern,
    const std::unordered_map<uint16_t, std::vector<Handler>>& by_id) {
  std::vector<Handler> handlers;
  if (topic_id != 0) {
    auto it = by_id.find(topic_id);
    if (it != by_id.end()) handlers = it->second;
  }
  if (!topic_name.empty()) {
    for (const auto& [pattern, handler] : by_pattern) {
      if (proto::bus::glob_match(pattern, topic_name)) handlers.push_back(handler);
    }
  }
  return handlers;
}

}  // namespace velmarch::bus
