// proto::DebugPrintFlags: the one-byte set of diagnostics a frame container
// may print while its debug switch is on.
#pragma once

#include <cstdint>

namespace proto {

enum DebugPrintFlags : uint8_t {
  PRINT_NOTHING = 0,
  PRINT_RECEIVED_FRAMES = 1,  // every field of each complete received frame
  PRINT_SENT_FIELDS = 2,      // each field of a frame while it is sent
  PRINT_PARSE_ERRORS = 4,     // mismatch reports and broken-frame dumps
};

constexpr DebugPrintFlags operator|(DebugPrintFlags a, DebugPrintFlags b) {
  return static_cast<DebugPrintFlags>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}

constexpr DebugPrintFlags operator&(DebugPrintFlags a, DebugPrintFlags b) {
  return static_cast<DebugPrintFlags>(static_cast<uint8_t>(a) & static_cast<uint8_t>(b));
}

}  // namespace proto
