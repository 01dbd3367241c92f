// Where bus warnings go: single text lines beginning "[bus] ".
#pragma once

#include <functional>
#include <string>

namespace velmarch::bus {

using WarningSink = std::function<void(const std::string&)>;

// Hands `text` to `sink`, or writes it and a line feed to standard error
// when the sink is empty.
void emit_bus_warning(const WarningSink& sink, const std::string& text);

}  // namespace velmarch::bus
