#include "framework/app/protocol/app_control_version.h"

#include <string>

#include <gtest/gtest.h>

#include "framework/app/records/build_info.h"

namespace velmarch {
namespace {

TEST(AppControlVersion, ReadsTheSemanticVersionCore) {
  struct Case {
    const char* text;
    AppControlVersion want;
    std::uint32_t packed;
  };
  const Case cases[] = {
      {"1.2.3-rc.1", {1, 2, 3}, 66051},
      {"1.0.0-dev.160-localtest", {1, 0, 0}, 65536},
      {"1.2", {1, 2, 0}, 66048},
      {"1..3", {1, 0, 3}, 65539},
      {"v1.2.3", {0, 0, 0}, 0},
      {"70000.300.5", {65535, 255, 5}, 0xFFFFFF05},
      {"12a.5", {12, 0, 0}, 12 << 16},
      {"0.0.0-2026.01.02-03:04:05-host", {0, 0, 0}, 0},
      {"", {0, 0, 0}, 0},
      {"4.5.6.7", {4, 5, 6}, 0x040506},
      {"99999999999999999999.1.1", {65535, 1, 1}, 0xFFFF0101},
  };
  for (const Case& c : cases) {
    const AppControlVersion got = parse_semver_core(c.text);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(pack_app_control_version(got), c.packed) << c.text;
  }
}

TEST(AppControlVersion, BuildVersionIsPackedOnce) {
  const std::string version = build_info::version();
  EXPECT_TRUE(version.starts_with("0.0.0-")) << version;
  EXPECT_EQ(app_control_protocol_version(), 0u);
  EXPECT_EQ(app_control_protocol_version(), pack_app_control_version(parse_semver_core(version)));
}

}  // namespace
}  // namespace velmarch
