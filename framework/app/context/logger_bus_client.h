// velmarch::LoggerBusClient: a logger whose every call that passes its level
// (INFO at first) travels as a "log.entry" event, addressed to its process's
// `logger` node, which writes it into the file logger as "[<name>] <message>".
// It is also a bus client of its own, with an address and identity, so the
// node can tell its entries apart. Its stream logs each finished line at INFO.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

#include "framework/bus/node/ihub.h"
#include "framework/bus/node/local_client.h"
#include "framework/bus/wire/node_identity.h"
#include "logger/ilogger.h"
#include "platform/monotonic_clock.h"

namespace velmarch {

class LoggerBusClient : public ILogger, public bus::LocalClient {
 public:
  // A client at `address` on `hub`, labelled with the identity's name and
  // registered with the node; its entries go to `listener_address`.
  static std::shared_ptr<LoggerBusClient> create(bus::IHub& hub, std::uint32_t address,
                                                 const proto::bus::NodeIdentity& identity,
                                                 const MonotonicClock& clock,
                                                 std::uint32_t listener_address);

  // Advertises "log.entry". `clock` stamps the entries; it must outlive
  // the client.
  LoggerBusClient(std::uint32_t address, const proto::bus::NodeIdentity& identity,
                  bus::LocalClientBindings bindings, const MonotonicClock& clock,
                  std::uint32_t listener_address);

  // A stream whose finished lines are logged at INFO; one thread at a time.
  // An unfinished line is dropped with the client.
  std::ostream& get_stream() override;

  std::uint32_t listener_address() const noexcept { return listener_address_; }

 protected:
  // Publishes the entry.
  void log_impl(LogLevel level, std::string time_stamp, std::string message) override;

 private:
  class StreamBuf : public std::streambuf {
   public:
    explicit StreamBuf(LoggerBusClient& owner) : owner_(owner) {}

   protected:
    int sync() override;
    int_type overflow(int_type c) override;

   private:
    void flush_line();

    LoggerBusClient& owner_;
    std::string pending_;  // the unfinished line
  };

  StreamBuf stream_buffer_;
  std::ostream stream_;
  const std::uint32_t listener_address_;
};

}  // namespace velmarch
