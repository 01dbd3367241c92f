// velmarch::DbClient: an in-process bus participant that sends the database
// requests to one target address. A target that is the broadcast address or
// a routing domain reaches every provider there, and every reply that comes
// within the collection window is kept; any other target names one provider,
// whose one reply is awaited. Missing replies are reported as no value; a
// reply that is no envelope makes the call throw std::invalid_argument
// "Envelope: truncated or malformed".
//
// The target is a plain value: its user serialises the setting and the
// calls that follow.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/bus/node/ihub.h"
#include "framework/bus/node/local_client.h"
#include "framework/services/clients/db_envelopes.h"

namespace velmarch {

// The time-out of every database request of the daemon's browser.
inline constexpr std::chrono::milliseconds K_DB_CLIENT_DEFAULT_REQUEST_TIMEOUT{500};

class DbClient : public bus::LocalClient {
 public:
  using Timeout = std::chrono::milliseconds;
  using Replies = std::unordered_map<std::uint32_t, std::vector<std::uint8_t>>;
  // Whether a reply from this bus address is to be read at all.
  using ResponderFilter = std::function<bool(std::uint32_t responder)>;

  struct Params {
    std::string node_name;
    std::uint32_t target = bus::K_LOCAL_CLIENT_BROADCAST;
  };

  // A client at `address`, registered with `node`. Its identity: the node
  // name, executable text "velmarch_db_client", version 1, group
  // "db_client". Aimed at the broadcast address, it subscribes to the event
  // pattern "db.*" with a handler that ignores every event.
  static std::shared_ptr<DbClient> create(bus::IHub& node, std::uint32_t address, const Params& params);

  DbClient(std::uint32_t address, const proto::bus::NodeIdentity& identity, bus::LocalClientBindings bindings,
           bus::IHub& node, std::uint32_t target);

  // Makes the node broadcast a discovery request; does not wait.
  void discover();

  void set_target(std::uint32_t address) { target_ = address; }
  std::uint32_t target() const { return target_; }

  // One request to the target: every reply by responder (see the file
  // comment); empty when none came within `timeout`. Aimed at many, the
  // collection window opens at the first reply that `awaited` accepts (any
  // reply when it is empty).
  Replies call_or_request_to(const std::string& topic, const std::vector<std::uint8_t>& bytes, Timeout timeout,
                             const ResponderFilter& awaited = {});

  // "db.info": the replies with status "ok", each with its provider's
  // address, in no defined order; their tables only `with_tables`. Replies
  // from responders that `accept` refuses are dropped without being read,
  // and they do not open the collection window, so that another provider's
  // prompt reply does not cut short the wait for a large one.
  std::vector<database::DbInfoReply> query_all_db_info(Timeout timeout, const ResponderFilter& accept = {},
                                                       bool with_tables = true);

  // "db.table.read": the first reply with status "ok", as `Reply::parse`
  // reads it (a type with the member `ok`); replies that report an error
  // are dropped.
  template <class Reply = database::DbTableReadReply>
  std::optional<Reply> read_table_rows(const std::string& db_name, const std::string& table_name,
                                       std::uint64_t from_row, std::uint64_t to_row, Timeout timeout) {
    const database::DbTableReadRequest request{db_name, table_name, from_row, to_row};
    for (const auto& [responder, bytes] : call_or_request_to(request.K_TOPIC, request.build(), timeout)) {
      Reply reply = Reply::parse(bytes);
      if (reply.ok) return reply;
    }
    return std::nullopt;
  }

  // The writes: the first reply whose error is not "not addressed to this
  // db", whatever its status.
  std::optional<database::DbWriteReply> edit_cell(const std::string& db_name, const std::string& table_name,
                                                  std::uint64_t row_index, std::uint32_t column_index,
                                                  const std::string& value, Timeout timeout);
  std::optional<database::DbWriteReply> delete_row(const std::string& db_name, const std::string& table_name,
                                                   std::uint64_t row_index, Timeout timeout);
  std::optional<database::DbWriteReply> clear_table(const std::string& db_name, const std::string& table_name,
                                                    Timeout timeout);
  std::optional<database::DbWriteReply> first_write_reply(const std::string& topic,
                                                          const std::vector<std::uint8_t>& bytes, Timeout timeout);

 private:
  // Whether the target reaches every provider of a broadcast or domain.
  bool target_reaches_many() const;

  bus::IHub& node_;
  std::uint32_t target_;
  const std::function<bool(std::uint32_t)> is_domain_;
};

}  // namespace velmarch
