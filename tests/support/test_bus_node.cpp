#include "tests/support/test_bus_node.h"

#include <stdexcept>

#include "framework/bus/node/hub.h"

namespace test_support {

namespace {

template <int N>
struct NodeBuffers {
  static inline std::uint8_t rx[proto::K_FRAME_BUFFER_SIZE];
  static inline std::uint8_t tx[proto::K_FRAME_BUFFER_SIZE];
};

}  // namespace

class TestBusNodeBase::Node {
 public:
  virtual ~Node() = default;
  virtual velmarch::bus::IHub& bus() = 0;
  virtual std::uint32_t address() = 0;
  virtual void stop() = 0;
};

namespace {

template <int N>
class SlotNode final : public TestBusNodeBase::Node {
 public:
  SlotNode(std::uint32_t address, const std::string& name)
      : hub_(address, proto::bus::make_identity(name, name, 1, "", "")) {}
  velmarch::bus::IHub& bus() override { return hub_; }
  std::uint32_t address() override { return hub_.address(); }
  void stop() override { hub_.stop(); }

 private:
  velmarch::bus::Hub<NodeBuffers<N>::rx, NodeBuffers<N>::tx> hub_;
};

std::unique_ptr<TestBusNodeBase::Node> make_node(int slot, std::uint32_t address, const std::string& name) {
  switch (slot) {
    case 0: return std::make_unique<SlotNode<0>>(address, name);
    case 1: return std::make_unique<SlotNode<1>>(address, name);
    case 2: return std::make_unique<SlotNode<2>>(address, name);
    case 3: return std::make_unique<SlotNode<3>>(address, name);
  }
  throw std::out_of_range("TestBusNode: no buffers for slot " + std::to_string(slot));
}
static_assert(K_TEST_BUS_NODE_SLOTS == 4, "make_node builds one node type per slot");

}  // namespace

TestBusNodeBase::TestBusNodeBase(const std::string& name, std::uint32_t address, int slot)
    : name_(name), node_(make_node(slot, address, name)) {
  open_ = multicast_.open_multicast("239.255.19.35", 47765, "0.0.0.0");
  if (open_) node_->bus().set_interfaces(multicast_, multicast_);
}

TestBusNodeBase::~TestBusNodeBase() {
  node_->stop();
  multicast_.close();
}

velmarch::bus::IHub& TestBusNodeBase::bus() { return node_->bus(); }

std::uint32_t TestBusNodeBase::address() { return node_->address(); }

OwnedClient<velmarch::bus::LocalClient> TestBusNodeBase::module(const std::string& module, std::uint32_t address) {
  return OwnedClient<velmarch::bus::LocalClient>(
      node_->bus().connect(address, proto::bus::make_identity(module, name_, 1, "", "")));
}

}  // namespace test_support
