// A module of a test bus node that answers each of its topics with one fixed
// reply and keeps every request it got, for the service clients' tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_bus_node.h"

namespace test_support {

class RecordingPeer {
 public:
  using Bytes = std::vector<std::uint8_t>;

  RecordingPeer(TestBusNode<0>& node, const std::string& name, std::uint32_t address,
                const std::vector<std::string>& topics, Bytes reply)
      : module_(node.module(name, address)) {
    for (const std::string& topic : topics) {
      module_->serve(topic, [this, topic, reply](const Bytes& request) {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back({topic, request});
        return reply;
      }, "test peer");
    }
  }

  // The requests so far, each with its topic, in arrival order.
  std::vector<std::pair<std::string, Bytes>> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  OwnedClient<velmarch::bus::LocalClient> module_;
  mutable std::mutex mutex_;  // guards requests_
  std::vector<std::pair<std::string, Bytes>> requests_;
};

}  // namespace test_support
