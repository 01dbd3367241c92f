// A package request's checks: the bound at its making, and what the fetch
// and the installer refuse when it is carried out.
#include "framework/services/package_request.h"

#include <gtest/gtest.h>

#include <string>

namespace velmarch {
namespace {

TEST(PackageRequest, IsMadeOnlyOfPartsWithinTheBound) {
  const std::string at_limit(PackageRequest::K_MAX_PART_BYTES, 'v');
  const std::string over(PackageRequest::K_MAX_PART_BYTES + 1, 'v');
  const std::string too_long = "name, channel, version and arch must be at most 255 bytes";
  struct Case {
    std::string name, channel, version, arch;
    bool made;
  };
  const Case cases[] = {
      {at_limit, at_limit, at_limit, at_limit, true},
      {over, "main", "1.0", "x86_64-linux", false},
      {"web", over, "1.0", "x86_64-linux", false},
      {"web", "main", over, "x86_64-linux", false},
      {"web", "main", "1.0", over, false},
  };
  for (const Case& c : cases) {
    const Result<PackageRequest> request = PackageRequest::make(c.name, c.channel, c.version, c.arch);
    EXPECT_EQ(request.ok(), c.made) << c.name.size() << c.channel.size() << c.version.size() << c.arch.size();
    EXPECT_EQ(request.status(), c.made ? Status() : Status::invalid(too_long));
    EXPECT_EQ(request.status().is_invalid(), !c.made);
  }
  const Result<PackageRequest> web = PackageRequest::make("web", "", "1.0", "x86_64-linux");
  ASSERT_TRUE(web.ok());
  EXPECT_EQ(web->name(), "web");
  EXPECT_EQ(web->version(), "1.0");
  EXPECT_EQ(web->arch(), "x86_64-linux");
  EXPECT_EQ(web->channel(), PackageRequest::K_DEFAULT_CHANNEL);
  EXPECT_EQ(web->refusal(), velmarch::Status());
}

TEST(PackageRequest, RefusesWhatTheFetchAndTheInstallerCannotTake) {
  const std::string slash = "name, version and arch must not contain \"/\"";
  const std::string nul = "name, version and arch must not contain a NUL byte";
  const std::string required = "install: name/version required";
  const std::string control = "install: name, version and arch must not hold control characters";
  const std::string utf8 = "install: name, version and arch must be valid UTF-8";
  const std::string reserved = "install: version must not end in \".staging\" or \".previous\"";
  struct Case {
    std::string name, version, arch;
    std::optional<std::string> refusal;  // when carried out
    std::optional<std::string> install;  // by the installer alone
  };
  const Case cases[] = {
      {"web", "1.0", "x86_64-linux", std::nullopt, std::nullopt},
      {"../web", "1.0", "a", slash, required},
      {"web", "1.0", "x86/64", slash, std::nullopt},  // the installer takes any arch text
      {std::string("we\0b", 4), "1.0", "a", nul, control},
      {"web", std::string("1.0\0/", 5), "a", slash, required},  // "/" is told first
      {"", "1.0", "a", required, required},
      {"web", "..", "a", required, required},
      {"web", "1.0", "x\n", control, control},
      {"web", "1.0.staging", "a", reserved, reserved},
      {"web", "1.previous", "a", reserved, reserved},
      {"\xFF\xFE", "1.0", "a", utf8, utf8},
      {"web", "1.\xC3", "a", utf8, utf8},
      {"web", "1.0", "\xED\xA0\x80", utf8, utf8},  // a surrogate's encoding
      {"caf\xC3\xA9", "1.0", "a", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const Result<PackageRequest> request = PackageRequest::make(c.name, "main", c.version, c.arch);
    ASSERT_TRUE(request.ok()) << request.status();
    const Status refusal = c.refusal ? Status::invalid(*c.refusal) : Status();
    const Status install = c.install ? Status::invalid(*c.install) : Status();
    EXPECT_EQ(request->refusal(), refusal) << c.name << " " << c.version << " " << c.arch;
    EXPECT_EQ(request->refusal().kind(), refusal.kind()) << c.name << " " << c.version << " " << c.arch;
    EXPECT_EQ(PackageRequest::install_refusal(c.name, c.version, c.arch), install)
        << c.name << " " << c.version << " " << c.arch;
    // What the checks let through is the request's parts as they are.
    const Result<InstallableParts> parts = request->checked();
    ASSERT_EQ(parts.status(), refusal);
    if (parts.ok()) {
      EXPECT_EQ(parts->name() + "|" + parts->version() + "|" + parts->arch(), c.name + "|" + c.version + "|" + c.arch);
    }
  }
}

}  // namespace
}  // namespace velmarch
