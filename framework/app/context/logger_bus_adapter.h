// velmarch::LoggerBusAdapter: the file logger on the bus, as the node named
// `logger` (LoggerBusAdapter::Listener). The node
// - writes the "log.entry" events addressed to it into the file logger as
//   "[<source>] <message>", at the entry's level;
// - publishes every line above TRACE that the file logger writes as
//   "log.line";
// - answers "info" (path, line count, size, level and generation of the log
//   file) and "read" (at most 40 lines and 3,500 bytes of line text per reply,
//   also from rotated generations);
// - offers the live minimum level as "level.get" and "level.set".
// Bus log clients (LoggerBusClient) are made by the node, at the addresses
// after its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/app/context/logger_bus_client.h"
#include "framework/app/protocol/log_envelopes.h"
#include "framework/bus/node/ihub.h"
#include "framework/bus/node/local_client.h"
#include "framework/bus/wire/node_identity.h"
#include "framework/log/logger.h"
#include "platform/monotonic_clock.h"
#include "logger/time_stamp.h"
#include "platform/mutex.h"

namespace velmarch {

// Bounds of one "read" reply.
inline constexpr std::uint64_t K_LOG_READ_MAX_LINES = 40;
inline constexpr std::size_t K_LOG_READ_MAX_BYTES = 3500;

namespace detail {

// The line range one "read" covers: from 0 reads as 1; a `to` of 0, or one
// that spans more than K_LOG_READ_MAX_LINES lines (in unsigned arithmetic, so
// also one below from - 1), becomes from + 39.
std::pair<std::uint64_t, std::uint64_t> clamp_log_read_range(std::uint64_t from, std::uint64_t to);

// Drops the oldest lines until the rest, each counted with one byte for its
// line feed, fit in `max_bytes`; returns how many were dropped.
std::size_t keep_newest_lines_within(std::vector<std::string>& lines, std::size_t max_bytes);

}  // namespace detail

class LoggerBusAdapter {
 public:
  class Listener : public bus::LocalClient {
   public:
    // The node at `address`, registered with `hub` and subscribed to
    // "log.entry"; it advertises "log.line".
    static std::shared_ptr<Listener> create(bus::IHub& hub, std::uint32_t address,
                                            const proto::bus::NodeIdentity& identity, Logger& logger);

    Listener(std::uint32_t address, const proto::bus::NodeIdentity& identity, bus::LocalClientBindings bindings,
             Logger& logger, bus::IHub& hub);
    // Stops serving before the members the handlers use go.
    ~Listener();

    // A client named `name` at the next free address after the last one made
    // (the first after the node's own), seeded by "<application>.<name>".
    std::shared_ptr<LoggerBusClient> make_client(const std::string& name);

    // Writes an entry addressed to this node; ignores the others.
    void handle(const LoggerEntry& entry);

    // Publishes one "log.line" event.
    void publish_line_event(std::uint64_t line_number, const std::string& line, std::uint64_t generation);

    // Serves "info", "read" and the property "level".
    void serve_introspection();

    // Ends the request worker; no topic is answered afterwards.
    void stop_serving() { stop_request_worker(); }

    // The topic handlers: request body in, reply body out.
    std::vector<std::uint8_t> handle_info();
    std::vector<std::uint8_t> handle_read(const std::vector<std::uint8_t>& body);
    std::string level_text() const;
    std::string handle_set_level(const std::string& text);

   private:
    Logger& logger_;
    bus::IHub& hub_;
    const MonotonicClock& clock_ = MonotonicClock::steady();
    platform::Mutex next_client_address_mutex_;
    std::uint32_t next_client_address_ GUARDED_BY(next_client_address_mutex_);
  };

  // No bus activity until listen_on_bus.
  explicit LoggerBusAdapter(Logger& logger);
  // stop_listening().
  ~LoggerBusAdapter();

  LoggerBusAdapter(const LoggerBusAdapter&) = delete;
  LoggerBusAdapter& operator=(const LoggerBusAdapter&) = delete;

  // The name of the node's own client.
  static constexpr const char* K_SELF_CLIENT_NAME = "logger.self";

  // Creates the node at `address` (already resolved by the caller), its
  // client "logger.self" for the logger's messages about its own
  // destination, and the line sink that publishes written lines.
  void listen_on_bus(bus::IHub& hub, const proto::bus::NodeIdentity& identity, std::uint32_t address);

  // Withdraws the line sink and the self-log sink from the logger, stops the
  // node's topics and releases the node and "logger.self". Must run before
  // the bus node goes.
  void stop_listening();

  // The node's make_client; null before listen_on_bus.
  std::shared_ptr<LoggerBusClient> make_client(const std::string& name);

  std::shared_ptr<Listener> bus_listener() const;

 private:
  Logger& logger_;
  mutable platform::Mutex listener_mutex_;
  std::shared_ptr<Listener> listener_ GUARDED_BY(listener_mutex_);
  std::shared_ptr<LoggerBusClient> self_client_ GUARDED_BY(listener_mutex_);
};

}  // namespace velmarch
