#include "framework/services/clients/db_client.h"

namespace velmarch {

namespace {

// The node's domain test, kept before the bindings move into the client.
std::function<bool(std::uint32_t)> domain_test_of(const bus::LocalClientBindings& bindings) {
  return bindings.is_domain;
}

}  // namespace

std::shared_ptr<DbClient> DbClient::create(bus::IHub& node, std::uint32_t address, const Params& params) {
  const auto identity = proto::bus::make_identity(params.node_name, "velmarch_db_client", 1, "db_client", "");
  auto client = std::make_shared<DbClient>(address, identity, node.make_client_bindings(address), node, params.target);
  node.register_local_client(address, client);
  if (params.target == bus::K_LOCAL_CLIENT_BROADCAST) {
    client->subscribe(
        "db.*", [](const std::vector<std::uint8_t>&) {},
        "Priming providers_for() so db.info/db.table.read calls take the fast path");
  }
  return client;
}

DbClient::DbClient(std::uint32_t address, const proto::bus::NodeIdentity& identity, bus::LocalClientBindings bindings,
                   bus::IHub& node, std::uint32_t target)
    : LocalClient(address, identity, bindings), node_(node), target_(target), is_domain_(domain_test_of(bindings)) {}

void DbClient::discover() { node_.discover(); }

bool DbClient::target_reaches_many() const {
  return target_ == bus::K_LOCAL_CLIENT_BROADCAST || (is_domain_ && is_domain_(target_));
}

DbClient::Replies DbClient::call_or_request_to(const std::string& topic, const std::vector<std::uint8_t>& bytes,
                                               Timeout timeout, const ResponderFilter& awaited) {
  if (target_reaches_many()) return call(target_, topic, bytes, timeout, awaited);
  Replies replies;
  if (auto reply = request_to(target_, topic, bytes, timeout)) replies.emplace(target_, std::move(*reply));
  return replies;
}

std::vector<database::DbInfoReply> DbClient::query_all_db_info(Timeout timeout, const ResponderFilter& accept,
                                                               bool with_tables) {
  std::vector<database::DbInfoReply> kept;
  for (const auto& [responder, bytes] : call_or_request_to(database::DbInfoRequest::K_TOPIC,
                                                           database::DbInfoRequest{}.build(), timeout, accept)) {
    if (accept && !accept(responder)) continue;
    database::DbInfoReply reply = database::DbInfoReply::parse(bytes, with_tables);
    if (!reply.ok) continue;
    reply.provider_address = responder;
    kept.push_back(std::move(reply));
  }
  return kept;
}

std::optional<database::DbWriteReply> DbClient::first_write_reply(const std::string& topic,
                                                                  const std::vector<std::uint8_t>& bytes,
                                                                  Timeout timeout) {
  for (const auto& [responder, reply_bytes] : call_or_request_to(topic, bytes, timeout)) {
    database::DbWriteReply reply = database::DbWriteReply::parse(reply_bytes);
    if (reply.error != database::K_NOT_ADDRESSED_TO_THIS_DB) return reply;
  }
  return std::nullopt;
}

std::optional<database::DbWriteReply> DbClient::edit_cell(const std::string& db_name, const std::string& table_name,
                                                          std::uint64_t row_index, std::uint32_t column_index,
                                                          const std::string& value, Timeout timeout) {
  const database::DbEditCellRequest request{db_name, table_name, row_index, column_index, value};
  return first_write_reply(request.K_TOPIC, request.build(), timeout);
}

std::optional<database::DbWriteReply> DbClient::delete_row(const std::string& db_name, const std::string& table_name,
                                                           std::uint64_t row_index, Timeout timeout) {
  const database::DbDeleteRowRequest request{db_name, table_name, row_index};
  return first_write_reply(request.K_TOPIC, request.build(), timeout);
}

std::optional<database::DbWriteReply> DbClient::clear_table(const std::string& db_name, const std::string& table_name,
                                                            Timeout timeout) {
  const database::DbClearTableRequest request{db_name, table_name};
  return first_write_reply(request.K_TOPIC, request.build(), timeout);
}

}  // namespace velmarch
