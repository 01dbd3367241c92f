// HeartbeatSender: tells the central server, every interval, that this
// machine is alive, the name it goes by and the base address under which the
// server reaches its web API. Each heartbeat is one POST of
//   {"name":"<client name>","address":"<advertise address>"}
// (no white space; JSON-escaped as json_escape does) with Content-Type
// application/json to the registry client's base URL, read at that moment,
// + "/api/clients/heartbeat", by one curl run limited to
// K_TIME_LIMIT_SECONDS. The reply is discarded; a heartbeat that fails is
// dropped without a word and the next one goes out an interval later.
//
// The first heartbeat goes out as soon as start() has started the thread,
// each later one an interval after the previous one ended. Without an
// advertise address the sender never starts.
//
// Thread safety: start() and stop() may be called from any thread; the
// settings never change after construction.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "platform/monotonic_clock.h"
#include "platform/mutex.h"

namespace rurarezivud {

class RegistryClient;

class HeartbeatSender {
 public:
  static constexpr std::chrono::seconds K_DEFAULT_INTERVAL{30};
  // Longest interval kept; a longer one is cut to it, so that no wait's
  // clock arithmetic can overflow.
  static constexpr std::chrono::seconds K_MAX_INTERVAL{365LL * 24 * 3600};
  static constexpr int K_TIME_LIMIT_SECONDS = 5;
  static constexpr const char* K_PATH = "/api/clients/heartbeat";

  // `registry` and `clock` must outlive the sender; the interval is waited
  // on `clock`. An interval below 1 s gives K_DEFAULT_INTERVAL.
  HeartbeatSender(const RegistryClient& registry, std::string client_name, std::string advertise_address,
                  std::int64_t interval_seconds,
                  const velmarch::MonotonicClock& clock = velmarch::MonotonicClock::steady());
  // stop().
  ~HeartbeatSender();

  HeartbeatSender(const HeartbeatSender&) = delete;
  HeartbeatSender& operator=(const HeartbeatSender&) = delete;

  // Starts the heartbeat thread; does nothing when the advertise address is
  // empty or the thread runs already.
  void start();

  // Ends the thread and waits for it: at once when it waits, else after the
  // heartbeat in flight (at most K_TIME_LIMIT_SECONDS). Does nothing when
  // it does not run.
  void stop();

  // Sends one heartbeat now and waits for it; reports nothing.
  void send_once() const;

  bool running() const { return running_.load(); }
  std::chrono::seconds interval() const { return interval_; }
  // The request body of every heartbeat.
  std::string body() const;

  // A backslash before every '"' and '\'; every other byte as it is.
  static std::string json_escape(std::string_view text);
  // Each single quote written as '\''; meant for between single quotes.
  static std::string shell_quote(std::string_view text);

 private:
  void run();

  const RegistryClient& registry_;
  const std::string client_name_;
  const std::string advertise_address_;
  const std::chrono::seconds interval_;
  const velmarch::MonotonicClock& clock_;
  std::atomic<bool> running_{false};
  platform::Mutex thread_mutex_;  // one start or stop at a time
  std::thread heartbeat_thread_ GUARDED_BY(thread_mutex_);
  // Held by the thread while it tests running_ and waits, and by stop()
  // while it clears running_, so that no stop falls between the two.
  platform::Mutex wait_mutex_;
  platform::CondVar wake_;
};

}  // namespace rurarezivud
