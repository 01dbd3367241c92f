// The two readings of a version text: the packed app-control protocol
// version's core and the self-updater's order, each against the one parser.
#include <algorithm>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "RurarEzivudApp/registry/self_updater.h"
#include "framework/app/protocol/app_control_version.h"
#include "framework/text/version_core.h"

namespace {

struct Reading {
  std::int32_t major;
  std::int32_t minor;
  std::int32_t patch;
};

struct Case {
  const char* text;
  Reading core;  // parse_semver_core
  Reading key;   // parse_semver_key
  bool is_dev;
  std::int32_t dev_number;
};

// What each reading gave for these texts before the two had one parser.
const Case K_CASES[] = {
    {"1..3", {1, 0, 3}, {1, 0, 0}, false, 0},
    {"", {0, 0, 0}, {0, 0, 0}, false, 0},
    {"1", {1, 0, 0}, {1, 0, 0}, false, 0},
    {"1.2", {1, 2, 0}, {1, 2, 0}, false, 0},
    {"1.2.3", {1, 2, 3}, {1, 2, 3}, false, 0},
    {"01.2.3", {1, 2, 3}, {1, 2, 3}, false, 0},
    {"1.2.3-rc1", {1, 2, 3}, {1, 2, 3}, false, 0},
    {"1.2.3+b", {1, 2, 3}, {1, 2, 3}, false, 0},
    {" 1.2.3", {0, 0, 0}, {1, 2, 3}, false, 0},
    {"\t1.2.3", {0, 0, 0}, {1, 2, 3}, false, 0},
    {"1.2.3.4", {1, 2, 3}, {1, 2, 3}, false, 0},
    {"-1.2.3", {0, 0, 0}, {-1, 2, 3}, false, 0},
    {"+1.2.3", {0, 0, 0}, {1, 2, 3}, false, 0},
    {"1.-2.3", {1, 0, 0}, {1, -2, 3}, false, 0},
    {"1. 2.3", {1, 0, 0}, {1, 2, 3}, false, 0},
    {"1 .2.3", {1, 0, 0}, {1, 0, 0}, false, 0},
    {"4294967296.0.0", {65535, 0, 0}, {2147483647, 0, 0}, false, 0},
    {"99999999999.0.0", {65535, 0, 0}, {2147483647, 0, 0}, false, 0},
    {"-99999999999.0.0", {0, 0, 0}, {-2147483647 - 1, 0, 0}, false, 0},
    {"70000.300.5", {65535, 255, 5}, {70000, 300, 5}, false, 0},
    {"a.b.c", {0, 0, 0}, {0, 0, 0}, false, 0},
    {"v1.2.3", {0, 0, 0}, {0, 0, 0}, false, 0},
    {"12a.5", {12, 0, 0}, {12, 0, 0}, false, 0},
    {"1.2.", {1, 2, 0}, {1, 2, 0}, false, 0},
    {".1.2", {0, 1, 2}, {0, 0, 0}, false, 0},
    {"1.2.3-dev.7", {1, 2, 3}, {1, 2, 3}, true, 7},
    {"1.2.3-dev.", {1, 2, 3}, {1, 2, 3}, true, 0},
    {"1.2.3dev.-4x", {1, 2, 3}, {1, 2, 3}, true, -4},
    {"1.2-dev.7", {1, 2, 0}, {1, 2, 0}, false, 0},
    {"0.0.0-2026.01.02-03:04:05-host", {0, 0, 0}, {0, 0, 0}, false, 0},
};

TEST(VersionReadings, EachReadingKeepsWhatItGave) {
  for (const Case& c : K_CASES) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    const velmarch::AppControlVersion core = velmarch::parse_semver_core(c.text);
    EXPECT_EQ(core.major, c.core.major);
    EXPECT_EQ(core.minor, c.core.minor);
    EXPECT_EQ(core.patch, c.core.patch);
    const rurarezivud::SemverKey key = rurarezivud::parse_semver_key(c.text);
    EXPECT_EQ(key.major, c.key.major);
    EXPECT_EQ(key.minor, c.key.minor);
    EXPECT_EQ(key.patch, c.key.patch);
    EXPECT_EQ(key.is_dev, c.is_dev);
    EXPECT_EQ(key.dev_number, c.dev_number);
  }
}

TEST(VersionReadings, TheParsersTwoReadingsAreTheCallersReadings) {
  for (const Case& c : K_CASES) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    const velmarch::VersionCore digits = velmarch::read_version_core(c.text, velmarch::VersionReading::kDigits);
    EXPECT_EQ(std::min(digits.major, 65535), c.core.major);
    EXPECT_EQ(std::min(digits.minor, 255), c.core.minor);
    EXPECT_EQ(std::min(digits.patch, 255), c.core.patch);
    const velmarch::VersionCore scanned =
        velmarch::read_version_core(c.text, velmarch::VersionReading::kScanFormat);
    EXPECT_EQ(scanned.major, c.key.major);
    EXPECT_EQ(scanned.minor, c.key.minor);
    EXPECT_EQ(scanned.patch, c.key.patch);
  }
  const velmarch::VersionCore dev = velmarch::read_version_core("1.2.3-dev.7", velmarch::VersionReading::kScanFormat);
  EXPECT_EQ(dev.numbers, 3);
  EXPECT_EQ(dev.end, 5u);
  EXPECT_EQ(velmarch::read_version_core("1.2-dev.7", velmarch::VersionReading::kScanFormat).numbers, 2);
  EXPECT_EQ(velmarch::read_version_core("1..3", velmarch::VersionReading::kDigits).numbers, 2);
}

TEST(VersionReadings, ScanDecimalReadsAsPercentD) {
  struct Scan {
    const char* text;
    bool read;
    std::int32_t value;
    std::size_t end;
  };
  const Scan scans[] = {
      {"7", true, 7, 1},          {" \t-42x", true, -42, 5},    {"+0", true, 0, 2},
      {"-", false, 0, 0},         {" x", false, 0, 0},          {"", false, 0, 0},
      {"2147483648", true, 2147483647, 10}, {"-2147483649", true, -2147483647 - 1, 11},
  };
  for (const Scan& s : scans) {
    SCOPED_TRACE(s.text);
    std::size_t pos = 0;
    std::int32_t value = 0;
    EXPECT_EQ(velmarch::scan_decimal(s.text, pos, value), s.read);
    EXPECT_EQ(value, s.value);
    EXPECT_EQ(pos, s.end);
  }
}

}  // namespace
