#include "framework/app/context/logger_bus_adapter.h"

#include <exception>
#include <functional>
#include <optional>

#include "framework/app/protocol/app_control_envelopes.h"
#include "framework/bus/node/release_last_reference.h"
#include "platform/mutex.h"

namespace velmarch {

namespace detail {

std::pair<std::uint64_t, std::uint64_t> clamp_log_read_range(std::uint64_t from, std::uint64_t to) {
  if (from == 0) from = 1;
  if (to == 0 || to - from + 1 > K_LOG_READ_MAX_LINES) to = from + (K_LOG_READ_MAX_LINES - 1);
  return {from, to};
}

std::size_t keep_newest_lines_within(std::vector<std::string>& lines, std::size_t max_bytes) {
  std::size_t total = 0;
  std::size_t keep = 0;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    total += it->size() + 1;
    if (total > max_bytes) break;
    ++keep;
  }
  const std::size_t dropped = lines.size() - keep;
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(dropped));
  return dropped;
}

}  // namespace detail

std::shared_ptr<LoggerBusAdapter::Listener> LoggerBusAdapter::Listener::create(
    bus::IHub& hub, std::uint32_t address, const proto::bus::NodeIdentity& identity, Logger& logger) {
  auto listener = std::make_shared<Listener>(address, identity, hub.make_client_bindings(address), logger, hub);
  hub.register_local_client(address, listener);
  std::weak_ptr<Listener> weak = listener;
  listener->subscribe<LoggerEntry>(
      [weak](const LoggerEntry& entry) {
        if (auto self = weak.lock()) self->handle(entry);
      },
      "Log entries published by any LoggerBusClient of this logger's ListenOnBus()");
  return listener;
}

LoggerBusAdapter::Listener::Listener(std::uint32_t address, const proto::bus::NodeIdentity& identity,
                                     bus::LocalClientBindings bindings, Logger& logger, bus::IHub& hub)
    : bus::LocalClient(address, identity, std::move(bindings)),
      logger_(logger),
      hub_(hub),
      next_client_address_(address + 1) {
  advertise(LoggerLineEvent::K_BUS_TOPIC,
            "Pushed once per line this logger's sink actually writes to its own file, with that line's absolute "
            "number");
}

LoggerBusAdapter::Listener::~Listener() { stop_request_worker(); }

std::shared_ptr<LoggerBusClient> LoggerBusAdapter::Listener::make_client(const std::string& name) {
  const std::string executable = bus::identity_field_to_string(identity().binary, proto::bus::K_IDENTITY_TEXT_SIZE);
  const std::uint64_t seed = std::hash<std::string>{}(executable + "." + name);
  std::uint32_t address;
  {
    platform::MutexLock lock(next_client_address_mutex_);
    address = hub_.resolve_local_client_address(next_client_address_, seed, name);
    next_client_address_ = address + 1;
  }
  const proto::bus::NodeIdentity client_identity =
      proto::bus::make_identity(name, executable, identity().version, "", "");
  return LoggerBusClient::create(hub_, address, client_identity, clock_, this->address());
}

void LoggerBusAdapter::Listener::handle(const LoggerEntry& entry) {
  if (entry.listener_address != address()) return;
  logger_.log(entry.severity, "[", entry.source, "] ", entry.message);
}

void LoggerBusAdapter::Listener::publish_line_event(std::uint64_t line_number, const std::string& line,
                                                    std::uint64_t generation) {
  publish(LoggerLineEvent{line_number, line, address(), generation});
}

void LoggerBusAdapter::Listener::serve_introspection() {
  serve(
      "info", [this](const std::vector<std::uint8_t>&) { return handle_info(); },
      "Returns this app's diagnostic log file's own path/line count/size/current minimum severity (see "
      "Stats()/GetLevel()) - empty path means no log file (never redirected, or redirection failed - logging "
      "only went to console)");
  serve(
      "read", [this](const std::vector<std::uint8_t>& body) { return handle_read(body); },
      "Returns log lines [from_line, to_line] (1-based, inclusive) from this app's diagnostic log file "
      "(optionally from an older rotated-out generation - see LogReadRequest::generation), plus its total line "
      "count (see ReadLines())");
  serve_property(
      "level", [this] { return level_text(); },
      [this](const std::string& text) { return handle_set_level(text); },
      "This app's live minimum log severity (0=TRACE/1=INFO/2=WARNING/3=ERROR) - see Stats()/GetLevel() - the "
      "same value \"info\" bundles as its own min_level field",
      "Sets this app's live minimum log severity (0=TRACE/1=INFO/2=WARNING/3=ERROR) - takes effect immediately "
      "(see set_level()), unlike editing a persisted \"log_min_level\" config field alone",
      {proto::bus::TopicParam{"level", "level (0=TRACE/1=INFO/2=WARNING/3=ERROR)", true}});
}

std::vector<std::uint8_t> LoggerBusAdapter::Listener::handle_info() {
  const LogStats stats = logger_.stats();
  LogInfoReply reply;
  reply.ok = true;
  reply.path = stats.path;
  reply.line_count = stats.line_count;
  reply.file_size_bytes = stats.file_size_bytes;
  reply.min_level = static_cast<std::int32_t>(logger_.get_level());
  reply.generation = stats.generation;
  return reply.build();
}

std::vector<std::uint8_t> LoggerBusAdapter::Listener::handle_read(const std::vector<std::uint8_t>& body) {
  LogReadReply reply;
  try {
    const LogReadRequest request = LogReadRequest::parse(body);
    const std::uint64_t generation = request.generation ? *request.generation : logger_.stats().generation;
    const auto [from, to] = detail::clamp_log_read_range(request.from_line, request.to_line);
    LogRange range = logger_.read_lines(generation, from, to);
    reply.ok = true;
    reply.generation = generation;
    reply.available = range.available;
    if (range.available) {
      const std::size_t dropped = detail::keep_newest_lines_within(range.lines, K_LOG_READ_MAX_BYTES);
      reply.total_lines = range.total_lines;
      reply.from_line = range.from_line + dropped;
      reply.lines = std::move(range.lines);
    }
  } catch (const std::exception& e) {
    reply = LogReadReply{};
    reply.error = e.what();
  }
  return reply.build();
}

std::string LoggerBusAdapter::Listener::level_text() const {
  return std::to_string(static_cast<unsigned>(logger_.get_level()));
}

std::string LoggerBusAdapter::Listener::handle_set_level(const std::string& text) {
  try {
    logger_.set_level(parse_log_level_strict(text));
  } catch (const std::exception&) {
    // not a number: the level stays
  }
  return level_text();
}

LoggerBusAdapter::LoggerBusAdapter(Logger& logger) : logger_(logger) {}

LoggerBusAdapter::~LoggerBusAdapter() { stop_listening(); }

void LoggerBusAdapter::listen_on_bus(bus::IHub& hub, const proto::bus::NodeIdentity& identity,
                                     std::uint32_t address) {
  stop_listening();
  std::shared_ptr<Listener> listener = Listener::create(hub, address, identity, logger_);
  std::shared_ptr<LoggerBusClient> self_client = listener->make_client(K_SELF_CLIENT_NAME);
  std::weak_ptr<Listener> weak = listener;
  logger_.register_line_sink([weak](std::uint64_t line_number, const std::string& line, std::uint64_t generation) {
    if (auto node = weak.lock()) node->publish_line_event(line_number, line, generation);
  });
  logger_.register_self_log_sink(self_client.get());
  listener->serve_introspection();
  platform::MutexLock lock(listener_mutex_);
  listener_ = std::move(listener);
  self_client_ = std::move(self_client);
}

void LoggerBusAdapter::stop_listening() {
  std::shared_ptr<Listener> listener;
  std::shared_ptr<LoggerBusClient> self_client;
  {
    platform::MutexLock lock(listener_mutex_);
    listener = std::move(listener_);
    self_client = std::move(self_client_);
  }
  if (!listener) return;
  logger_.register_line_sink({});
  logger_.register_self_log_sink(nullptr);
  listener->stop_serving();
  detail::release_last_reference(std::move(self_client));
  detail::release_last_reference(std::move(listener));
}

std::shared_ptr<LoggerBusClient> LoggerBusAdapter::make_client(const std::string& name) {
  const std::shared_ptr<Listener> listener = bus_listener();
  return listener ? listener->make_client(name) : nullptr;
}

std::shared_ptr<LoggerBusAdapter::Listener> LoggerBusAdapter::bus_listener() const {
  platform::MutexLock lock(listener_mutex_);
  return listener_;
}

}  // namespace velmarch
