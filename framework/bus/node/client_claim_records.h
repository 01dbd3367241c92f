// The node's records of in-process client addresses it claims: those held
// for a client that has not registered yet, and those resolved ahead of the
// client's own resolution.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/bus/node/ihub.h"
#include "platform/monotonic_clock.h"

namespace velmarch::bus {

// A resolved address held for the client named `name` since `since`.
struct ClientReservation {
  std::string name;
  velmarch::MonotonicClock::time_point since;
};

// An address resolved by claim_local_client_addresses for a client whose own
// resolution has not asked yet, with the warnings that resolution gives.
struct ClaimedAhead {
  ClientClaim claim;
  uint32_t address;
  std::vector<std::string> warnings;
};

}  // namespace velmarch::bus
