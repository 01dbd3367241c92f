// Why a run of a framework application ended, as its session stop record
// names it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/app/protocol/app_control_envelopes.h"

namespace velmarch {

struct DefaultTerminationReasons {
  enum class Reason : std::uint8_t { normal = 0, reboot = 1, signal = 2, crash = 3, error = 4 };

  struct Entry {
    std::uint8_t code;
    const char* name;
    const char* description;
  };

  static constexpr std::array<Entry, 5> K_ENTRIES{{
      {0, "normal", "Clean, expected shutdown - RunImpl() returned normally"},
      {1, "reboot", "Requested via the \"reboot\" bus topic or RequestReboot()"},
      {2, "signal", "Terminated by a non-fatal signal (SIGINT/SIGTERM/...)"},
      {3, "crash", "A fatal signal or an uncaught exception took the process down"},
      {4, "error", "RunImpl() itself threw"},
  }};

  // The name of the row with that code; "unknown" for any other code.
  static const char* name_of(Reason reason) {
    for (const Entry& entry : K_ENTRIES) {
      if (entry.code == static_cast<std::uint8_t>(reason)) return entry.name;
    }
    return "unknown";
  }

  // One {name, description} per row, in table order.
  static std::vector<TerminationReasonInfo> describe() {
    std::vector<TerminationReasonInfo> rows;
    for (const Entry& entry : K_ENTRIES) rows.push_back({entry.name, entry.description});
    return rows;
  }
};

}  // namespace velmarch
