#include "RurarEzivudApp/diagnostics/db_browser_client.h"

#include <algorithm>
#include <functional>

#include "framework/app/context/app_context.h"
#include "framework/bus/node/release_last_reference.h"

namespace rurarezivud {

namespace {

using velmarch::DbClient;
using velmarch::database::DbInfoReply;
using velmarch::database::DbWriteReply;
using Ms = std::chrono::milliseconds;

std::shared_ptr<DbClient> connect_db_browser_node(velmarch::bus::IHub& node, std::uint32_t shared_bus_address,
                                                  const std::string& app_name) {
  const std::uint32_t preferred = shared_bus_address + DbBrowserClient::K_ADDRESS_OFFSET;
  const std::uint64_t seed = std::hash<std::string>{}(app_name + ".db_browser");
  const std::uint32_t address = node.resolve_local_client_address(preferred, seed, "db_browser");
  return DbClient::create(node, address, DbClient::Params{"db_browser", velmarch::bus::K_LOCAL_CLIENT_BROADCAST});
}

// What is kept of a database found: its provider and name, not its tables,
// which may be many.
DbInfoReply without_tables(const DbInfoReply& found) {
  return DbInfoReply{found.ok, found.name, found.path, found.loaded, {}, found.provider_address};
}

}  // namespace

DbBrowserClient::DbBrowserClient(AppContext& context, DiagnosticsClient& diagnostics)
    : DbBrowserClient(context.bus, static_cast<std::uint32_t>(context.config.get<long long>("shared_bus_address")),
                      context.app_name, diagnostics) {}

DbBrowserClient::DbBrowserClient(velmarch::bus::IHub& node, std::uint32_t shared_bus_address,
                                 const std::string& app_name, DiagnosticsClient& diagnostics)
    : diagnostics_(diagnostics),
      clock_(diagnostics.clock()),
      browser_mutex_(clock_),
      client_(connect_db_browser_node(node, shared_bus_address, app_name)) {}

DbBrowserClient::~DbBrowserClient() { velmarch::detail::release_last_reference(std::move(client_)); }

std::optional<DbInfoReply> DbBrowserClient::resolve_locked(const std::string& package, Clock::time_point deadline,
                                                           bool with_tables) {
  databases_.erase(package);
  const std::optional<HubLocation> location = diagnostics_.hub_location(package);
  if (!location) return std::nullopt;
  client_->discover();
  clock_.sleep_for(std::min<Clock::duration>(K_SETTLE_TIME, diagnostics_.time_left(deadline)));
  const Ms left = std::min(velmarch::K_DB_CLIENT_DEFAULT_REQUEST_TIMEOUT, diagnostics_.time_left(deadline));
  if (left.count() == 0) return std::nullopt;
  client_->set_target(location->domain);
  const auto owned = [&](std::uint32_t responder) { return diagnostics_.hub_owns_address(package, responder); };
  std::vector<DbInfoReply> replies = client_->query_all_db_info(left, owned, with_tables);
  if (replies.empty()) return std::nullopt;
  databases_[package] = without_tables(replies.front());
  return std::move(replies.front());
}

std::optional<DbInfoReply> DbBrowserClient::known_database_locked(const std::string& package) {
  const auto known = databases_.find(package);
  if (known == databases_.end()) return std::nullopt;
  if (!diagnostics_.hub_owns_address(package, known->second.provider_address)) {
    databases_.erase(known);
    return std::nullopt;
  }
  return known->second;
}

std::optional<DbInfoReply> DbBrowserClient::resolve(const std::string& package) {
  const Clock::time_point deadline = clock_.now() + K_RESOLVE_BUDGET;
  if (!browser_mutex_.try_lock_until(deadline)) return std::nullopt;
  DeadlineLock lock(browser_mutex_, std::adopt_lock);
  const std::optional<DbInfoReply> known = known_database_locked(package);
  if (!known) return resolve_locked(package, deadline);
  const Ms left = std::min(velmarch::K_DB_CLIENT_DEFAULT_REQUEST_TIMEOUT, diagnostics_.time_left(deadline));
  databases_.erase(package);
  if (left.count() == 0) return std::nullopt;
  client_->set_target(known->provider_address);
  std::vector<DbInfoReply> replies = client_->query_all_db_info(left);
  if (replies.empty()) return std::nullopt;
  databases_[package] = without_tables(replies.front());
  return std::move(replies.front());
}

std::optional<DbInfoReply> DbBrowserClient::list_tables(const std::string& package) { return resolve(package); }

std::optional<DbWriteReply> DbBrowserClient::edit_cell(const std::string& package, const std::string& table,
                                                       std::uint64_t row_index, std::uint32_t column_index,
                                                       const std::string& value) {
  return with_database(package, K_OPERATION_BUDGET, [&](DbClient& client, const DbInfoReply& database, Ms left) {
    return client.edit_cell(database.name, table, row_index, column_index, value, left);
  });
}

std::optional<DbWriteReply> DbBrowserClient::delete_row(const std::string& package, const std::string& table,
                                                        std::uint64_t row_index) {
  return with_database(package, K_OPERATION_BUDGET, [&](DbClient& client, const DbInfoReply& database, Ms left) {
    return client.delete_row(database.name, table, row_index, left);
  });
}

std::optional<DbWriteReply> DbBrowserClient::clear_table(const std::string& package, const std::string& table) {
  return with_database(package, K_OPERATION_BUDGET, [&](DbClient& client, const DbInfoReply& database, Ms left) {
    return client.clear_table(database.name, table, left);
  });
}

}  // namespace rurarezivud
