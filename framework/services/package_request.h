// A request for one build of a package from the registry: its name,
// version, arch and channel, as they come in from the REST API, the bus or
// the bootstrap list. A request is made only by make(), which refuses parts
// longer than K_MAX_PART_BYTES, so that what waits in memory is bounded.
// What the parts may hold beyond that is checked by checked() when the
// request is carried out, so that a refused update still shows in its
// status; the installer's own part of that check (InstallableParts::check)
// is also what it applies to the install requests it gets directly, and the
// InstallableParts it gives are what the installer takes unchecked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "framework/system/result.h"
#include "framework/system/status.h"

namespace velmarch {

// The suffixes of the work directories beside an install directory; no
// version may end in one.
inline constexpr std::string_view K_PACKAGE_STAGING_SUFFIX = ".staging";
inline constexpr std::string_view K_PACKAGE_KEPT_SUFFIX = ".previous";

// A name, version and arch the installer takes as they are: made only by
// check(), so that whoever holds one need not check them again.
class InstallableParts {
 public:
  // The parts, or why the installer refuses them (invalid): "install:
  // name/version required" (a name or version that is empty, ".", ".." or
  // holds "/"), "install: name, version and arch must not hold control
  // characters", "install: name, version and arch must be valid UTF-8"
  // (registry.json could not give them back byte for byte), "install:
  // version must not end in \".staging\" or \".previous\"".
  static Result<InstallableParts> check(std::string name, std::string version, std::string arch);

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }
  const std::string& arch() const { return arch_; }

 private:
  InstallableParts(std::string name, std::string version, std::string arch)
      : name_(std::move(name)), version_(std::move(version)), arch_(std::move(arch)) {}

  std::string name_;
  std::string version_;
  std::string arch_;
};

class PackageRequest {
 public:
  // The longest name, channel, version or arch a request may carry.
  static constexpr std::size_t K_MAX_PART_BYTES = 255;
  // The channel an empty one stands for.
  static constexpr const char* K_DEFAULT_CHANNEL = "main";

  // The request of these parts; refused as invalid with "name, channel,
  // version and arch must be at most 255 bytes" when one is longer.
  static Result<PackageRequest> make(std::string name, std::string channel, std::string version,
                                     std::string arch);

  // The request's parts as the installer takes them, or why the request
  // cannot be fetched and installed (invalid), the first of: "name, version
  // and arch must not contain \"/\"" (the artifact path must lie directly in
  // the downloads directory), "name, version and arch must not contain a NUL
  // byte", install_refusal.
  Result<InstallableParts> checked() const;
  // checked()'s failure; ok when the request can be carried out.
  Status refusal() const { return checked().status(); }

  // InstallableParts::check's failure; ok when the installer takes them.
  static Status install_refusal(const std::string& name, const std::string& version, const std::string& arch);

  // "install: name, version and arch must be valid UTF-8" when
  // registry.json could not hold one of them byte for byte; ok otherwise.
  // Asked before anything is fetched, as such a request cannot succeed.
  static Status encoding_refusal(const std::string& name, const std::string& version, const std::string& arch);

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }
  const std::string& arch() const { return arch_; }
  // As asked for; K_DEFAULT_CHANNEL for an empty one.
  const std::string& channel() const { return channel_; }

 private:
  PackageRequest(std::string name, std::string channel, std::string version, std::string arch);

  std::string name_;
  std::string version_;
  std::string arch_;
  std::string channel_;
};

}  // namespace velmarch
