// Records every delivery a transport makes to one receive callback, for the
// transport tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "proto/interface/interface.h"
#include "tests/libraries/interfaces/socket_probe.h"

namespace transport_test {

class ReceiveLog {
 public:
  using Bytes = std::vector<uint8_t>;

  explicit ReceiveLog(proto::interface::IInterface& transport)
      : token_(transport.add_receive_callback([this](CustomSpan<uint8_t> data, size_t& count) {
          EXPECT_EQ(count, 0u) << "the count is zeroed before delivery";
          std::lock_guard<std::mutex> lock(mutex_);
          got_.emplace_back(data.begin(), data.end());
        })) {}

  std::vector<Bytes> all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_;
  }
  size_t size() const { return all().size(); }
  bool has(const Bytes& want) const {
    for (const auto& d : all())
      if (d == want) return true;
    return false;
  }
  bool wait_for(const Bytes& want) const { return wait_until([&] { return has(want); }); }

 private:
  mutable std::mutex mutex_;
  std::vector<Bytes> got_;
  proto::interface::IInterface::ReceiveToken token_;
};

}  // namespace transport_test
