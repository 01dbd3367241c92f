// The platform text of this build: processor, "-", operating system (as
// "x86_64-linux"). It names the builds of the daemon itself on the registry.
#pragma once

#include <string>

namespace rurarezivud {

// Decided when the daemon is built (VM_PLATFORM_ARCH overrides it).
std::string detect_platform_arch();

}  // namespace rurarezivud
