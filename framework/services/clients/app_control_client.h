// velmarch::AppControlClient: an in-process bus participant that calls the
// services every framework application offers: its `control` node (session,
// crash and incident histories), its `logger` node (log information and
// lines) and its `config` node (list and change settings), and the network
// map that every bus node serves. Each call sends one request to one address
// and waits at most its time-out for the reply; it hands back the useful part
// of a reply whose status is "ok", and nothing for no reply or an error reply
// (whose text is dropped). A reply that is no envelope makes the call throw
// std::invalid_argument "Envelope: truncated or malformed".
//
// Calls run on the caller's thread. The three targets are atomic; callers
// that point them at one application and then call serialise among
// themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/app/protocol/app_control_envelopes.h"
#include "framework/bus/node/ihub.h"
#include "framework/bus/node/local_client.h"
#include "framework/bus/wire/network_map.h"
#include "framework/config/config.h"
#include "framework/config/config_envelopes.h"

namespace velmarch {

namespace detail {

// The topic each request travels on.
template <class Request>
struct AppControlTopic;
template <>
struct AppControlTopic<SessionHistoryRequest> {
  static constexpr const char* value = "session_history";
};
template <>
struct AppControlTopic<CrashHistoryRequest> {
  static constexpr const char* value = "crash_history";
};
template <>
struct AppControlTopic<CrashIncidentRequest> {
  static constexpr const char* value = "crash_incident";
};
template <>
struct AppControlTopic<LogInfoRequest> {
  static constexpr const char* value = "info";
};
template <>
struct AppControlTopic<LogReadRequest> {
  static constexpr const char* value = "read";
};
template <>
struct AppControlTopic<config::ConfigListRequest> {
  static constexpr const char* value = "list";
};
template <>
struct AppControlTopic<config::ConfigSetRequest> {
  static constexpr const char* value = "set";
};

}  // namespace detail

class AppControlClient : public bus::LocalClient {
 public:
  using Timeout = std::chrono::milliseconds;

  struct Params {
    std::string node_name;
    std::uint32_t initial_target = bus::K_LOCAL_CLIENT_BROADCAST;  // of all three targets
    std::uint32_t network_map_target = bus::K_LOCAL_CLIENT_BROADCAST;
  };

  // A client at `address` (already resolved by the caller), registered with
  // `node` for delivery. Its identity: the node name, executable text
  // "velmarch_app_control", version 1, group "app_control_client".
  static std::shared_ptr<AppControlClient> create(bus::IHub& node, std::uint32_t address, const Params& params);

  AppControlClient(std::uint32_t address, const proto::bus::NodeIdentity& identity, bus::LocalClientBindings bindings,
                   bus::IHub& node, std::uint32_t initial_target, std::uint32_t network_map_target);

  void set_targets(std::uint32_t control, std::uint32_t config, std::uint32_t logger);
  std::uint32_t control_target() const { return control_target_.load(); }
  std::uint32_t config_target() const { return config_target_.load(); }
  std::uint32_t logger_target() const { return logger_target_.load(); }

  // "bus.discover_network" to the network-map target with `hop_count`, no
  // visited domains and the flag set: the first answer, decoded; nothing for
  // no answer or one that is no map (never throws for it).
  std::optional<proto::bus::NetworkDomain> discover_network(std::uint8_t hop_count, Timeout timeout);
  // The same request, keeping every answer that arrives before the earlier
  // of `timeout` and the collection window after the first: each map that
  // decodes, with the address of the node that sent it.
  std::vector<std::pair<std::uint32_t, proto::bus::NetworkDomain>> collect_network_maps(std::uint8_t hop_count,
                                                                                        Timeout timeout);

  // Control node. A record count of 0 leaves the count to the node.
  std::optional<std::vector<SessionRecord>> session_history(std::uint32_t max_records, Timeout timeout);
  std::optional<std::vector<CrashRecord>> crash_history(std::uint32_t max_records, std::uint64_t skip_from_end,
                                                        Timeout timeout);
  std::optional<std::vector<std::string>> crash_incident(std::int64_t pid, std::int64_t ts, Timeout timeout);

  // Logger node; the reply whole. Without a generation the node reads its
  // current file.
  std::optional<LogInfoReply> log_info(Timeout timeout);
  std::optional<LogReadReply> log_read(std::uint64_t from_line, std::uint64_t to_line, Timeout timeout);
  std::optional<LogReadReply> log_read(std::optional<std::uint64_t> generation, std::uint64_t from_line,
                                       std::uint64_t to_line, Timeout timeout);

  // Config node. config_set is true only for a reply with status "ok".
  std::optional<std::vector<config::ConfigFieldInfo>> config_list(Timeout timeout);
  bool config_set(const std::string& name, const std::string& value, Timeout timeout);

  // The shared step: `request` built and sent to `target` on its topic; the
  // decoded reply whatever its status, or nothing when none came in time.
  template <class Request, class Reply>
  std::optional<Reply> request_typed(const Request& request, Timeout timeout, std::uint32_t target);

 private:
  bus::IHub& node_;
  const std::uint32_t network_map_target_;
  std::atomic<std::uint32_t> control_target_;
  std::atomic<std::uint32_t> config_target_;
  std::atomic<std::uint32_t> logger_target_;
};

template <class Request, class Reply>
inline std::optional<Reply> AppControlClient::request_typed(const Request& request, Timeout timeout, std::uint32_t target) {
  const auto bytes = request_to(target, detail::AppControlTopic<Request>::value, request.build(), timeout);
  if (!bytes) return std::nullopt;
  return Reply::parse(*bytes);
}

}  // namespace velmarch
