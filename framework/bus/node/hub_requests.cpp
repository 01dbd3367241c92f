// Served topics, the node's own requests, and the request worker that runs
// the node's handlers and sends their replies.
#include <exception>

#include "framework/bus/node/hub_core.h"
#include "framework/bus/node/hub_handler_tables.h"
#include "framework/bus/wire/topic.h"
#include "platform/mutex.h"

namespace velmarch::bus {

using proto::bus::MessageType;
using proto::bus::Origin;

void HubCore::serve(const std::string& topic, ServeHandler handler, std::string description) {
  advertise(topic, description, proto::bus::TopicKind::kServed, {}, false);
  on_request(
      topic,
      [handler = std::move(handler)](const std::string&, const std::vector<uint8_t>& payload,
                                     uint32_t) { return handler(payload); },
      std::move(description));
}

void HubCore::on_request(const std::string& topic, RequestHandler handler,
                         std::string description) {
  add_handler(topic, std::move(handler), pattern_request_handlers_, request_handlers_,
              served_descriptions_, std::move(description));
  refresh_debug_marker();
}

std::optional<std::vector<uint8_t>> HubCore::request(const std::string& topic,
                                                     const std::vector<uint8_t>& payload,
                                                     std::chrono::milliseconds timeout) {
  auto reply = request_impl(topic, payload, timeout);
  if (!reply) return std::nullopt;
  return std::move(reply->payload);
}

std::optional<RequestReply> HubCore::request_impl(const std::string& topic,
                                                  const std::vector<uint8_t>& payload,
                                                  std::chrono::nanoseconds timeout) {
  const uint32_t msg_id = next_msg_id();
  auto waiter = register_pending_request(msg_id);
  send_envelope_with_id(MessageType::REQUEST, BROADCAST_ADDRESS, msg_id, 0, payload, 0,
                        proto::bus::topic_hash(topic.c_str()), topic);
  std::optional<RequestReply> result;
  {
    platform::MutexLock lock(waiter->mutex);
    if (MonotonicClock::process().wait_for(waiter->cv, lock, timeout,
                                           [&]() REQUIRES(waiter->mutex) { return !waiter->replies.empty(); })) {
      const auto& [responder, reply] = *waiter->replies.begin();
      result = RequestReply{responder, reply};
    }
  }
  unregister_pending_request(msg_id);
  return result;
}

void HubCore::handle_request(uint32_t source, uint32_t msg_id, std::optional<Origin> origin,
                             uint16_t topic_id, FrameData data) {
  if (!data) return;
  RequestTask task;
  task.topic = resolve_topic_name(topic_id);
  {
    platform::MutexLock lock(state_mutex_);
    task.handlers = matching_handlers_locked(topic_id, task.topic, pattern_request_handlers_,
                                             request_handlers_);
  }
  if (task.handlers.empty()) return;
  task.payload = std::move(*data);
  task.requester = source;
  task.reply_to = origin ? route_key_for(*origin) : source;
  task.msg_id = msg_id;
  task.bytes = sizeof(RequestTask) + task.payload.size() + task.topic.size() +
               task.handlers.size() * sizeof(RequestHandler);
  // A walk waits for other domains' replies for seconds; it runs on a
  // worker of its own.
  const bool walk = topic_id == proto::bus::topic_hash(K_DISCOVER_NETWORK_TOPIC);

  bool queued = false;
  std::string warning;
  {
    platform::MutexLock lock(request_queue_mutex_);
    std::deque<RequestTask>& queue = walk ? walk_queue_ : request_queue_;
    const size_t limit = walk ? K_MAX_QUEUED_WALKS : K_MAX_REQUEST_QUEUE;
    const bool too_many = queue.size() >= limit;
    if (too_many || request_queue_bytes_ + task.bytes > K_MAX_REQUEST_QUEUE_BYTES) {
      if (!request_queue_full_) {
        warning = too_many ? std::to_string(limit) + " waiting"
                           : std::to_string(K_MAX_REQUEST_QUEUE_BYTES) + " bytes waiting";
      }
      request_queue_full_ = true;
    } else {
      request_queue_full_ = false;
      request_queue_bytes_ += task.bytes;
      queue.push_back(std::move(task));
      queued = true;
    }
  }
  if (!warning.empty()) {
    emit_warning("[bus] request queue full (" + warning +
                 ") - dropping inbound requests until it drains; their requesters will see a "
                 "timeout");
  }
  if (queued) (walk ? walk_queue_cv_ : request_queue_cv_).notify_one();
}

void HubCore::handle_response(uint32_t source, uint32_t msg_id, const FrameData& data) {
  if (!data) return;
  deliver_response(source, msg_id, *data);
}

void HubCore::deliver_response(uint32_t source, uint32_t msg_id,
                               const std::vector<uint8_t>& payload) {
  pending_requests_.deliver(msg_id, source, payload);
}

void HubCore::run_request_worker() { run_tasks(request_queue_, request_queue_cv_); }

void HubCore::run_walk_worker() { run_tasks(walk_queue_, walk_queue_cv_); }

void HubCore::run_tasks(std::deque<RequestTask>& queue, platform::CondVar& cv) {
  platform::MutexLock lock(request_queue_mutex_);
  while (true) {
    cv.wait(lock, [&]() REQUIRES(request_queue_mutex_) { return !request_worker_running_ || !queue.empty(); });
    if (!request_worker_running_) return;
    RequestTask task = std::move(queue.front());
    queue.pop_front();
    request_queue_bytes_ -= task.bytes;
    lock.unlock();
    run_request_task(task);
    lock.lock();
  }
}

size_t HubCore::queued_request_bytes() const {
  platform::MutexLock lock(request_queue_mutex_);
  return request_queue_bytes_;
}

void HubCore::run_request_task(const RequestTask& task) {
  for (const RequestHandler& handler : task.handlers) {
    std::vector<uint8_t> reply;
    try {
      reply = handler(task.topic, task.payload, task.requester);
    } catch (const std::exception& e) {
      emit_warning("[bus] REQUEST handler for '" + task.topic +
                   "' threw on this payload (malformed/unexpected?): " + e.what() +
                   " - dropping, requester will see a timeout");
      continue;
    } catch (...) {
      emit_warning("[bus] REQUEST handler for '" + task.topic +
                   "' threw a non-std::exception on this payload - dropping, requester will "
                   "see a timeout");
      continue;
    }
    const uint32_t address = address_.load();
    if (has_local_route(task.reply_to)) {
      FrameMembers members;
      members.msg_id = task.msg_id;
      members.origin = Origin{domain_, static_cast<uint16_t>(address)};
      forward_frame(task.reply_to, MessageType::RESPONSE, members, reply,
                    FrameArrival::kFromProcess);
    } else {
      send_envelope_with_id(MessageType::RESPONSE, task.reply_to, task.msg_id, 0, reply, address, 0,
                            std::string());
    }
  }
}

}  // namespace velmarch::bus
