#include "RurarEzivudApp/remote/heartbeat_sender.h"

#include <algorithm>
#include <utility>

#include "RurarEzivudApp/registry/registry_client.h"
#include "platform/mutex.h"

namespace rurarezivud {

namespace {

std::chrono::seconds interval_of(std::int64_t seconds) {
  if (seconds < 1) return HeartbeatSender::K_DEFAULT_INTERVAL;
  return std::chrono::seconds(std::min<std::int64_t>(seconds, HeartbeatSender::K_MAX_INTERVAL.count()));
}

}  // namespace

HeartbeatSender::HeartbeatSender(const RegistryClient& registry, std::string client_name,
                                 std::string advertise_address, std::int64_t interval_seconds,
                                 const velmarch::MonotonicClock& clock)
    : registry_(registry),
      client_name_(std::move(client_name)),
      advertise_address_(std::move(advertise_address)),
      interval_(interval_of(interval_seconds)),
      clock_(clock) {}

HeartbeatSender::~HeartbeatSender() { stop(); }

void HeartbeatSender::start() {
  if (advertise_address_.empty()) return;
  platform::MutexLock thread_lock(thread_mutex_);
  {
    platform::MutexLock lock(wait_mutex_);
    if (running_.exchange(true)) return;
  }
  heartbeat_thread_ = std::thread([this] { run(); });
}

void HeartbeatSender::stop() {
  platform::MutexLock thread_lock(thread_mutex_);
  {
    platform::MutexLock lock(wait_mutex_);
    if (!running_.exchange(false)) return;
  }
  wake_.notify_all();
  if (heartbeat_thread_.joinable()) heartbeat_thread_.join();
}

void HeartbeatSender::run() {
  while (running_.load()) {
    send_once();
    platform::MutexLock lock(wait_mutex_);
    clock_.wait_for(wake_, lock, interval_, [this] { return !running_.load(); });
  }
}

std::string HeartbeatSender::body() const {
  return "{\"name\":\"" + json_escape(client_name_) + "\",\"address\":\"" + json_escape(advertise_address_) + "\"}";
}

void HeartbeatSender::send_once() const {
  const std::string url = registry_.base_url() + K_PATH;
  // No URL globbing and no scheme but http and https, as for every request
  // to the registry; silent, and the reply is dropped.
  RegistryClient::run_command({"curl", "-fs", "-g", "--proto", "=http,https", "-m", std::to_string(K_TIME_LIMIT_SECONDS),
                               "-o", "/dev/null", "-X", "POST", "-H", "Content-Type: application/json", "-d", body(),
                               "--url", url},
                              nullptr, nullptr);
}

std::string HeartbeatSender::json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string HeartbeatSender::shell_quote(std::string_view text) { return RegistryClient::shell_quote(text); }

}  // namespace rurarezivud
