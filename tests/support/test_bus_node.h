// A bus node of the test process on the fixtures' multicast group and port
// (the framework applications' defaults), with a name of the test's choice,
// so that the test process is one more application on the bus: a peer that
// the daemon's clients find in the network map, and the node on which the
// clients under test are built. Each index N has frame buffers of its own,
// so nodes of distinct N can live side by side.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/bus/node/hub.h"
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

template <int N>
struct NodeBuffers {
  static inline std::uint8_t rx[proto::K_FRAME_BUFFER_SIZE];
  static inline std::uint8_t tx[proto::K_FRAME_BUFFER_SIZE];
};

template <int N>
class TestBusNode {
 public:
  using NodeHub = velmarch::bus::Hub<NodeBuffers<N>::rx, NodeBuffers<N>::tx>;

  // Opens the multicast transport and claims `address`; open() tells
  // whether the transport opened.
  TestBusNode(const std::string& name, std::uint32_t address)
      : name_(name), hub_(address, proto::bus::make_identity(name, name, 1, "", "")) {
    open_ = multicast_.open_multicast("239.255.19.35", 47765, "0.0.0.0");
    if (open_) hub_.set_interfaces(multicast_, multicast_);
  }
  ~TestBusNode() {
    hub_.stop();
    multicast_.close();
  }

  TestBusNode(const TestBusNode&) = delete;
  TestBusNode& operator=(const TestBusNode&) = delete;

  bool open() const { return open_; }
  velmarch::bus::IHub& bus() { return hub_; }
  std::uint32_t address() { return hub_.address(); }

  // An in-process module of this node named `module` at `address`; it must
  // be released before the node.
  OwnedClient<velmarch::bus::LocalClient> module(const std::string& module, std::uint32_t address) {
    return OwnedClient<velmarch::bus::LocalClient>(
        hub_.connect(address, proto::bus::make_identity(module, name_, 1, "", "")));
  }

 private:
  const std::string name_;
  proto::interface::MulticastUdpInterface multicast_;
  NodeHub hub_;
  bool open_ = false;
};

}  // namespace test_support
