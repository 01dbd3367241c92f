// velmarch::bus::HubCore: everything a bus node does above its protocol
// endpoint. It turns messages into frames and frames into deliveries: frame
// sending with fragmentation and compression, reception with reassembly,
// events with retained payloads and subscriptions, requests and replies, the
// hooks of in-process clients, the bus trace and the node's warnings.
//
// The endpoint side is reached through hooks that Hub<> implements over its
// ProtocolEndpoint base: write_frame, set_sent_source, set_dropped_source,
// handle_received and the received frames handed to dispatch. Hub<> is the
// node every user builds; HubCore holds its state and rules.
//
// Threads: the endpoint's dispatch thread runs dispatch (reception, delivery
// to in-process clients, event handlers, reply delivery); the request worker
// runs the node's served handlers one task at a time; callers' threads run
// the public operations, and an address claim on one of them waits at each
// of its decisions for dispatch to catch up. No lock of the node is held
// while a user handler runs. Lock order, checked at run time in the
// sanitizer builds (platform/lock_order.h): the tables' own locks are leaves,
// so state_mutex_ and client_claims_mutex_ come before them; state_mutex_ and
// request_queue_mutex_ are never held together.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/bus/diagnostics/bus_trace.h"
#include "framework/bus/diagnostics/bus_warning.h"
#include "framework/bus/node/bus_report.h"
#include "framework/bus/node/client_claim_records.h"
#include "framework/bus/node/fragment_assembly.h"
#include "framework/bus/node/hub_frames.h"
#include "framework/bus/node/ihub.h"
#include "framework/bus/node/local_client.h"
#include "framework/bus/node/request_task.h"
#include "framework/bus/tables/address_claim_table.h"
#include "framework/bus/tables/crossed_request_table.h"
#include "framework/bus/tables/device_registry.h"
#include "framework/bus/tables/local_client_registry.h"
#include "framework/bus/tables/pending_request_tracker.h"
#include "framework/bus/tables/routing_table.h"
#include "framework/bus/tables/topic_registry.h"
#include "framework/bus/wire/discovery_body.h"
#include "platform/monotonic_clock.h"
#include "framework/bus/wire/envelope.h"
#include "framework/bus/wire/frame_members.h"
#include "framework/bus/wire/network_map.h"
#include "framework/bus/wire/node_identity.h"
#include "framework/bus/wire/topic.h"
#include "platform/mutex.h"
#include "proto/bus/message_type.h"
#include "proto/bus/origin.h"

namespace velmarch::bus {

enum class AddressState : uint8_t { Unclaimed = 0, Claimed = 1 };

class HubCore : public IHub {
 public:
  static constexpr uint32_t BROADCAST_ADDRESS = 0xFFFFFFFFu;
  static constexpr std::chrono::seconds DEFAULT_DISCOVERY_DEBOUNCE{5};
  static constexpr std::chrono::seconds DEFAULT_SUBSCRIPTION_TTL{60};
  static constexpr std::chrono::milliseconds DEFAULT_ADDRESS_PROBE_WINDOW{200};
  static constexpr std::chrono::milliseconds DEFAULT_DISCOVERY_TIMEOUT{500};
  static constexpr uint8_t DEFAULT_TTL = velmarch::bus::DEFAULT_TTL;
  static constexpr size_t K_MAX_DATA_FIELD_CHUNK_SIZE = velmarch::bus::K_MAX_DATA_FIELD_CHUNK_SIZE;
  static constexpr std::chrono::seconds K_NETWORK_MAP_CACHE_TTL{10};
  static constexpr std::chrono::seconds K_VERSION_MISMATCH_WARNING_INTERVAL{30};
  // How long a resolved client address stays held for a client that has not
  // registered.
  static constexpr std::chrono::seconds K_CLIENT_RESERVATION_LIFETIME{10};
  static constexpr std::chrono::seconds K_FRAGMENT_TIMEOUT{10};
  // Bounds on what the network can make the node hold.
  static constexpr size_t K_MAX_ASSEMBLIES = 64;
  static constexpr size_t K_MAX_ASSEMBLY_BYTES = 64u * 1024 * 1024;
  // Messages of one sender (source and origin) being reassembled at once.
  static constexpr size_t K_MAX_ASSEMBLIES_PER_SENDER = 8;
  static constexpr size_t K_MAX_REQUEST_QUEUE = 1024;
  static constexpr size_t K_MAX_REQUEST_QUEUE_BYTES = 8u * 1024 * 1024;
  // Network-map requests waiting for the walk worker.
  static constexpr size_t K_MAX_QUEUED_WALKS = 8;
  static constexpr size_t K_MAX_EVENT_FILTER_ENTRIES = 8192;
  static constexpr const char* K_DISCOVER_NETWORK_TOPIC = "bus.discover_network";
  // Deepest walk a network-map request gets: each level multiplies the
  // time the walk spends on every domain it asks.
  static constexpr uint8_t K_MAX_NETWORK_MAP_WALK_DEPTH = 8;
  // The longest one walk asks further domains; the domains it has not
  // asked by then are left out of its map.
  static constexpr std::chrono::seconds K_NETWORK_MAP_WALK_BUDGET{5};

  // A handler of the node's own events: topic name, payload, origin.
  using EventHandler =
      std::function<void(const std::string&, const std::vector<uint8_t>&, proto::bus::Origin)>;
  using RequestHandler = bus::RequestHandler;

  // A node at `address` (0xFFFFFFFF asks for a derived address) in routing
  // domain `domain`. Writes the node's marker file and serves the
  // network-map topic; the request worker, and the walk worker that runs
  // network-map requests beside it, start with start_request_worker.
  HubCore(uint32_t address, const proto::bus::NodeIdentity& identity,
          std::chrono::nanoseconds discovery_debounce, std::chrono::nanoseconds subscription_ttl,
          uint64_t address_seed, std::chrono::nanoseconds address_probe_window, uint32_t domain);
  ~HubCore() override;

  HubCore(const HubCore&) = delete;
  HubCore& operator=(const HubCore&) = delete;

  // IHub.
  void publish(const std::string& topic, const Envelope& message) override;
  void subscribe(const std::string& topic, EnvelopeHandler handler,
                 std::string description) override;
  void serve(const std::string& topic, ServeHandler handler, std::string description) override;
  std::optional<std::vector<uint8_t>> request(const std::string& topic,
                                              const std::vector<uint8_t>& payload,
                                              std::chrono::milliseconds timeout) override;
  std::shared_ptr<LocalClient> connect(uint32_t address,
                                       proto::bus::NodeIdentity identity) override;
  LocalClientBindings make_client_bindings(uint32_t address) override;
  void register_local_client(uint32_t address, std::weak_ptr<LocalClient> client) override;
  uint32_t resolve_local_client_address(uint32_t preferred, uint64_t seed,
                                        const std::string& name) override;
  void claim_local_client_addresses(const std::vector<ClientClaim>& claims) override;
  std::shared_ptr<LocalClient> connect_resolved(uint32_t preferred,
                                                proto::bus::NodeIdentity identity,
                                                uint64_t seed) override;
  void validate_subscriptions() const override;
  void discover() override;
  proto::bus::NetworkDomain local_network_map() override;
  std::unordered_map<uint32_t, DiscoveredDevice> discovered_devices() const override;
  std::string build_report() const override;
  void print_table_report(std::ostream& out) const override;

  // Warnings. The sink receives each warning text unchanged; without one a
  // warning goes to standard error with a line feed. Safe against a warning
  // raised on another thread while the sink is being installed: returns once
  // no call of an earlier sink is running, so whatever that sink refers to
  // may be destroyed afterwards. Must not be called from within a sink.
  void set_warning_sink(WarningSink sink);
  void emit_warning(const std::string& text) const;

  // The alternate address of claim attempt `attempt` (1 to 65533): a pure
  // function of its arguments, the same in every process.
  static uint32_t derive_alternate_address(int attempt, uint64_t seed, const std::string& name);

  // The node's current address and identity (a copy).
  uint32_t address() const { return address_.load(); }
  proto::bus::NodeIdentity identity_snapshot() const;
  uint32_t domain_hash() const { return domain_; }

  // Sending. Each returns the bytes written for all frames of the message,
  // 0 when nothing went out (payload over K_MAX_MESSAGE_SIZE, no transport,
  // a refused write).
  // A message of the node itself with a fresh message id.
  size_t send_envelope(proto::bus::MessageType type, uint32_t dest,
                       const std::vector<uint8_t>& payload, uint16_t topic_id);
  // `source_client` not 0 gives the origin {domain, low 16 bits of it}.
  size_t send_envelope_with_id(proto::bus::MessageType type, uint32_t dest, uint32_t msg_id,
                               uint16_t fragment_index, const std::vector<uint8_t>& payload,
                               uint32_t source_client, uint16_t topic_id,
                               const std::string& topic_name);
  // The full form: local delivery, retained update, trace, compression and
  // fragmentation, then the frames of `message` carrying `payload`.
  size_t send_envelope_with_origin(const OutgoingMessage& message,
                                   const std::vector<uint8_t>& payload);
  // 1, 2, 3, ... shared by the node and its in-process clients.
  uint32_t next_msg_id() { return next_msg_id_.fetch_add(1); }
  // The first name registered for an id stays; empty names and patterns are
  // ignored.
  void register_topic_name(uint16_t topic_id, const std::string& name);
  // The name registered for `topic_id`; empty for 0 or an unknown id.
  std::string resolve_topic_name(uint16_t topic_id) const;

  // Frames dropped for a protocol version other than PROTOCOL_VERSION.
  uint64_t version_mismatch_drops() const { return version_mismatch_drops_.load(); }
  // Received frames whose handling threw and was cut short.
  uint64_t failed_frames() const { return failed_frames_.load(); }
  // Bytes of the inbound requests waiting for the node's workers.
  size_t queued_request_bytes() const;

  // Requests: registers `handler` for `topic` (or a pattern) without
  // advertising it.
  void on_request(const std::string& topic, RequestHandler handler, std::string description)
      NO_THREAD_SAFETY_ANALYSIS;  // hands add_handler the tables it fills under state_mutex_

  // Topics: advertises `topic` (replacing an earlier entry); sends nothing.
  void advertise(const std::string& topic, std::string description, proto::bus::TopicKind kind,
                 std::vector<proto::bus::TopicParam> params, bool flag);
  // Registers an event handler for `topic` or a pattern and broadcasts a
  // SUBSCRIBE_REQUEST for it.
  void subscribe_pattern(const std::string& topic, EventHandler handler, std::string description)
      NO_THREAD_SAFETY_ANALYSIS;  // hands add_handler the tables it fills under state_mutex_
  // (topic name, payload) of every retained payload whose name `pattern`
  // matches.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> matching_retained_events(
      const std::string& pattern) const;

  // Reports: true when a known device, the node included, publishes a topic
  // that `topic` (a name or a pattern) matches.
  bool has_any_publisher_for(const std::string& topic) const;

  // Routing: where a message with `origin` is answered: the origin's node
  // within the node's own domain, else the origin's domain.
  uint32_t route_key_for(proto::bus::Origin origin) const;
  bool has_local_route(uint32_t key) const { return routes_.has(key); }
  // Whether `address` names a routing domain: the node's own, or one that a
  // domain route leads to.
  bool is_known_domain(uint32_t address) const;
  // The route under `key` becomes {next_hop, sender, domain_route},
  // replacing any earlier one. Used by the gateway for its bridge and device
  // routes.
  void add_route(uint32_t key, uint32_t next_hop, RouteSender sender, bool domain_route) {
    routes_.add(key, next_hop, std::move(sender), domain_route);
  }
  // Takes over a frame that the gateway's other node forwarded here (`ttl`
  // already lowered). A reply to this domain answers a request this node
  // handed across: it goes to that requester alone, with the requester's
  // message id (dropped when no such request is known). Otherwise a frame
  // for this domain, for BROADCAST_ADDRESS or for a device or hosted module
  // this node has heard is sent out on the node's transport and handled
  // here as a broadcast; one for the node or one of its clients is handled
  // here only; any other goes on through this node's routes. Safe from any
  // thread.
  void inject_frame(uint32_t dest, proto::bus::MessageType type, uint32_t msg_id,
                    uint16_t topic_id, std::optional<proto::bus::Origin> origin, uint8_t ttl,
                    std::vector<uint8_t> payload, uint16_t fragment_index, uint8_t flags,
                    uint32_t uncompressed_size);
  // The device recorded from `address`'s latest discovery response, without
  // the node's own entry.
  std::optional<DiscoveredDevice> find_device(uint32_t address) const {
    return devices_.find(address);
  }

  // Gateway switches; set before the transports are attached.
  void set_skip_broadcast_discovery_response(bool skip) {
    skip_broadcast_discovery_response_.store(skip);
  }
  void set_compression_enabled(bool enabled) { compression_enabled_.store(enabled); }

  // Bus trace of the last 500 messages sent and frames received.
  std::pair<std::array<BusTraceEntry, K_BUS_TRACE_CAPACITY>, uint64_t> bus_trace_snapshot() const {
    return bus_trace_.snapshot();
  }
  const auto& bus_trace_raw_entries() const { return bus_trace_.raw_entries(); }
  uint64_t bus_trace_raw_write_index() const { return bus_trace_.raw_write_index(); }

 protected:
  // Writes one frame through the endpoint: bytes written, 0 when nothing
  // went out.
  virtual size_t write_frame(proto::bus::MessageType type, uint32_t dest,
                             const OutgoingMembers& members, const uint8_t* data, size_t size) = 0;
  // Makes `address` the source stamp of sent frames.
  virtual void set_sent_source(uint32_t address) = 0;
  // Makes `address` the source that received frames are dropped for.
  virtual void set_dropped_source(uint32_t address) = 0;
  // Returns once every frame received by now has been through dispatch,
  // those the transport still holds included. At once on the dispatch
  // thread.
  virtual void handle_received() = 0;
  // The monotonic clock of the node's timers: fragment time-outs, the
  // version warning, reservations, claims and when devices were last seen.
  virtual velmarch::MonotonicClock::time_point monotonic_now() const { return MonotonicClock::process().now(); }

  // The receive callback: handles one received frame. A frame whose handling
  // throws is dropped with one warning; nothing escapes.
  void dispatch(ReceivedFrame frame);
  // Whether dispatch of a frame of `type` for `dest` is short enough for the
  // receiving thread: a request or a reply that stays in the node (queued
  // for a worker, or handed to a waiter or an in-process client), not one
  // forwarded out of it.
  bool is_quick_to_dispatch(uint8_t type, uint32_t dest) const;
  // Whether a frame for `dest` is handled here (the node, its domain,
  // broadcast or an in-process client) rather than forwarded.
  bool stays_in_node(uint32_t dest) const;

  // Commits the node's address; called once the transports are bound.
  void resolve_address();

  void start_request_worker();
  // Stops and joins the request and walk workers; queued requests get no
  // reply, and a walk under way stops asking and answers what it has.
  void stop_request_worker();
  // Contract: true once stop_request_worker has begun; from then on no
  // queued request starts (the running one finishes). Safe to read from any
  // thread while the node is alive. Tests wait on it in place of a sleep.
  bool request_workers_stopping() const { return stopping_.load(); }

 private:
  // Receiving.
  void dispatch_frame(ReceivedFrame& frame);
  void report_version_mismatch(uint32_t version) const;
  void handle_fragment(proto::bus::MessageType type, uint32_t src, uint32_t dst, uint32_t msg_id,
                       const FrameMembers& members, std::vector<uint8_t> payload);
  static uint64_t fragment_key(uint32_t src, uint32_t msg_id) {
    return (static_cast<uint64_t>(src) << 32) | msg_id;
  }
  // Drops assemblies older than K_FRAGMENT_TIMEOUT and makes room for
  // `incoming` bytes of `keep`'s assembly: a sender at its own cap loses its
  // oldest; a full table loses the oldest of the sender that holds the most.
  // Returns a warning to emit (empty for none).
  std::string trim_assemblies_locked(velmarch::MonotonicClock::time_point now,
                                     const FragmentKey& keep, size_t incoming) REQUIRES(fragments_mutex_);
  void erase_assembly_locked(
      std::unordered_map<FragmentKey, FragmentAssembly, FragmentKeyHash>::iterator it) REQUIRES(fragments_mutex_);
  // True when the payload is usable: not flagged, or restored in place.
  static bool decompress_if_flagged(uint8_t flags, uint32_t uncompressed_size,
                                    std::vector<uint8_t>& payload);
  void dispatch_complete(proto::bus::MessageType type, uint32_t src, uint32_t dst, uint32_t msg_id,
                         const FrameMembers& members, FrameData data);
  void deliver_to_local_clients(proto::bus::MessageType type, uint32_t src, uint32_t dst,
                                uint32_t msg_id, uint16_t fragment_index, uint8_t ttl,
                                uint16_t flags, const std::vector<uint8_t>& payload,
                                uint32_t excluded, std::optional<uint32_t> reply_to,
                                uint16_t topic_id, const std::string& topic_name);
  void process_own_domain_traffic(proto::bus::MessageType type, uint32_t src, uint32_t msg_id,
                                  std::optional<proto::bus::Origin> origin, uint16_t topic_id,
                                  FrameData data, bool broadcast);
  void record_bus_trace(char direction, proto::bus::MessageType type, uint32_t src, uint32_t dst,
                        uint32_t msg_id, const std::vector<uint8_t>& payload,
                        const std::string& topic_name);

  // Requests and replies.
  std::optional<RequestReply> request_impl(const std::string& topic,
                                           const std::vector<uint8_t>& payload,
                                           std::chrono::nanoseconds timeout);
  std::shared_ptr<PendingRequestTracker::Waiter> register_pending_request(uint32_t msg_id) {
    return pending_requests_.register_waiter(msg_id);
  }
  void unregister_pending_request(uint32_t msg_id) { pending_requests_.unregister(msg_id); }
  void handle_request(uint32_t source, uint32_t msg_id, std::optional<proto::bus::Origin> origin,
                      uint16_t topic_id, FrameData data);
  void handle_response(uint32_t source, uint32_t msg_id, const FrameData& data);
  void deliver_response(uint32_t source, uint32_t msg_id, const std::vector<uint8_t>& payload);
  void run_request_worker() NO_THREAD_SAFETY_ANALYSIS;  // hands run_tasks its queue
  // Network-map tasks, one at a time, so that a walk never holds up the
  // node's other requests.
  void run_walk_worker() NO_THREAD_SAFETY_ANALYSIS;  // hands run_tasks its queue
  // Runs `queue`'s tasks in arrival order until the workers stop.
  void run_tasks(std::deque<RequestTask>& queue, platform::CondVar& cv);
  void run_request_task(const RequestTask& task);

  // In-process clients.
  size_t send_client_event(uint32_t client, uint32_t dest, const std::string& topic,
                           const std::vector<uint8_t>& payload);
  size_t publish_to_as_client(uint32_t client, uint32_t dest, const std::string& topic,
                              const std::vector<uint8_t>& payload);
  void note_client_subscription(const std::string& topic, std::string description);

  // Topics, events and subscriptions.
  size_t publish_event(const std::string& topic, const std::vector<uint8_t>& payload);
  void advertise_if_new(const std::string& topic);
  void handle_subscribe_request(uint32_t source, const FrameData& data);
  void handle_subscribe_response(uint32_t source, const FrameData& data);
  void handle_unsubscribe_request(uint32_t source, const FrameData& data);
  void handle_event(proto::bus::Origin origin, uint32_t msg_id, uint16_t topic_id, FrameData data);
  void dispatch_event_handlers(proto::bus::Origin origin, uint32_t msg_id, uint16_t topic_id,
                               const std::string& topic_name, const std::vector<uint8_t>& payload);
  // Duplicate filter of inbound events. True when the event repeats the last
  // message id seen for its origin node and topic.
  bool is_duplicate_event_locked(proto::bus::Origin origin, uint16_t topic_id, uint32_t msg_id) REQUIRES(state_mutex_);

  // Handler tables, shared by served topics and subscriptions (bodies in
  // hub_handler_tables.h). Files `handler` under the pattern text, or under
  // the topic id after registering the name, and notes the description.
  template <typename Handler>
  void add_handler(const std::string& topic, Handler handler,
                   std::multimap<std::string, Handler>& by_pattern,
                   std::unordered_map<uint16_t, std::vector<Handler>>& by_id,
                   std::map<std::string, std::string>& descriptions, std::string description);
  // Copies of the handlers of a message: those under `topic_id` (when not
  // 0) in registration order, then those whose pattern matches `topic_name`
  // (when known) in pattern order. Needs state_mutex_.
  template <typename Handler>
  static std::vector<Handler> matching_handlers_locked(
      uint16_t topic_id, const std::string& topic_name,
      const std::multimap<std::string, Handler>& by_pattern,
      const std::unordered_map<uint16_t, std::vector<Handler>>& by_id);

  // Address, discovery, routing, network map and reports.
  uint32_t derive_alternate_address(int attempt) const;
  // Whether a device heard since `since` answers to `address` itself or
  // hosts a client there.
  bool is_address_claimed_by_peer(uint32_t address,
                                  velmarch::MonotonicClock::time_point since) const;
  // Sleeps one probe window, then handles every frame received by its end
  // (handle_received): what a claim decides next judges every frame sent
  // within the window, however late the node's receiving threads run.
  void await_probe_window();
  // One probe: a broadcast DISCOVERY_REQUEST, one window's wait, then the
  // test of `candidate` against the answers. For an in-process client's
  // candidate (`client_claim`) the node first announces its claim of it, and
  // a claim of it by a node with a lower address also makes it taken.
  bool probe(uint32_t candidate, bool client_claim);
  // Stores `candidate` as the node's address, source stamp and dropped
  // source.
  void commit_address(uint32_t candidate);
  // Commits `candidate` for the check that follows: the node's address and
  // a random token are set, and frames from the candidate are heard, before
  // the node's frames carry it, so that no frame a twin sends once it has
  // committed the same address is dropped unjudged.
  void commit_address_for_check(uint32_t candidate);
  // The check after commit_address_for_check: for one window the node hears
  // frames from its own address and announces itself with its token, so
  // that a node that took the same address at the same instant is heard
  // (both drop each other's frames otherwise). Of two such nodes the one
  // with the lower token keeps the address; a node without a token holds
  // it. Ends by dropping frames from its address again. True when this node
  // must move on.
  bool lost_address_to_twin();
  // Judges a discovery answer heard from the node's own address during
  // that check.
  void judge_claim_twin(const std::vector<proto::bus::DiscoveryRecord>& records);
  // A frame from the node's own address during the check that is not a
  // discovery answer: the endpoint would have dropped it.
  bool is_own_source_during_check(const ReceivedFrame& frame) const;
  // Renames the node once when a device heard carries its name: the first
  // free of name+"2" .. name+"9".
  void resolve_name_collision();
  // Broadcasts the node's DISCOVERY_RESPONSE body unprompted.
  void announce();
  // True when an in-process client candidate is taken: the node's address,
  // a registered client's, one claimed or resolved here already, or one a
  // peer answers for or outranks this node's claim of within two probes.
  // A candidate found free stays claimed (see end_client_claim).
  bool probe_local_client_candidate(uint32_t candidate);
  // Whether a client of this node has, or is getting, `address`.
  bool is_client_address_held_here(uint32_t address) const REQUIRES(client_claims_mutex_);
  // Whether a node with a lower address claimed `address` in an answer
  // heard since two windows before `since`.
  bool is_client_claim_outranked(uint32_t address,
                                 velmarch::MonotonicClock::time_point since) const;
  // Ends this node's claim of `address`; with `name` not empty it stays
  // held for a client of that name, reported as a hosted module until the
  // client registers (K_CLIENT_RESERVATION_LIFETIME at most).
  void end_client_claim(uint32_t address, const std::string& name);
  // The claim records of the discovery body: one per address being probed.
  std::vector<proto::bus::DiscoveryRecord> build_claim_records() const;
  // Takes the claim records of `source`'s discovery answer as its claims.
  void note_claims(uint32_t source, const std::vector<proto::bus::DiscoveryRecord>& records);
  // The claim made ahead by claim_local_client_addresses for exactly
  // `claim`, taken out of claimed_ahead_ with its reservation renewed; no
  // value when there is none still held.
  std::optional<std::pair<uint32_t, std::vector<std::string>>> take_claimed_ahead(const ClientClaim& claim);
  std::string client_candidate_taken_text(uint32_t candidate, int attempt) const;
  std::string client_gave_up_text(uint32_t candidate) const;
  size_t discover(uint32_t destination);
  void handle_discovery_request(uint32_t source);
  void handle_discovery_response(uint32_t source, const FrameData& data);
  void snapshot_publications_and_subscriptions_locked(
      std::vector<proto::bus::TopicDescription>& publications,
      std::vector<proto::bus::TopicDescription>& subscriptions) const REQUIRES(state_mutex_);
  std::vector<std::pair<uint32_t, proto::bus::NodeIdentity>> list_hosted_local_clients();
  // The "own domain" record, then one "forwarded" record per domain route.
  std::vector<proto::bus::DiscoveryRecord> build_discovery_records() const;
  // The live in-process clients, each with its topics (qualified names
  // without the "<name>." prefix).
  std::vector<proto::bus::HostedModuleInfo> hosted_modules_for_wire();
  // The DISCOVERY_RESPONSE body describing this node (also its announcement).
  std::vector<uint8_t> build_discovery_body();
  // Adds a domain route for every kind-1 record naming neither this node's
  // domain nor its address, within the routes one responder may teach;
  // existing routes stay.
  void learn_routes(uint32_t responder, const std::vector<proto::bus::DiscoveryRecord>& records);
  // Topic names (without the "<name>." prefix) that the client at
  // `address` advertised.
  std::vector<std::string> module_topics_locked(uint32_t address, const std::string& name) const
      REQUIRES(state_mutex_);

  // The network map.
  std::vector<uint8_t> handle_discover_network(const std::vector<uint8_t>& payload);
  // The map of the node's domain: its own summary, with the registry when
  // `flag` is set (a cached map younger than K_NETWORK_MAP_CACHE_TTL then
  // answers), and, for `depth` above 0, the maps of the domains its domain
  // routes reach, asked one after another for depth x `timeout` each, as
  // long as K_NETWORK_MAP_WALK_BUDGET lasts and the node is not stopping.
  proto::bus::NetworkDomain discover_network_impl(uint8_t depth, std::vector<uint32_t> visited,
                                                  std::chrono::milliseconds timeout, bool flag);
  proto::bus::HubSummary own_summary();
  void append_registry_summaries(proto::bus::NetworkDomain& map);
  // One REQUEST to `dest` and every reply, by responder, that arrives within
  // the whole of `timeout`, or until the node stops.
  std::unordered_map<uint32_t, std::vector<uint8_t>> request_to_and_collect(
      uint32_t dest, const std::string& topic, const std::vector<uint8_t>& payload,
      std::chrono::milliseconds timeout);
  // Where a frame to be forwarded came from. A frame never goes back out on
  // the transport it arrived on: one received from the node's own transport
  // follows only routes with a sender.
  enum class FrameArrival : uint8_t { kOwnTransport, kFromProcess };
  // Hands a frame for another destination to the node's route for `dest`,
  // with one unit less of hop budget; the bytes handed on, 0 when the frame
  // was dropped (budget spent, no route, or a route it may not take). A
  // request with an origin that a route's sender takes into the other
  // domain crosses under a message id of this node's (crossed_requests_).
  size_t forward_frame(uint32_t dest, proto::bus::MessageType type, const FrameMembers& members,
                       const std::vector<uint8_t>& payload, FrameArrival arrival);
  // Delivers a reply that came back across for `requester`: to the node or
  // one of its clients here, else sent out to the requester's node, or on
  // toward the requester's domain.
  void deliver_crossed_reply(const CrossedRequestTable::Requester& requester, FrameMembers members,
                             std::vector<uint8_t> payload);
  // Rewrites the marker file with the current address and the text report.
  // Called with no lock of the node held.
  void refresh_debug_marker() const;
  // The node's own entry of its device table.
  DiscoveredDevice own_device() const;
  // The device table as discovered_devices, sharing the registry's records.
  SharedDeviceTable shared_devices() const;
  // Names a topic id after a name heard from the network (length cap and
  // byte budget of the topic registry).
  void learn_topic_name(uint16_t topic_id, const std::string& name);

  PendingRequestTracker pending_requests_;
  CrossedRequestTable crossed_requests_;
  platform::Mutex fragments_mutex_;
  std::unordered_map<FragmentKey, FragmentAssembly, FragmentKeyHash> fragments_ GUARDED_BY(fragments_mutex_);
  size_t fragment_bytes_ GUARDED_BY(fragments_mutex_) = 0;
  bool assembly_drop_reported_ GUARDED_BY(fragments_mutex_) = false;
  std::atomic<uint32_t> address_;
  const uint32_t preferred_address_;
  const uint64_t address_seed_;
  mutable platform::Mutex identity_mutex_;
  proto::bus::NodeIdentity identity_ GUARDED_BY(identity_mutex_);
  const std::chrono::nanoseconds discovery_debounce_;
  const std::chrono::nanoseconds subscription_ttl_;
  const std::chrono::nanoseconds address_probe_window_;
  const uint32_t domain_;
  std::atomic<bool> skip_broadcast_discovery_response_{false};
  std::atomic<bool> compression_enabled_{false};
  const std::string debug_name_;
  BusTraceRingBuffer<K_BUS_TRACE_CAPACITY> bus_trace_;
  mutable platform::Mutex warning_sink_mutex_;
  mutable platform::CondVar warnings_done_;
  WarningSink warning_sink_ GUARDED_BY(warning_sink_mutex_);
  mutable int warnings_in_flight_ GUARDED_BY(warning_sink_mutex_) = 0;  // calls of a sink now running
  std::atomic<AddressState> address_state_{AddressState::Unclaimed};
  std::atomic<uint32_t> claim_token_{0};  // not 0 while a commit is checked
  std::atomic<bool> claim_twin_outranks_{false};
  std::atomic<uint32_t> next_msg_id_{1};
  std::atomic<uint64_t> version_mismatch_drops_{0};
  // Monotonic nanoseconds of the last version warning; the lowest value
  // means none was given yet.
  mutable std::atomic<int64_t> last_version_mismatch_warning_{std::numeric_limits<int64_t>::min()};
  std::atomic<uint64_t> failed_frames_{0};

  mutable platform::Mutex state_mutex_;
  std::map<std::string, proto::bus::TopicDescription> publications_ GUARDED_BY(state_mutex_);
  std::unordered_map<std::string, uint32_t> client_topic_owners_ GUARDED_BY(state_mutex_);
  std::map<std::string, std::string> served_descriptions_ GUARDED_BY(state_mutex_);
  std::map<std::string, std::string> subscriptions_ GUARDED_BY(state_mutex_);
  std::set<std::string> roles_ GUARDED_BY(state_mutex_);
  std::multimap<std::string, EventHandler> pattern_event_handlers_ GUARDED_BY(state_mutex_);
  std::multimap<std::string, RequestHandler> pattern_request_handlers_ GUARDED_BY(state_mutex_);
  // Handlers by topic id, each list in registration order.
  std::unordered_map<uint16_t, std::vector<EventHandler>> event_handlers_ GUARDED_BY(state_mutex_);
  std::unordered_map<uint16_t, std::vector<RequestHandler>> request_handlers_ GUARDED_BY(state_mutex_);
  TopicRegistry topics_;  // locks itself
  std::unordered_map<std::string, uint32_t> retained_msg_ids_ GUARDED_BY(state_mutex_);
  std::unordered_map<uint32_t, uint32_t> last_event_msg_ids_ GUARDED_BY(state_mutex_);
  std::deque<uint32_t> last_event_keys_ GUARDED_BY(state_mutex_);  // keys of last_event_msg_ids_, oldest first
  std::unordered_map<uint32_t, velmarch::MonotonicClock::time_point> last_discovery_reply_ GUARDED_BY(state_mutex_);

  DeviceRegistry devices_;
  LocalClientRegistry local_clients_;
  AddressClaimTable peer_claims_;

  // Client addresses being claimed here: probed now, or resolved and not yet
  // registered, and those resolved ahead.
  mutable platform::Mutex client_claims_mutex_;
  std::set<uint32_t> claiming_ GUARDED_BY(client_claims_mutex_);
  std::map<uint32_t, ClientReservation> reserved_ GUARDED_BY(client_claims_mutex_);
  std::vector<ClaimedAhead> claimed_ahead_ GUARDED_BY(client_claims_mutex_);

  mutable platform::Mutex request_queue_mutex_;
  platform::CondVar request_queue_cv_;
  platform::CondVar walk_queue_cv_;
  std::deque<RequestTask> request_queue_ GUARDED_BY(request_queue_mutex_);
  std::deque<RequestTask> walk_queue_ GUARDED_BY(request_queue_mutex_);  // network-map requests
  size_t request_queue_bytes_ GUARDED_BY(request_queue_mutex_) = 0;      // of both queues
  bool request_worker_running_ GUARDED_BY(request_queue_mutex_) = true;
  bool request_queue_full_ GUARDED_BY(request_queue_mutex_) = false;  // a task was dropped and none accepted since
  std::atomic<bool> stopping_{false};  // set once the workers are asked to stop

  RoutingTable routes_;

  platform::Mutex network_map_mutex_;
  std::optional<proto::bus::NetworkDomain> network_map_cache_ GUARDED_BY(network_map_mutex_);
  velmarch::MonotonicClock::time_point network_map_cache_time_ GUARDED_BY(network_map_mutex_){};

  std::thread request_worker_;
  std::thread walk_worker_;
};

}  // namespace velmarch::bus
