// rurarezivud::DbBrowserClient: the database operations of the REST API on a
// managed application. It finds the package's database provider with the
// diagnostics client's map: the node sends a discovery request, and after
// K_SETTLE_TIME a "db.info" request to the package's domain collects the
// providers there; the first one that is the package's hub or one of its
// modules is the package's database (replies of other providers are not
// read, so a broken provider of another package cannot fail this one, and
// they do not start the collection window, so a prompt one does not cut
// short the wait for the package's own large reply). The
// operation is then sent to that provider's own address alone, so a write
// never reaches a database of the same name in another package, and it ends
// at that provider's reply.
//
// The database found is kept per package, and the package's operations that
// follow go straight to its provider, without a discovery, as long as the
// newest map still counts that provider as the package's hub or one of its
// modules; the table list asks that provider alone. When an operation on a
// kept database fails (no reply in time, a refused read, a write for a
// database the provider does not hold, a reply that is no envelope), the
// database is forgotten and the package's next operation finds its
// provider anew; the failed operation reports its failure.
//
// One browser lock serialises the operations, each holding it from the
// resolution to the end of its request; it guards the kept databases and is
// taken before the diagnostics client's map lock. Every operation ends by
// the sum of its steps' time-outs (K_SETTLE_TIME and
// K_DB_CLIENT_DEFAULT_REQUEST_TIMEOUT for each request), waiting for the
// lock included; a step that finds no time left ends it with no value. Every
// failure is no value; a reply that is no envelope throws
// std::invalid_argument out of the operation.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/bus/node/ihub.h"
#include "framework/services/clients/db_client.h"
#include "RurarEzivudApp/diagnostics/deadline_mutex.h"
#include "RurarEzivudApp/diagnostics/diagnostics_client.h"

class AppContext;

namespace rurarezivud {

class DbBrowserClient {
 public:
  using Clock = velmarch::MonotonicClock;

  static constexpr std::chrono::milliseconds K_SETTLE_TIME{200};
  static constexpr std::uint32_t K_ADDRESS_OFFSET = 4000;
  // The longest a resolution and one operation take.
  static constexpr std::chrono::milliseconds K_RESOLVE_BUDGET = K_SETTLE_TIME + velmarch::K_DB_CLIENT_DEFAULT_REQUEST_TIMEOUT;
  static constexpr std::chrono::milliseconds K_OPERATION_BUDGET =
      K_RESOLVE_BUDGET + velmarch::K_DB_CLIENT_DEFAULT_REQUEST_TIMEOUT;

  // Registers the "db_browser" node at shared_bus_address + 4000 (or the
  // alternate the node hands out). `diagnostics` must outlive the browser,
  // whose pauses and deadlines are times of diagnostics' clock.
  DbBrowserClient(AppContext& context, DiagnosticsClient& diagnostics);
  DbBrowserClient(velmarch::bus::IHub& node, std::uint32_t shared_bus_address, const std::string& app_name,
                  DiagnosticsClient& diagnostics);
  ~DbBrowserClient();

  DbBrowserClient(const DbBrowserClient&) = delete;
  DbBrowserClient& operator=(const DbBrowserClient&) = delete;

  // The package's database, with its provider's address and its current
  // tables.
  std::optional<velmarch::database::DbInfoReply> resolve(const std::string& package);
  std::optional<velmarch::database::DbInfoReply> list_tables(const std::string& package);

  // The database provider's "db.info" reply, as `Reply::parse` reads it (a
  // type with the member `ok`), asked of that provider alone; the tables of
  // list_tables, for a reader that need not hold them all at once.
  template <class Reply>
  std::optional<Reply> read_info(const std::string& package) {
    const auto ask = [](velmarch::DbClient& client, const velmarch::database::DbInfoReply& database,
                        std::chrono::milliseconds left) -> std::optional<Reply> {
      const velmarch::database::DbInfoRequest request;
      for (const auto& [responder, bytes] : client.call_or_request_to(request.K_TOPIC, request.build(), left)) {
        if (responder != database.provider_address) continue;
        Reply reply = Reply::parse(bytes);
        if (reply.ok) return reply;
      }
      return std::nullopt;
    };
    return with_database(package, K_OPERATION_BUDGET, ask);
  }

  // The provider's reply, as `Reply::parse` reads it (see
  // DbClient::read_table_rows); rows and indexes pass through unchanged.
  template <class Reply = velmarch::database::DbTableReadReply>
  std::optional<Reply> read_rows(const std::string& package, const std::string& table, std::uint64_t from_row,
                                 std::uint64_t to_row) {
    return with_database(package, K_OPERATION_BUDGET,
                         [&](velmarch::DbClient& client, const velmarch::database::DbInfoReply& database,
                             std::chrono::milliseconds left) {
                           return client.read_table_rows<Reply>(database.name, table, from_row, to_row, left);
                         });
  }
  std::optional<velmarch::database::DbWriteReply> edit_cell(const std::string& package, const std::string& table,
                                                            std::uint64_t row_index, std::uint32_t column_index,
                                                            const std::string& value);
  std::optional<velmarch::database::DbWriteReply> delete_row(const std::string& package, const std::string& table,
                                                             std::uint64_t row_index);
  std::optional<velmarch::database::DbWriteReply> clear_table(const std::string& package, const std::string& table);

 private:
  // Holds the browser lock from resolution to the end of `operation`, which
  // gets the client aimed at the provider, the database and the time left.
  template <class Operation>
  auto with_database(const std::string& package, std::chrono::milliseconds budget, Operation&& operation)
      -> decltype(operation(std::declval<velmarch::DbClient&>(), std::declval<const velmarch::database::DbInfoReply&>(),
                            std::chrono::milliseconds{})) {
    const Clock::time_point deadline = clock_.now() + budget;
    if (!browser_mutex_.try_lock_until(deadline)) return std::nullopt;
    DeadlineLock lock(browser_mutex_, std::adopt_lock);
    std::optional<velmarch::database::DbInfoReply> database = known_database_locked(package);
    if (!database) database = resolve_locked(package, deadline, false);
    if (!database) return std::nullopt;
    const std::chrono::milliseconds left =
        std::min(velmarch::K_DB_CLIENT_DEFAULT_REQUEST_TIMEOUT, diagnostics_.time_left(deadline));
    if (left.count() == 0) return std::nullopt;
    client_->set_target(database->provider_address);
    try {
      auto result = operation(*client_, *database, left);
      if (!result) databases_.erase(package);
      return result;
    } catch (...) {
      databases_.erase(package);
      throw;
    }
  }

  // The resolution by discovery, which keeps the database it finds; its
  // tables only `with_tables`.
  std::optional<velmarch::database::DbInfoReply> resolve_locked(const std::string& package, Clock::time_point deadline,
                                                                bool with_tables = true) REQUIRES(browser_mutex_);
  // The package's kept database while its provider still belongs to the
  // package's hub; forgets it otherwise.
  std::optional<velmarch::database::DbInfoReply> known_database_locked(const std::string& package)
      REQUIRES(browser_mutex_);

  DiagnosticsClient& diagnostics_;
  const Clock& clock_;
  DeadlineMutex browser_mutex_;  // held for each whole operation
  // Aimed at one provider at a time: every use, from aiming it to the reply,
  // holds browser_mutex_ (set only by the constructor and destructor).
  std::shared_ptr<velmarch::DbClient> client_ GUARDED_BY(browser_mutex_);
  std::map<std::string, velmarch::database::DbInfoReply> databases_ GUARDED_BY(browser_mutex_);  // by package
};

}  // namespace rurarezivud
