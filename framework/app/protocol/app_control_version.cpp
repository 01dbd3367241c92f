#include "framework/app/protocol/app_control_version.h"

#include <algorithm>

#include "framework/app/records/build_info.h"
#include "framework/text/version_core.h"

namespace velmarch {
namespace {

template <class T>
T held_at(std::int32_t value, T limit) {
  return static_cast<T>(std::min<std::int32_t>(value, limit));
}

}  // namespace

AppControlVersion parse_semver_core(std::string_view text) {
  const VersionCore core = read_version_core(text, VersionReading::kDigits);
  return {held_at<std::uint16_t>(core.major, 65535), held_at<std::uint8_t>(core.minor, 255),
          held_at<std::uint8_t>(core.patch, 255)};
}

std::uint32_t pack_app_control_version(AppControlVersion v) {
  return static_cast<std::uint32_t>(v.major) << 16 | static_cast<std::uint32_t>(v.minor) << 8 | v.patch;
}

std::uint32_t app_control_protocol_version() {
  static const std::uint32_t packed = pack_app_control_version(parse_semver_core(build_info::version()));
  return packed;
}

}  // namespace velmarch
