#include "framework/bus/diagnostics/bus_warning.h"

#include <iostream>

namespace velmarch::bus {

void emit_bus_warning(const WarningSink& sink, const std::string& text) {
  if (sink) {
    sink(text);
  } else {
    std::cerr << text << '\n';
  }
}

}  // namespace velmarch::bus
