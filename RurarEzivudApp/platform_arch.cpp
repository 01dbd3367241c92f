#include "RurarEzivudApp/platform_arch.h"

#ifndef VM_PLATFORM_ARCH
#error "VM_PLATFORM_ARCH (the platform text) is set by the build"
#endif

namespace rurarezivud {

std::string detect_platform_arch() { return VM_PLATFORM_ARCH; }

}  // namespace rurarezivud
