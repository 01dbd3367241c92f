// LocalClient: a bus participant inside a node's process, with an address
// and identity of its own. It owns no transport: everything it sends goes
// through the hooks its node built for its address
// (LocalClientBindings), and everything meant for it arrives through push().
//
// Served topics run one at a time on the client's worker thread; event
// handlers run on the thread that delivers the frame. No client lock is
// held while a handler, a hook or the tracker runs, so handlers may call
// every operation of their own client.
#pragma once

#include "framework/bus/tables/device_registry.h"
#include "framework/bus/tables/pending_request_tracker.h"
#include "framework/bus/wire/discovery_body.h"
#include "framework/bus/wire/node_identity.h"
#include "platform/mutex.h"
#include "proto/bus/message_type.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmarch::bus {

inline constexpr uint32_t K_LOCAL_CLIENT_BROADCAST = 0xFFFFFFFFu;
// How long call() keeps collecting after the first reply.
inline constexpr std::chrono::milliseconds K_CALL_COLLECT_WINDOW{300};
// Requests waiting for the worker beyond this many, or beyond this many
// bytes, are dropped (they arrive from the network, so the queue must not
// grow without bound).
inline constexpr size_t K_LOCAL_CLIENT_REQUEST_QUEUE_CAPACITY = 1024;
inline constexpr size_t K_LOCAL_CLIENT_REQUEST_QUEUE_BYTES = 8u * 1024 * 1024;

using RetainedPayloads = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

// The hooks a node fills for one client address. Any may be empty;
// each client operation says what it does then.
struct LocalClientBindings {
  using SendEvent = std::function<size_t(uint32_t dest, const std::string& topic,
                                         const std::vector<uint8_t>& payload)>;

  SendEvent send_event;  // EVENT from the client; bytes written, 0 when not sent
  SendEvent publish_to;  // the same, always with an origin
  std::function<std::unordered_map<uint32_t, DiscoveredDevice>()> discovered_devices;
  std::function<uint32_t()> next_msg_id;  // the node's shared counter
  std::function<size_t(uint32_t dest, uint32_t msg_id, uint16_t topic_id,
                       const std::vector<uint8_t>& payload)>
      send_request;
  std::function<size_t(uint32_t dest, uint32_t msg_id, const std::vector<uint8_t>& payload)>
      send_response;
  std::function<void(const std::string& topic, std::string description,
                     const std::string& qualified_name, proto::bus::TopicKind kind,
                     std::vector<proto::bus::TopicParam> params, bool flag)>
      advertise;
  std::function<void(const std::string& topic, std::string description)> note_subscription;
  std::function<RetainedPayloads(const std::string& topic_or_pattern)> matching_retained;
  std::function<void(const std::string& text)> warn;
  // Whether an address names a routing domain (a broadcast within it)
  // rather than one node; empty: none does.
  std::function<bool(uint32_t address)> is_domain;
};

// One message as the node hands it to a client.
struct Frame {
  proto::bus::MessageType type{};  // EVENT, REQUEST and RESPONSE are acted on
  uint32_t source = 0;             // the origin's node when there is one
  uint32_t dest = 0;
  uint32_t msg_id = 0;             // a RESPONSE carries its REQUEST's id
  uint16_t fragment_index = 0;
  uint8_t ttl = 0;
  uint16_t flags = 0;
  std::vector<uint8_t> payload;  // whole, reassembled and decompressed
  uint32_t reply_to = 0;         // where an answer must go
  uint16_t topic_id = 0;         // 0: no id
  std::string topic;             // empty when the node knows no name
};

class LocalClient {
  struct ReplyChannel;

 public:
  using EventHandler = std::function<void(const std::vector<uint8_t>& payload)>;
  using RequestHandler = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& payload)>;

  // The answer to one served REQUEST, given later from any thread. Copies
  // share it: only the first send() goes out, and none once the client is
  // gone. One that is never sent leaves the requester to its time-out.
  class PendingReply {
   public:
    void send(const std::vector<uint8_t>& payload) const;

   private:
    friend class LocalClient;
    PendingReply(std::shared_ptr<ReplyChannel> channel, uint32_t reply_to, uint32_t msg_id)
        : channel_(std::move(channel)), reply_to_(reply_to), msg_id_(msg_id),
          sent_(std::make_shared<std::atomic<bool>>(false)) {}

    std::shared_ptr<ReplyChannel> channel_;
    uint32_t reply_to_;
    uint32_t msg_id_;
    std::shared_ptr<std::atomic<bool>> sent_;
  };
  using DeferredRequestHandler =
      std::function<void(const std::vector<uint8_t>& payload, PendingReply reply)>;

  // One REQUEST waiting for the worker.
  struct RequestTask {
    RequestHandler handler;
    std::vector<uint8_t> payload;
    std::string topic;
    uint32_t reply_to = 0;
    uint32_t msg_id = 0;
    size_t bytes = 0;  // what the task holds, as the queue counts it
  };

  // Takes the hooks over, writes the "client-<address>" debug marker and
  // starts the worker thread.
  LocalClient(uint32_t address, const proto::bus::NodeIdentity& identity,
              LocalClientBindings bindings);
  // Stops the worker (queued requests get no answer) and removes the marker.
  // Safe on the worker itself (a served handler dropping the last
  // reference): the worker is then detached and ends without a reply.
  ~LocalClient();

  LocalClient(const LocalClient&) = delete;
  LocalClient& operator=(const LocalClient&) = delete;

  uint32_t address() const { return address_; }
  const proto::bus::NodeIdentity& identity() const { return identity_; }

  // An EVENT on `topic` to `dest` (K_LOCAL_CLIENT_BROADCAST: everyone);
  // the bytes written, 0 without the send_event hook.
  size_t send(uint32_t dest, const std::string& topic, const std::vector<uint8_t>& payload);

  // send() of message.build() to everyone on T::K_BUS_TOPIC.
  template <typename T>
  void publish(const T& message) {
    send(K_LOCAL_CLIENT_BROADCAST, T::K_BUS_TOPIC, message.build());
  }

  // Replays the node's matching retained payloads to `handler` on this
  // thread (an exception there leaves subscribe unregistered), registers it
  // (a topic holding '*' as a pattern, else by topic id) and notes the
  // subscription with the node.
  void subscribe(const std::string& topic, EventHandler handler, std::string description);

  // subscribe() to T::K_BUS_TOPIC, each payload parsed with T::parse first
  // (a parse failure is the handler's exception).
  template <typename T, typename F>
  void subscribe(F handler, std::string description) {
    subscribe(
        T::K_BUS_TOPIC,
        [handler = std::move(handler)](const std::vector<uint8_t>& payload) {
          handler(T::parse(payload));
        },
        std::move(description));
  }

  // advertise_with_kind(topic, description, EVENT, no params, false).
  void advertise(const std::string& topic, std::string description) const;
  // Passes the topic to the node with the qualified name "<name>.<topic>"
  // (empty when the identity's name is); nothing without the hook.
  void advertise_with_kind(const std::string& topic, std::string description,
                           proto::bus::TopicKind kind, std::vector<proto::bus::TopicParam> params,
                           bool flag) const;

  // Registers `handler` (pattern or topic id; a second registration adds a
  // handler, the first still answers) and advertises the topic as SERVED.
  void serve(const std::string& topic, RequestHandler handler, std::string description,
             std::vector<proto::bus::TopicParam> params = {}, bool flag = false);
  // As serve(), for a handler that answers when it is done rather than when
  // it returns: it runs on the worker as every served handler does, hands
  // `reply` to whatever does the work and returns, so that the next request
  // is served meanwhile.
  void serve_deferred(const std::string& topic, DeferredRequestHandler handler, std::string description,
                      std::vector<proto::bus::TopicParam> params = {}, bool flag = false);
  // "<name>.get", answering getter()'s text whatever the payload.
  void serve_getter(const std::string& name, std::function<std::string()> getter,
                    std::string description);
  // "<name>.set" (flag true), passing the payload as text and answering the
  // setter's result.
  void serve_setter(const std::string& name, std::function<std::string(const std::string&)> setter,
                    std::string description, std::vector<proto::bus::TopicParam> params = {});
  void serve_property(const std::string& name, std::function<std::string()> getter,
                      std::function<std::string(const std::string&)> setter,
                      std::string getter_description, std::string setter_description,
                      std::vector<proto::bus::TopicParam> setter_params = {});

  // One REQUEST (only the topic id travels) and one reply. Sent to one
  // address, only that address's reply counts (another waiter's reply with
  // the same message id may cross a domain); sent to BROADCAST or to a
  // domain, the first reply. No value after `timeout` or without the hooks.
  std::optional<std::vector<uint8_t>> request_to(uint32_t dest, const std::string& topic,
                                                 const std::vector<uint8_t>& payload,
                                                 std::chrono::milliseconds timeout);

  // One REQUEST and every reply, by responder, that arrives before the
  // earlier of the deadline and K_CALL_COLLECT_WINDOW after the first that
  // `opens_window` accepts (any reply when it is empty). The others are
  // collected too; `opens_window` is called without any of the client's
  // locks, so it may take locks of its own.
  std::unordered_map<uint32_t, std::vector<uint8_t>> call(
      uint32_t dest, const std::string& topic, const std::vector<uint8_t>& payload,
      std::chrono::milliseconds timeout, const std::function<bool(uint32_t responder)>& opens_window = {});

  // Node side: hands a frame to the client on the calling thread. The
  // caller holds a reference to the client for the length of the call.
  void push(Frame frame);

  // Node side: whether an EVENT with this id or name has a handler here.
  bool has_event_subscription(uint16_t topic_id, const std::string& topic) const;

  // Bytes of the requests waiting for the worker.
  size_t queued_request_bytes() const;

  // Contract: true once the worker has been asked to stop (by destruction);
  // from then on no queued request starts, the running one finishes. Safe
  // to read from any thread while the client is alive. Tests wait on it in
  // place of a sleep.
  bool request_worker_stopping() const { return !worker_running_.load(); }

 protected:
  // Ends and joins the worker (detaches it when called on the worker); a
  // running handler finishes and replies, queued tasks are dropped. A derived class whose served handlers use its
  // own members calls this first in its destructor.
  void stop_request_worker();

 private:
  struct OpenRequest {
    uint32_t msg_id;
    std::shared_ptr<PendingRequestTracker::Waiter> waiter;
  };

  // Takes a message id, registers its waiter and then sends the REQUEST;
  // nothing without the next_msg_id and send_request hooks.
  std::optional<OpenRequest> open_request(uint32_t dest, const std::string& topic,
                                          const std::vector<uint8_t>& payload);
  bool dispatch(const Frame& frame);
  void run_request_worker();
  void emit_warning(const std::string& text) const;

  const uint32_t address_;
  const proto::bus::NodeIdentity identity_;

  const LocalClientBindings::SendEvent send_event_;
  const LocalClientBindings::SendEvent publish_to_;
  const decltype(LocalClientBindings::discovered_devices) discovered_devices_;
  const decltype(LocalClientBindings::next_msg_id) next_msg_id_;
  const decltype(LocalClientBindings::send_request) send_request_;
  const decltype(LocalClientBindings::send_response) send_response_;
  const decltype(LocalClientBindings::advertise) advertise_;
  const decltype(LocalClientBindings::note_subscription) note_subscription_;
  const decltype(LocalClientBindings::matching_retained) matching_retained_;
  const decltype(LocalClientBindings::warn) warn_;
  const decltype(LocalClientBindings::is_domain) is_domain_;

  const std::string marker_name_;

  // The send_response hook for pending replies, closed by the destructor.
  const std::shared_ptr<ReplyChannel> reply_channel_;
  // The request the worker is serving and whether its handler took its
  // reply for later; touched on the worker only.
  const RequestTask* serving_ = nullptr;
  bool serving_deferred_ = false;

  mutable platform::Mutex handlers_mutex_;
  std::multimap<std::string, EventHandler> event_patterns_ GUARDED_BY(handlers_mutex_);
  std::multimap<std::string, RequestHandler> request_patterns_ GUARDED_BY(handlers_mutex_);
  std::unordered_map<uint16_t, std::vector<EventHandler>> event_handlers_ GUARDED_BY(handlers_mutex_);
  std::unordered_map<uint16_t, std::vector<RequestHandler>> request_handlers_ GUARDED_BY(handlers_mutex_);

  PendingRequestTracker pending_;

  mutable platform::Mutex worker_mutex_;  // also held by each write of worker_running_
  platform::CondVar worker_cv_;
  std::deque<RequestTask> request_queue_ GUARDED_BY(worker_mutex_);
  size_t queue_bytes_ GUARDED_BY(worker_mutex_) = 0;
  std::atomic<bool> worker_running_{true};
  std::atomic<bool> queue_drop_reported_{false};
  std::thread worker_;
};

}  // namespace velmarch::bus
