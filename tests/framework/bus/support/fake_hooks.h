// A record of fake node hooks for LocalClient tests: it records what the
// client sends and can answer requests by pushing RESPONSE frames back.
#pragma once

#include "framework/bus/node/local_client.h"
#include "framework/bus/wire/topic.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace velmarch::bus::testing {

using Bytes = std::vector<uint8_t>;

struct SentEvent {
  uint32_t dest;
  std::string topic;
  Bytes payload;
};
struct SentRequest {
  uint32_t dest;
  uint32_t msg_id;
  uint16_t topic_id;
  Bytes payload;
};
struct SentResponse {
  uint32_t dest;
  uint32_t msg_id;
  Bytes payload;
};
struct Advertised {
  std::string topic;
  std::string description;
  std::string qualified_name;
  proto::bus::TopicKind kind;
  std::vector<proto::bus::TopicParam> params;
  bool flag;
};

class FakeHooks {
 public:
  // Called from inside the send_request hook, with the request just sent.
  std::function<void(const SentRequest&)> on_request;
  RetainedPayloads retained;

  LocalClientBindings bindings() {
    LocalClientBindings b;
    b.send_event = [this](uint32_t dest, const std::string& topic, const Bytes& payload) {
      std::lock_guard<std::mutex> lock(mutex_);
      events.push_back({dest, topic, payload});
      return payload.size() + 100;
    };
    b.publish_to = b.send_event;
    b.discovered_devices = [] { return std::unordered_map<uint32_t, DiscoveredDevice>{}; };
    b.next_msg_id = [this] { return next_id_.fetch_add(1); };
    b.send_request = [this](uint32_t dest, uint32_t msg_id, uint16_t topic_id, const Bytes& payload) {
      SentRequest r{dest, msg_id, topic_id, payload};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests.push_back(r);
      }
      if (on_request) on_request(r);
      return payload.size() + 100;
    };
    b.send_response = [this](uint32_t dest, uint32_t msg_id, const Bytes& payload) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        responses.push_back({dest, msg_id, payload});
      }
      changed_.notify_all();
      return payload.size() + 100;
    };
    b.advertise = [this](const std::string& topic, std::string description,
                         const std::string& qualified, proto::bus::TopicKind kind,
                         std::vector<proto::bus::TopicParam> params, bool flag) {
      std::lock_guard<std::mutex> lock(mutex_);
      advertised.push_back({topic, std::move(description), qualified, kind, std::move(params), flag});
    };
    b.note_subscription = [this](const std::string& topic, std::string description) {
      std::lock_guard<std::mutex> lock(mutex_);
      subscriptions.emplace_back(topic, std::move(description));
    };
    b.matching_retained = [this](const std::string& pattern) {
      std::lock_guard<std::mutex> lock(mutex_);
      patterns_asked.push_back(pattern);
      RetainedPayloads out;
      for (const auto& r : retained) {
        if (proto::bus::glob_match(pattern, r.first)) out.push_back(r);
      }
      return out;
    };
    b.warn = [this](const std::string& text) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        warnings.push_back(text);
      }
      changed_.notify_all();
    };
    return b;
  }

  // Waits (up to `limit`) until `count` responses or warnings have been seen.
  bool wait_for_responses(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return responses.size() >= count; });
  }
  bool wait_for_warnings(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return warnings.size() >= count; });
  }

  template <typename T>
  T locked(const T& member) {
    std::lock_guard<std::mutex> lock(mutex_);
    return member;
  }

  std::vector<SentEvent> events;
  std::vector<SentRequest> requests;
  std::vector<SentResponse> responses;
  std::vector<Advertised> advertised;
  std::vector<std::pair<std::string, std::string>> subscriptions;
  std::vector<std::string> patterns_asked;
  std::vector<std::string> warnings;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<uint32_t> next_id_{1};
};

inline Frame make_frame(proto::bus::MessageType type, const std::string& topic, Bytes payload,
                        uint32_t source = 500, uint32_t msg_id = 0, bool with_id = true) {
  Frame f;
  f.type = type;
  f.source = source;
  f.reply_to = source;
  f.msg_id = msg_id;
  f.payload = std::move(payload);
  f.topic = topic;
  f.topic_id = with_id && !topic.empty() ? proto::bus::topic_hash(topic.c_str()) : 0;
  return f;
}

}  // namespace velmarch::bus::testing
