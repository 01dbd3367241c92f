// The node's reports, its subscription check and its debug marker file.
#include "framework/bus/diagnostics/debug_marker.h"
#include "framework/bus/node/bus_report.h"
#include "framework/bus/node/hub_core.h"
#include "framework/text/table_formatter.h"
#include "platform/mutex.h"

namespace velmarch::bus {

bool HubCore::has_any_publisher_for(const std::string& topic) const {
  const SharedDeviceTable devices = shared_devices();
  return PublisherIndex(refs_of(devices)).has_publisher(topic);
}

std::string HubCore::build_report() const {
  const SharedDeviceTable devices = shared_devices();
  return format_text_report(refs_of(devices));
}

void HubCore::print_table_report(std::ostream& out) const {
  const SharedDeviceTable devices = shared_devices();
  velmarch::bus::print_table_report(out, refs_of(devices),
                                   velmarch::detail::console_supports_color());
}

void HubCore::validate_subscriptions() const {
  std::map<std::string, std::string> subscriptions;
  {
    platform::MutexLock lock(state_mutex_);
    subscriptions = subscriptions_;
  }
  const SharedDeviceTable devices = shared_devices();
  PublisherIndex publishers(refs_of(devices));
  std::vector<std::pair<std::string, std::string>> unmatched;
  for (const auto& [topic, description] : subscriptions) {
    if (!publishers.has_publisher(topic)) unmatched.emplace_back(topic, description);
  }
  if (!unmatched.empty()) throw UnmatchedSubscriptionError(unmatched_subscriptions_message(unmatched));
}

void HubCore::refresh_debug_marker() const {
  const proto::bus::NodeIdentity identity = identity_snapshot();
  touch_debug_marker(debug_app_name(identity), debug_name_, address_.load(), build_report());
}

}  // namespace velmarch::bus
