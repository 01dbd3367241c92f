// Records every delivery a transport makes to one receive callback, for the
// transport tests.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "proto/interface/interface.h"
#include "tests/support/eventually.h"

namespace transport_test {

// The deliveries live in state shared with the callback: a transport may
// still be running the callback when the log goes out of scope.
class ReceiveLog {
 public:
  using Bytes = std::vector<uint8_t>;

  explicit ReceiveLog(proto::interface::IInterface& transport)
      : state_(std::make_shared<State>()),
        token_(transport.add_receive_callback([state = state_](CustomSpan<uint8_t> data, size_t& count) {
          EXPECT_EQ(count, 0u) << "the count is zeroed before delivery";
          std::lock_guard<std::mutex> lock(state->mutex);
          state->got.emplace_back(data.begin(), data.end());
        })) {}

  std::vector<Bytes> all() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->got;
  }
  size_t size() const { return all().size(); }
  bool has(const Bytes& want) const {
    for (const auto& d : all())
      if (d == want) return true;
    return false;
  }
  bool wait_for(const Bytes& want) const { return test_support::eventually([&] { return has(want); }); }

 private:
  struct State {
    std::mutex mutex;  // guards got
    std::vector<Bytes> got;
  };
  std::shared_ptr<State> state_;
  proto::interface::IInterface::ReceiveToken token_;
};

}  // namespace transport_test
