// A bus node of the test process on the fixtures' multicast group and port
// (the framework applications' defaults), with a name of the test's choice,
// so that the test process is one more application on the bus: a peer that
// the daemon's clients find in the network map, and the node on which the
// clients under test are built. Each index N has frame buffers of its own,
// so nodes of distinct N can live side by side. The node itself is built
// once, in the test support library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/bus/node/ihub.h"
#include "framework/bus/node/local_client.h"
#include "framework/bus/node/release_last_reference.h"
#include "framework/bus/wire/node_identity.h"
#include "libraries/interfaces/multicast/multicast_udp_interface.h"

namespace test_support {

// An in-process bus client owned by a test. The node's threads hold brief
// references to every client while they deliver; the owner's release waits
// for them, so that no client ends on a node thread that then goes on using
// a node being destroyed.
template <class Client>
class OwnedClient {
 public:
  OwnedClient() = default;
  explicit OwnedClient(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  ~OwnedClient() { velmarch::detail::release_last_reference(std::move(client_)); }
  OwnedClient(OwnedClient&&) = default;
  OwnedClient& operator=(OwnedClient&& other) {
    velmarch::detail::release_last_reference(std::move(client_));
    client_ = std::move(other.client_);
    return *this;
  }

  Client* operator->() const { return client_.get(); }
  Client& operator*() const { return *client_; }
  explicit operator bool() const { return client_ != nullptr; }
  void reset() { velmarch::detail::release_last_reference(std::move(client_)); }

 private:
  std::shared_ptr<Client> client_;
};

// How many nodes of the test process can live side by side: each slot has
// frame buffers of its own.
inline constexpr int K_TEST_BUS_NODE_SLOTS = 4;

// The node behind TestBusNode, built once in the test support library so
// that tests see only IHub.
class TestBusNodeBase {
 public:
  ~TestBusNodeBase();

  TestBusNodeBase(const TestBusNodeBase&) = delete;
  TestBusNodeBase& operator=(const TestBusNodeBase&) = delete;

  bool open() const { return open_; }
  velmarch::bus::IHub& bus();
  std::uint32_t address();

  // An in-process module of this node named `module` at `address`; it must
  // be released before the node.
  OwnedClient<velmarch::bus::LocalClient> module(const std::string& module, std::uint32_t address);

  class Node;

 protected:
  // Opens the multicast transport and claims `address` for a node over the
  // buffers of `slot` (0 <= slot < K_TEST_BUS_NODE_SLOTS); open() tells
  // whether the transport opened.
  TestBusNodeBase(const std::string& name, std::uint32_t address, int slot);

 private:
  const std::string name_;
  proto::interface::MulticastUdpInterface multicast_;
  std::unique_ptr<Node> node_;
  bool open_ = false;
};

// A node over the buffers of slot N: nodes of distinct N can live side by
// side.
template <int N>
class TestBusNode : public TestBusNodeBase {
  static_assert(N >= 0 && N < K_TEST_BUS_NODE_SLOTS);

 public:
  TestBusNode(const std::string& name, std::uint32_t address) : TestBusNodeBase(name, address, N) {}
};

}  // namespace test_support
