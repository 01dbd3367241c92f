#include "framework/services/clients/app_control_client.h"

namespace velmarch {

namespace {

// The reply when it came and says "ok".
template <class Reply>
std::optional<Reply> if_ok(std::optional<Reply> reply) {
  if (!reply || !reply->ok) return std::nullopt;
  return reply;
}

}  // namespace

std::shared_ptr<AppControlClient> AppControlClient::create(bus::IHub& node, std::uint32_t address,
                                                           const Params& params) {
  const auto identity = proto::bus::make_identity(params.node_name, "velmarch_app_control", 1, "app_control_client", "");
  auto client = std::make_shared<AppControlClient>(address, identity, node.make_client_bindings(address), node,
                                                   params.initial_target, params.network_map_target);
  node.register_local_client(address, client);
  return client;
}

AppControlClient::AppControlClient(std::uint32_t address, const proto::bus::NodeIdentity& identity,
                                   bus::LocalClientBindings bindings, bus::IHub& node, std::uint32_t initial_target,
                                   std::uint32_t network_map_target)
    : LocalClient(address, identity, std::move(bindings)),
      node_(node),
      network_map_target_(network_map_target),
      control_target_(initial_target),
      config_target_(initial_target),
      logger_target_(initial_target) {}

void AppControlClient::set_targets(std::uint32_t control, std::uint32_t config, std::uint32_t logger) {
  control_target_.store(control);
  config_target_.store(config);
  logger_target_.store(logger);
}

std::optional<proto::bus::NetworkDomain> AppControlClient::discover_network(std::uint8_t hop_count, Timeout timeout) {
  const proto::bus::DiscoverNetworkRequest request{hop_count, {}, true};
  const auto bytes = request_to(network_map_target_, "bus.discover_network", request.build(), timeout);
  if (!bytes) return std::nullopt;
  return proto::bus::decode_network_domain(*bytes);
}

std::vector<std::pair<std::uint32_t, proto::bus::NetworkDomain>> AppControlClient::collect_network_maps(
    std::uint8_t hop_count, Timeout timeout) {
  const proto::bus::DiscoverNetworkRequest request{hop_count, {}, true};
  std::vector<std::pair<std::uint32_t, proto::bus::NetworkDomain>> maps;
  for (const auto& [responder, bytes] : call(network_map_target_, "bus.discover_network", request.build(), timeout)) {
    if (auto map = proto::bus::decode_network_domain(bytes)) maps.emplace_back(responder, std::move(*map));
  }
  return maps;
}

std::optional<std::vector<SessionRecord>> AppControlClient::session_history(std::uint32_t max_records,
                                                                            Timeout timeout) {
  auto reply = if_ok(request_typed<SessionHistoryRequest, SessionHistoryReply>(
      SessionHistoryRequest{max_records}, timeout, control_target_.load()));
  if (!reply) return std::nullopt;
  return std::move(reply->records);
}

std::optional<std::vector<CrashRecord>> AppControlClient::crash_history(std::uint32_t max_records,
                                                                        std::uint64_t skip_from_end, Timeout timeout) {
  auto reply = if_ok(request_typed<CrashHistoryRequest, CrashHistoryReply>(
      CrashHistoryRequest{max_records, skip_from_end}, timeout, control_target_.load()));
  if (!reply) return std::nullopt;
  return std::move(reply->records);
}

std::optional<std::vector<std::string>> AppControlClient::crash_incident(std::int64_t pid, std::int64_t ts,
                                                                         Timeout timeout) {
  auto reply = if_ok(request_typed<CrashIncidentRequest, CrashIncidentReply>(CrashIncidentRequest{pid, ts}, timeout,
                                                                             control_target_.load()));
  if (!reply) return std::nullopt;
  return std::move(reply->lines);
}

std::optional<LogInfoReply> AppControlClient::log_info(Timeout timeout) {
  return if_ok(request_typed<LogInfoRequest, LogInfoReply>(LogInfoRequest{}, timeout, logger_target_.load()));
}

std::optional<LogReadReply> AppControlClient::log_read(std::uint64_t from_line, std::uint64_t to_line,
                                                       Timeout timeout) {
  return log_read(std::nullopt, from_line, to_line, timeout);
}

std::optional<LogReadReply> AppControlClient::log_read(std::optional<std::uint64_t> generation,
                                                       std::uint64_t from_line, std::uint64_t to_line,
                                                       Timeout timeout) {
  return if_ok(request_typed<LogReadRequest, LogReadReply>(LogReadRequest{from_line, to_line, generation}, timeout,
                                                           logger_target_.load()));
}

std::optional<std::vector<config::ConfigFieldInfo>> AppControlClient::config_list(Timeout timeout) {
  auto reply = if_ok(request_typed<config::ConfigListRequest, config::ConfigListReply>(config::ConfigListRequest{},
                                                                                       timeout, config_target_.load()));
  if (!reply) return std::nullopt;
  return std::move(reply->fields);
}

bool AppControlClient::config_set(const std::string& name, const std::string& value, Timeout timeout) {
  return if_ok(request_typed<config::ConfigSetRequest, config::ConfigSetReply>(config::ConfigSetRequest{name, value},
                                                                               timeout, config_target_.load()))
      .has_value();
}

}  // namespace velmarch
