// The app-control protocol version: the semantic-version core of the build's
// version text packed into 32 bits, carried as the version of the process's
// bus node identity.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmarch {

struct AppControlVersion {
  std::uint16_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t patch = 0;

  bool operator==(const AppControlVersion&) const = default;
};

// major.minor.patch read from the start of `text`; each number held at its
// type's limit, a missing one 0, everything after the patch ignored
// ("1.2.3-rc.1" gives 1.2.3, "1..3" gives 1.0.3, "v1.2.3" gives 0.0.0).
AppControlVersion parse_semver_core(std::string_view text);

// major << 16 | minor << 8 | patch.
std::uint32_t pack_app_control_version(AppControlVersion version);

// The packed version of this build's version text; computed once.
std::uint32_t app_control_protocol_version();

}  // namespace velmarch
