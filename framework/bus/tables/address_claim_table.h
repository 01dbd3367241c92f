// The client addresses other nodes say they are claiming: each node's
// latest discovery answer lists, in records of kind K_CLAIM_RECORD_KIND, the
// addresses its in-process clients are probing for. Two nodes that probe the
// same free address at once each see the other's claim, and the one with the
// lower node address keeps it. Every operation holds the table's lock for
// its whole length.
//
// The claims come from the network, so the table is bounded: a node's entry
// keeps at most K_MAX_CLAIMS_PER_NODE addresses, entries older than
// K_ADDRESS_CLAIM_LIFETIME go, and a new node beyond K_ADDRESS_CLAIM_CAPACITY
// evicts the entry heard longest ago.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "platform/monotonic_clock.h"
#include "platform/mutex.h"

namespace velmarch::bus {

inline constexpr size_t K_ADDRESS_CLAIM_CAPACITY = 1024;
inline constexpr size_t K_MAX_CLAIMS_PER_NODE = 8;
inline constexpr std::chrono::seconds K_ADDRESS_CLAIM_LIFETIME{10};

class AddressClaimTable {
 public:
  using Clock = velmarch::MonotonicClock;

  explicit AddressClaimTable(size_t capacity = K_ADDRESS_CLAIM_CAPACITY,
                             Clock::duration lifetime = K_ADDRESS_CLAIM_LIFETIME);
  AddressClaimTable(const AddressClaimTable&) = delete;
  AddressClaimTable& operator=(const AddressClaimTable&) = delete;

  // The claims of `node`, heard at `now`, replace its earlier ones (the
  // first K_MAX_CLAIMS_PER_NODE of them); none removes its entry.
  void note(uint32_t node, const std::vector<uint32_t>& claims, Clock::time_point now);

  // The nodes whose claims, heard at `since` or later, hold `address`.
  std::vector<uint32_t> claimants(uint32_t address, Clock::time_point since) const;

  size_t size() const;

 private:
  struct Entry {
    std::vector<uint32_t> claims;
    Clock::time_point heard;
  };

  const size_t capacity_;
  const Clock::duration lifetime_;
  mutable platform::Mutex mutex_{platform::LockOrder::kLeaf};  // a leaf: nothing else is locked under it
  std::unordered_map<uint32_t, Entry> entries_ GUARDED_BY(mutex_);
};

}  // namespace velmarch::bus
