// Many connections held open against a server on 127.0.0.1, each from a
// loopback source address of a given set, the way an idle crowd or an
// attacker holds them, for tests and benchmarks of the server's connection
// bounds.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_test_client.h"

namespace test_support {

// `count` consecutive IPv4 addresses from `first` on, as dotted text.
inline std::vector<std::string> loopback_addresses(const std::string& first, int count) {
  in_addr start{};
  if (::inet_pton(AF_INET, first.c_str(), &start) != 1) throw std::runtime_error("not an address: " + first);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    in_addr a{htonl(ntohl(start.s_addr) + static_cast<std::uint32_t>(i))};
    char text[INET_ADDRSTRLEN];
    out.emplace_back(::inet_ntop(AF_INET, &a, text, sizeof(text)));
  }
  return out;
}

class ConnectionCrowd {
 public:
  struct Options {
    std::vector<std::string> sources{};
    int per_source = 1;
    // Sent once on each connection right after it is opened.
    std::string opening{};
    // When set, one byte of it is sent on every connection each `trickle_every`.
    std::chrono::milliseconds trickle_every{0};
    // A connection the server closes is opened again at once.
    bool reopen = true;
  };

  // Opens every connection (in order: each source's first, then each one's
  // second, ...) before it returns, then serves them on a thread of its own.
  // Throws when one cannot be opened.
  ConnectionCrowd(std::uint16_t port, Options options) : port_(port), options_(std::move(options)) {
    for (int round = 0; round < options_.per_source; ++round) {
      for (const std::string& source : options_.sources) {
        slots_.push_back(Slot{source, nullptr, {}});
        open(slots_.back());
      }
    }
    thread_ = std::thread([this] { run(); });
  }
  ~ConnectionCrowd() { stop(); }
  ConnectionCrowd(const ConnectionCrowd&) = delete;
  ConnectionCrowd& operator=(const ConnectionCrowd&) = delete;

  // Closes every connection and ends the thread.
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    slots_.clear();
  }
  // The statuses of the replies on connections the server has closed, with
  // how many of each; 0 counts those closed without a reply.
  std::map<int, int> statuses() const {
    std::lock_guard<std::mutex> lock(statuses_mutex_);
    return statuses_;
  }
  // Connections the server has closed so far.
  long closed() const { return closed_.load(); }

 private:
  struct Slot {
    std::string source;
    std::unique_ptr<RawConnection> connection;
    std::string received;
  };

  void open(Slot& slot) {
    slot.connection = std::make_unique<RawConnection>(port_, ConnectOptions{.source = slot.source});
    slot.received.clear();
    if (!options_.opening.empty()) slot.connection->send_all(options_.opening);
  }

  void run() {
    std::vector<pollfd> polled;
    auto next_trickle = std::chrono::steady_clock::now() + options_.trickle_every;
    while (!stopping_) {
      polled.clear();
      for (const Slot& slot : slots_) polled.push_back(pollfd{slot.connection ? slot.connection->fd() : -1, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), 20) < 0) continue;
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& slot = slots_[i];
        if (!slot.connection) {
          if (options_.reopen && !stopping_) reopen(slot);
          continue;
        }
        if (polled[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(slot.connection->fd(), buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
          slot.received.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        {
          std::lock_guard<std::mutex> lock(statuses_mutex_);
          ++statuses_[split_reply(slot.received).status];
        }
        ++closed_;
        slot.connection.reset();
        if (options_.reopen && !stopping_) reopen(slot);
      }
      if (options_.trickle_every.count() > 0 && std::chrono::steady_clock::now() >= next_trickle) {
        next_trickle += options_.trickle_every;
        for (Slot& slot : slots_) {
          if (slot.connection) ::send(slot.connection->fd(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
    }
  }

  // A connection that cannot be opened now is tried again on the next round.
  void reopen(Slot& slot) {
    try {
      open(slot);
    } catch (const std::runtime_error&) {
      slot.connection.reset();
    }
  }

  const std::uint16_t port_;
  const Options options_;
  std::vector<Slot> slots_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex statuses_mutex_;
  std::map<int, int> statuses_;  // guarded by statuses_mutex_
  std::atomic<long> closed_{0};
};

}  // namespace test_support
