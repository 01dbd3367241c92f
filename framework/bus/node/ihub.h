// velmarch::bus::IHub: the bus node as its users hold it. Every bus user
// (services, clients, the daemon's components) talks to the process's node
// through this interface, mostly by way of in-process clients.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/bus/wire/envelope.h"
#include "framework/bus/wire/network_map.h"
#include "framework/bus/wire/node_identity.h"
#include "proto/interface/interface.h"

namespace velmarch::bus {

class LocalClient;
struct LocalClientBindings;
struct DiscoveredDevice;

// What an in-process client's address is resolved from: its preferred
// address, the seed of its alternates and its name.
struct ClientClaim {
  uint32_t preferred = 0;
  uint64_t seed = 0;
  std::string name;
};

class IHub {
 public:
  using EnvelopeHandler = std::function<void(const Envelope&)>;
  using ServeHandler = std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)>;

  virtual ~IHub() = default;

  // Binds the node to its transports and claims its address; returns once
  // the address and the name are final.
  virtual void set_interfaces(proto::interface::IInterface& rx,
                              proto::interface::IInterface& tx) = 0;

  // Broadcasts `message` as an EVENT on `topic` and keeps it as the topic's
  // retained payload; advertises the topic when it is new.
  virtual void publish(const std::string& topic, const Envelope& message) = 0;

  // Calls `handler` with each event on `topic` (a name, or a pattern holding
  // '*') decoded as an Envelope, and asks every node for the topic.
  virtual void subscribe(const std::string& topic, EnvelopeHandler handler,
                         std::string description) = 0;

  // Answers REQUESTs on `topic` (or a pattern) with `handler`'s result, on the
  // node's request worker; advertises the topic as served.
  virtual void serve(const std::string& topic, ServeHandler handler, std::string description) = 0;

  // Broadcasts a REQUEST on `topic` and returns the first reply, or no value
  // when none came within `timeout`.
  virtual std::optional<std::vector<uint8_t>> request(const std::string& topic,
                                                      const std::vector<uint8_t>& payload,
                                                      std::chrono::milliseconds timeout) = 0;

  // Builds and registers an in-process client at `address` (resolved by the
  // caller).
  virtual std::shared_ptr<LocalClient> connect(uint32_t address,
                                               proto::bus::NodeIdentity identity) = 0;

  // The hooks through which a client at `address` acts on this node.
  virtual LocalClientBindings make_client_bindings(uint32_t address) = 0;

  // Delivers frames for `address` to `client` from now on.
  virtual void register_local_client(uint32_t address, std::weak_ptr<LocalClient> client) = 0;

  // A free address for an in-process client: `preferred`, or a derived
  // alternate when it is taken. Registers no client, but holds the address
  // for the client `name` until one registers there (or for a few seconds),
  // so the next resolution moves on and other nodes see it taken.
  virtual uint32_t resolve_local_client_address(uint32_t preferred, uint64_t seed,
                                                const std::string& name) = 0;

  // Resolves the addresses of clients the caller is about to build, all in
  // the same probe windows, and holds each for its client: a later
  // resolve_local_client_address with the same claim returns it (and its
  // warnings) without traffic. Earlier claims in `claims` keep an address
  // that later ones prefer too. A node that cannot share windows resolves
  // nothing here, and each later resolution probes on its own.
  virtual void claim_local_client_addresses(const std::vector<ClientClaim>& claims) { (void)claims; }

  // resolve_local_client_address, then connect, in one step.
  virtual std::shared_ptr<LocalClient> connect_resolved(uint32_t preferred,
                                                        proto::bus::NodeIdentity identity,
                                                        uint64_t seed) = 0;

  // Throws UnmatchedSubscriptionError naming every subscription that no
  // known device publishes.
  virtual void validate_subscriptions() const = 0;

  // Broadcasts one DISCOVERY_REQUEST; does not wait for answers.
  virtual void discover() = 0;

  // The node's own entry as it tells it in a "bus.discover_network" answer:
  // its domain and its summary alone, its in-process clients as modules.
  // Its own clients' requests on the bus never reach the node itself, so
  // this is how they learn of it.
  virtual proto::bus::NetworkDomain local_network_map() = 0;

  // Every device the node knows, its own entry included, by address.
  virtual std::unordered_map<uint32_t, DiscoveredDevice> discovered_devices() const = 0;

  // A plain-text report of the known devices.
  virtual std::string build_report() const = 0;

  // The same report as console tables.
  virtual void print_table_report(std::ostream& out) const = 0;
};

}  // namespace velmarch::bus
