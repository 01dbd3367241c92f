// proto::MatchStatus: the verdict of a field's receive step and of its
// completion hook.
#pragma once

#include <cstdint>

namespace proto {

enum MatchStatus : uint8_t {
  MISMATCH = 0,   // the bytes cannot be this field: the frame is dropped
  NEED_MORE = 1,  // the field waits for more bytes
  COMPLETE = 2,   // the field is complete
};

// A completion hook, called with the container that drives the field.
using MatchHook = MatchStatus (*)(void*);

}  // namespace proto
