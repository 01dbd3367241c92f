#include "framework/bus/node/hub_core.h"

#include "framework/bus/diagnostics/debug_marker.h"
#include "platform/mutex.h"

namespace velmarch::bus {

HubCore::HubCore(uint32_t address, const proto::bus::NodeIdentity& identity,
                 std::chrono::nanoseconds discovery_debounce,
                 std::chrono::nanoseconds subscription_ttl, uint64_t address_seed,
                 std::chrono::nanoseconds address_probe_window, uint32_t domain)
    : address_(address),
      preferred_address_(address),
      address_seed_(address_seed),
      identity_(identity),
      discovery_debounce_(discovery_debounce),
      subscription_ttl_(subscription_ttl),
      address_probe_window_(address_probe_window),
      domain_(domain),
      debug_name_(debug_name(identity)),
      topics_([this](const std::string& text) { emit_warning(text); }),
      devices_(K_DEVICE_REGISTRY_CAPACITY, [this](const std::string& text) { emit_warning(text); }),
      routes_(K_LEARNED_ROUTE_CAPACITY, [this](const std::string& text) { emit_warning(text); }) {
  state_mutex_.never_held_with(request_queue_mutex_);
  touch_debug_marker(debug_app_name(identity_), debug_name_, address, "");
  on_request(
      K_DISCOVER_NETWORK_TOPIC,
      [this](const std::string&, const std::vector<uint8_t>& payload, uint32_t) {
        return handle_discover_network(payload);
      },
      "Recursive network topology discovery (internal) - see Hub::DiscoverNetwork()");
}

HubCore::~HubCore() {
  try {
    stop_request_worker();
  } catch (...) {
  }
  try {
    remove_debug_marker(debug_app_name(identity_snapshot()), debug_name_);
  } catch (...) {
  }
}

void HubCore::start_request_worker() {
  request_worker_ = std::thread([this] { run_request_worker(); });
  walk_worker_ = std::thread([this] { run_walk_worker(); });
}

void HubCore::stop_request_worker() {
  {
    platform::MutexLock lock(request_queue_mutex_);
    request_worker_running_ = false;
  }
  stopping_.store(true);
  pending_requests_.wake_all();  // a walk waiting for replies stops waiting
  request_queue_cv_.notify_all();
  walk_queue_cv_.notify_all();
  if (request_worker_.joinable()) request_worker_.join();
  if (walk_worker_.joinable()) walk_worker_.join();
}

void HubCore::set_warning_sink(WarningSink sink) {
  platform::MutexLock lock(warning_sink_mutex_);
  warning_sink_ = std::move(sink);
  warnings_done_.wait(lock, [this]() REQUIRES(warning_sink_mutex_) { return warnings_in_flight_ == 0; });
}

void HubCore::emit_warning(const std::string& text) const {
  WarningSink sink;
  {
    platform::MutexLock lock(warning_sink_mutex_);
    sink = warning_sink_;
    if (sink) ++warnings_in_flight_;
  }
  if (!sink) {
    emit_bus_warning(sink, text);
    return;
  }
  struct Done {
    const HubCore& core;
    ~Done() {
      platform::MutexLock lock(core.warning_sink_mutex_);
      if (--core.warnings_in_flight_ == 0) core.warnings_done_.notify_all();
    }
  } done{*this};
  emit_bus_warning(sink, text);
}

proto::bus::NodeIdentity HubCore::identity_snapshot() const {
  platform::MutexLock lock(identity_mutex_);
  return identity_;
}

}  // namespace velmarch::bus
