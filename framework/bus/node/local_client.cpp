#include "framework/bus/node/local_client.h"

#include "framework/bus/diagnostics/bus_warning.h"
#include "framework/bus/diagnostics/debug_marker.h"
#include "framework/bus/wire/topic.h"
#include "platform/monotonic_clock.h"
#include "platform/mutex.h"

#include <algorithm>
#include <exception>
#include <unordered_set>

namespace velmarch::bus {

namespace {

using proto::bus::MessageType;

std::vector<uint8_t> bytes_of(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Set by a client destroyed on its own worker thread (a handler or task
// held the last reference); the worker then returns without touching it.
thread_local const LocalClient* t_destroyed_on_worker = nullptr;

}  // namespace

struct LocalClient::ReplyChannel {
  explicit ReplyChannel(decltype(LocalClientBindings::send_response) hook) : send_response(std::move(hook)) {}

  platform::Mutex mutex;  // held while a reply is sent
  bool open GUARDED_BY(mutex) = true;
  const decltype(LocalClientBindings::send_response) send_response;
};

void LocalClient::PendingReply::send(const std::vector<uint8_t>& payload) const {
  if (sent_->exchange(true)) return;
  platform::MutexLock lock(channel_->mutex);
  if (channel_->open && channel_->send_response) channel_->send_response(reply_to_, msg_id_, payload);
}

LocalClient::LocalClient(uint32_t address, const proto::bus::NodeIdentity& identity,
                         LocalClientBindings bindings)
    : address_(address),
      identity_(identity),
      send_event_(std::move(bindings.send_event)),
      publish_to_(std::move(bindings.publish_to)),
      discovered_devices_(std::move(bindings.discovered_devices)),
      next_msg_id_(std::move(bindings.next_msg_id)),
      send_request_(std::move(bindings.send_request)),
      send_response_(std::move(bindings.send_response)),
      advertise_(std::move(bindings.advertise)),
      note_subscription_(std::move(bindings.note_subscription)),
      matching_retained_(std::move(bindings.matching_retained)),
      warn_(std::move(bindings.warn)),
      is_domain_(std::move(bindings.is_domain)),
      marker_name_("client-" + std::to_string(address)),
      reply_channel_(std::make_shared<ReplyChannel>(send_response_)) {
  touch_debug_marker(debug_app_name(identity_), marker_name_, address_, "");
  try {
    worker_ = std::thread([this] { run_request_worker(); });
  } catch (...) {
    remove_debug_marker(debug_app_name(identity_), marker_name_);
    throw;
  }
}

LocalClient::~LocalClient() {
  stop_request_worker();
  {
    // Waits for a pending reply being sent now; none goes out after.
    platform::MutexLock lock(reply_channel_->mutex);
    reply_channel_->open = false;
  }
  remove_debug_marker(debug_app_name(identity_), marker_name_);
}

size_t LocalClient::send(uint32_t dest, const std::string& topic,
                         const std::vector<uint8_t>& payload) {
  return send_event_ ? send_event_(dest, topic, payload) : 0;
}

void LocalClient::subscribe(const std::string& topic, EventHandler handler,
                            std::string description) {
  if (matching_retained_) {
    for (const auto& [name, payload] : matching_retained_(topic)) handler(payload);
  }
  {
    platform::MutexLock lock(handlers_mutex_);
    if (is_glob_pattern(topic)) {
      event_patterns_.emplace(topic, std::move(handler));
    } else {
      event_handlers_[proto::bus::topic_hash(topic.c_str())].push_back(std::move(handler));
    }
  }
  if (note_subscription_) note_subscription_(topic, std::move(description));
}

void LocalClient::advertise(const std::string& topic, std::string description) const {
  advertise_with_kind(topic, std::move(description), proto::bus::TopicKind::kEvent, {}, false);
}

void LocalClient::advertise_with_kind(const std::string& topic, std::string description,
                                      proto::bus::TopicKind kind,
                                      std::vector<proto::bus::TopicParam> params,
                                      bool flag) const {
  if (!advertise_) return;
  const std::string name =
      identity_field_to_string(identity_.name, proto::bus::K_IDENTITY_TEXT_SIZE);
  const std::string qualified = name.empty() ? std::string() : name + "." + topic;
  advertise_(topic, std::move(description), qualified, kind, std::move(params), flag);
}

void LocalClient::serve(const std::string& topic, RequestHandler handler, std::string description,
                        std::vector<proto::bus::TopicParam> params, bool flag) {
  {
    platform::MutexLock lock(handlers_mutex_);
    if (is_glob_pattern(topic)) {
      request_patterns_.emplace(topic, std::move(handler));
    } else {
      request_handlers_[proto::bus::topic_hash(topic.c_str())].push_back(std::move(handler));
    }
  }
  advertise_with_kind(topic, std::move(description), proto::bus::TopicKind::kServed,
                      std::move(params), flag);
}

void LocalClient::serve_deferred(const std::string& topic, DeferredRequestHandler handler,
                                 std::string description, std::vector<proto::bus::TopicParam> params,
                                 bool flag) {
  serve(
      topic,
      [this, handler = std::move(handler)](const std::vector<uint8_t>& payload) {
        serving_deferred_ = true;
        handler(payload, PendingReply(reply_channel_, serving_->reply_to, serving_->msg_id));
        return std::vector<uint8_t>();
      },
      std::move(description), std::move(params), flag);
}

void LocalClient::serve_getter(const std::string& name, std::function<std::string()> getter,
                               std::string description) {
  serve(
      name + ".get",
      [getter = std::move(getter)](const std::vector<uint8_t>&) { return bytes_of(getter()); },
      std::move(description), {}, false);
}

void LocalClient::serve_setter(const std::string& name,
                               std::function<std::string(const std::string&)> setter,
                               std::string description,
                               std::vector<proto::bus::TopicParam> params) {
  serve(
      name + ".set",
      [setter = std::move(setter)](const std::vector<uint8_t>& payload) {
        return bytes_of(setter(std::string(payload.begin(), payload.end())));
      },
      std::move(description), std::move(params), true);
}

void LocalClient::serve_property(const std::string& name, std::function<std::string()> getter,
                                 std::function<std::string(const std::string&)> setter,
                                 std::string getter_description, std::string setter_description,
                                 std::vector<proto::bus::TopicParam> setter_params) {
  serve_getter(name, std::move(getter), std::move(getter_description));
  serve_setter(name, std::move(setter), std::move(setter_description), std::move(setter_params));
}

std::optional<LocalClient::OpenRequest> LocalClient::open_request(
    uint32_t dest, const std::string& topic, const std::vector<uint8_t>& payload) {
  if (!next_msg_id_ || !send_request_) return std::nullopt;
  const uint32_t msg_id = next_msg_id_();
  OpenRequest open{msg_id, pending_.register_waiter(msg_id)};
  send_request_(dest, msg_id, proto::bus::topic_hash(topic.c_str()), payload);
  return open;
}

std::optional<std::vector<uint8_t>> LocalClient::request_to(uint32_t dest, const std::string& topic,
                                                            const std::vector<uint8_t>& payload,
                                                            std::chrono::milliseconds timeout) {
  const auto open = open_request(dest, topic, payload);
  if (!open) return std::nullopt;
  const bool any_responder =
      dest == K_LOCAL_CLIENT_BROADCAST || (is_domain_ && is_domain_(dest));
  std::optional<std::vector<uint8_t>> reply;
  {
    auto& waiter = *open->waiter;
    platform::MutexLock lock(waiter.mutex);
    const auto answered = [&]() REQUIRES(waiter.mutex) {
      return any_responder ? !waiter.replies.empty() : waiter.replies.count(dest) != 0;
    };
    if (MonotonicClock::process().wait_for(waiter.cv, lock, timeout, answered)) {
      reply = any_responder ? waiter.replies.begin()->second : waiter.replies.at(dest);
    }
  }
  pending_.unregister(open->msg_id);
  return reply;
}

std::unordered_map<uint32_t, std::vector<uint8_t>> LocalClient::call(
    uint32_t dest, const std::string& topic, const std::vector<uint8_t>& payload,
    std::chrono::milliseconds timeout, const std::function<bool(uint32_t responder)>& opens_window) {
  const auto open = open_request(dest, topic, payload);
  if (!open) return {};
  const MonotonicClock& clock = MonotonicClock::process();
  const auto deadline = clock.now() + timeout;
  std::unordered_map<uint32_t, std::vector<uint8_t>> replies;
  {
    auto& waiter = *open->waiter;
    platform::MutexLock lock(waiter.mutex);
    // Responders already judged not to open the window.
    std::unordered_set<uint32_t> passed_over;
    const auto unjudged = [&]() REQUIRES(waiter.mutex) { return waiter.replies.size() > passed_over.size(); };
    bool opened = false;
    while (!opened && clock.wait_until(waiter.cv, lock, deadline, unjudged)) {
      std::vector<uint32_t> fresh;
      for (const auto& [responder, reply] : waiter.replies) {
        if (passed_over.count(responder) == 0) fresh.push_back(responder);
      }
      lock.unlock();
      for (const uint32_t responder : fresh) {
        if (!opens_window || opens_window(responder)) {
          opened = true;
          break;
        }
        passed_over.insert(responder);
      }
      lock.lock();
    }
    if (opened) {
      const auto collect_until = std::min(deadline, clock.now() + K_CALL_COLLECT_WINDOW);
      while (clock.now() < collect_until) clock.wait_until(waiter.cv, lock, collect_until);
    }
    replies = std::move(waiter.replies);
  }
  pending_.unregister(open->msg_id);
  return replies;
}

void LocalClient::push(Frame frame) { dispatch(frame); }

bool LocalClient::has_event_subscription(uint16_t topic_id, const std::string& topic) const {
  platform::MutexLock lock(handlers_mutex_);
  if (topic_id != 0 && event_handlers_.count(topic_id) != 0) return true;
  if (topic.empty()) return false;
  for (const auto& [pattern, handler] : event_patterns_) {
    if (proto::bus::glob_match(pattern, topic)) return true;
  }
  return false;
}

bool LocalClient::dispatch(const Frame& frame) {
  switch (frame.type) {
    case MessageType::RESPONSE:
      return pending_.deliver(frame.msg_id, frame.source, frame.payload);

    case MessageType::REQUEST: {
      RequestHandler handler;
      {
        platform::MutexLock lock(handlers_mutex_);
        const auto by_id = frame.topic_id != 0 ? request_handlers_.find(frame.topic_id)
                                               : request_handlers_.end();
        if (by_id != request_handlers_.end()) {
          handler = by_id->second.front();
        } else if (!frame.topic.empty()) {
          for (const auto& [pattern, candidate] : request_patterns_) {
            if (proto::bus::glob_match(pattern, frame.topic)) {
              handler = candidate;
              break;
            }
          }
        }
      }
      if (!handler) return false;
      if (!send_response_) return true;
      const size_t bytes = sizeof(RequestTask) + frame.payload.size() + frame.topic.size();
      std::string full;  // what the queue is full of, when the task is dropped
      {
        platform::MutexLock lock(worker_mutex_);
        if (request_queue_.size() >= K_LOCAL_CLIENT_REQUEST_QUEUE_CAPACITY) {
          full = std::to_string(K_LOCAL_CLIENT_REQUEST_QUEUE_CAPACITY) + " requests";
        } else if (queue_bytes_ + bytes > K_LOCAL_CLIENT_REQUEST_QUEUE_BYTES) {
          full = std::to_string(K_LOCAL_CLIENT_REQUEST_QUEUE_BYTES) + " bytes";
        } else {
          queue_bytes_ += bytes;
          request_queue_.push_back(RequestTask{std::move(handler), frame.payload, frame.topic,
                                               frame.reply_to, frame.msg_id, bytes});
        }
      }
      if (full.empty()) {
        worker_cv_.notify_one();
      } else if (!queue_drop_reported_.exchange(true)) {
        emit_warning("[bus] WARNING: request queue of local client " + std::to_string(address_) +
                     " full (" + full +
                     ") - dropping new requests, requesters will see a timeout; "
                     "further drops are not reported");
      }
      return true;
    }

    case MessageType::EVENT: {
      std::vector<EventHandler> handlers;
      {
        platform::MutexLock lock(handlers_mutex_);
        if (frame.topic_id != 0) {
          const auto by_id = event_handlers_.find(frame.topic_id);
          if (by_id != event_handlers_.end()) handlers = by_id->second;
        }
        if (!frame.topic.empty()) {
          for (const auto& [pattern, handler] : event_patterns_) {
            if (proto::bus::glob_match(pattern, frame.topic)) handlers.push_back(handler);
          }
        }
      }
      for (const auto& handler : handlers) {
        try {
          handler(frame.payload);
        } catch (const std::exception& e) {
          emit_warning("[bus] EVENT handler for '" + frame.topic +
                       "' threw on this payload (malformed/unexpected?): " + e.what());
        } catch (...) {
          emit_warning("[bus] EVENT handler for '" + frame.topic +
                       "' threw a non-std::exception on this payload");
        }
      }
      return !handlers.empty();
    }

    default:
      return false;
  }
}

void LocalClient::run_request_worker() {
  platform::MutexLock lock(worker_mutex_);
  while (true) {
    worker_cv_.wait(lock, [this]() REQUIRES(worker_mutex_) { return !worker_running_.load() || !request_queue_.empty(); });
    if (!worker_running_.load()) return;
    const LocalClient* const self = this;
    {
      RequestTask task = std::move(request_queue_.front());
      request_queue_.pop_front();
      queue_bytes_ -= task.bytes;
      lock.unlock();

      std::optional<std::vector<uint8_t>> reply;
      serving_ = &task;
      serving_deferred_ = false;
      try {
        reply = task.handler(task.payload);
      } catch (const std::exception& e) {
        emit_warning("[bus] REQUEST handler for '" + task.topic +
                     "' threw on this payload (malformed/unexpected?): " + e.what() +
                     " - dropping, requester will see a timeout");
      } catch (...) {
        emit_warning("[bus] REQUEST handler for '" + task.topic +
                     "' threw a non-std::exception on this payload - dropping, requester will "
                     "see a timeout");
      }
      if (t_destroyed_on_worker == self) return;
      serving_ = nullptr;
      if (reply && !serving_deferred_ && send_response_) send_response_(task.reply_to, task.msg_id, *reply);
    }
    if (t_destroyed_on_worker == self) return;

    lock.lock();
  }
}

void LocalClient::stop_request_worker() {
  {
    platform::MutexLock lock(worker_mutex_);
    worker_running_.store(false);
  }
  worker_cv_.notify_all();
  if (!worker_.joinable()) return;
  if (worker_.get_id() == std::this_thread::get_id()) {
    t_destroyed_on_worker = this;
    worker_.detach();
  } else {
    worker_.join();
  }
}

size_t LocalClient::queued_request_bytes() const {
  platform::MutexLock lock(worker_mutex_);
  return queue_bytes_;
}

void LocalClient::emit_warning(const std::string& text) const { emit_bus_warning(warn_, text); }

}  // namespace velmarch::bus
