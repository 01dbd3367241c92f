#include "framework/app/protocol/app_control_version.h"

#include <algorithm>

#include "framework/app/records/build_info.h"

namespace velmarch {
namespace {

// Reads the digits at `pos` into a value held at `limit`, then steps over one
// '.' after them. A missing number leaves `value` alone.
template <class T>
void read_component(std::string_view text, std::size_t& pos, T& value, unsigned limit) {
  unsigned v = 0;
  const std::size_t begin = pos;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    v = std::min<unsigned>(limit, v * 10 + static_cast<unsigned>(text[pos] - '0'));
  }
  if (pos > begin) value = static_cast<T>(v);
  if (pos < text.size() && text[pos] == '.') ++pos;
}

}  // namespace

AppControlVersion parse_semver_core(std::string_view text) {
  AppControlVersion version;
  std::size_t pos = 0;
  read_component(text, pos, version.major, 65535);
  read_component(text, pos, version.minor, 255);
  read_component(text, pos, version.patch, 255);
  return version;
}

std::uint32_t pack_app_control_version(AppControlVersion v) {
  return static_cast<std::uint32_t>(v.major) << 16 | static_cast<std::uint32_t>(v.minor) << 8 | v.patch;
}

std::uint32_t app_control_protocol_version() {
  static const std::uint32_t packed = pack_app_control_version(parse_semver_core(build_info::version()));
  return packed;
}

}  // namespace velmarch
