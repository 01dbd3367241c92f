#include "framework/app/context/logger_bus_client.h"

#include <utility>

#include "framework/app/protocol/log_envelopes.h"

namespace velmarch {

std::shared_ptr<LoggerBusClient> LoggerBusClient::create(bus::IHub& hub, std::uint32_t address,
                                                         const proto::bus::NodeIdentity& identity,
                                                         const MonotonicClock& clock,
                                                         std::uint32_t listener_address) {
  auto client = std::make_shared<LoggerBusClient>(address, identity, hub.make_client_bindings(address),
                                                  clock, listener_address);
  hub.register_local_client(address, client);
  return client;
}

LoggerBusClient::LoggerBusClient(std::uint32_t address, const proto::bus::NodeIdentity& identity,
                                 bus::LocalClientBindings bindings, const MonotonicClock& clock,
                                 std::uint32_t listener_address)
    : ILogger(bus::identity_field_to_string(identity.name, proto::bus::K_IDENTITY_TEXT_SIZE), clock),
      bus::LocalClient(address, identity, std::move(bindings)),
      stream_buffer_(*this),
      stream_(&stream_buffer_),
      listener_address_(listener_address) {
  advertise(LoggerEntry::K_BUS_TOPIC, "Log entries published by this client");
}

std::ostream& LoggerBusClient::get_stream() { return stream_; }

void LoggerBusClient::log_impl(LogLevel level, std::string time_stamp, std::string message) {
  LoggerEntry entry;
  entry.severity = level;
  entry.source = label();
  entry.message = std::move(message);
  entry.timestamp = std::move(time_stamp);
  entry.listener_address = listener_address_;
  publish(entry);
}

int LoggerBusClient::StreamBuf::sync() {
  flush_line();
  return 0;
}

LoggerBusClient::StreamBuf::int_type LoggerBusClient::StreamBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::eof();
  const char ch = traits_type::to_char_type(c);
  if (ch == '\n') {
    flush_line();
  } else {
    pending_.push_back(ch);
  }
  return c;
}

void LoggerBusClient::StreamBuf::flush_line() {
  if (pending_.empty()) return;
  owner_.log(LogLevel::INFO, std::move(pending_));
  pending_.clear();
}

}  // namespace velmarch
