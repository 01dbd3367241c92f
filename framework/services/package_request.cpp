#include "framework/services/package_request.h"

#include <exception>
#include <utility>

#include "framework/json/json_value.h"

namespace velmarch {

namespace {

bool valid_path_part(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}

bool has_control_byte(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

// True when registry.json can hold `text` and give it back byte for byte:
// the writer replaces what is not valid UTF-8.
bool survives_registry(const std::string& text) {
  try {
    return json::Value::parse(json::Value(text).dump()).as_string("") == text;
  } catch (const std::exception&) {
    return false;
  }
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

PackageRequest::PackageRequest(std::string name, std::string channel, std::string version, std::string arch)
    : name_(std::move(name)),
      version_(std::move(version)),
      arch_(std::move(arch)),
      channel_(channel.empty() ? std::string(K_DEFAULT_CHANNEL) : std::move(channel)) {}

Result<PackageRequest> PackageRequest::make(std::string name, std::string channel, std::string version,
                                            std::string arch) {
  for (const std::string* part : {&name, &channel, &version, &arch}) {
    if (part->size() > K_MAX_PART_BYTES) {
      return Status::invalid("name, channel, version and arch must be at most " + std::to_string(K_MAX_PART_BYTES) +
                             " bytes");
    }
  }
  return PackageRequest(std::move(name), std::move(channel), std::move(version), std::move(arch));
}

Result<InstallableParts> PackageRequest::checked() const {
  const auto holds = [&](char c) {
    for (const std::string* part : {&name_, &version_, &arch_}) {
      if (part->find(c) != std::string::npos) return true;
    }
    return false;
  };
  if (holds('/')) return Status::invalid("name, version and arch must not contain \"/\"");
  if (holds('\0')) return Status::invalid("name, version and arch must not contain a NUL byte");
  return InstallableParts::check(name_, version_, arch_);
}

Status PackageRequest::install_refusal(const std::string& name, const std::string& version,
                                      const std::string& arch) {
  return InstallableParts::check(name, version, arch).status();
}

Result<InstallableParts> InstallableParts::check(std::string name, std::string version, std::string arch) {
  if (!valid_path_part(name) || !valid_path_part(version)) return Status::invalid("install: name/version required");
  if (has_control_byte(name) || has_control_byte(version) || has_control_byte(arch)) {
    return Status::invalid("install: name, version and arch must not hold control characters");
  }
  if (Status refused = PackageRequest::encoding_refusal(name, version, arch); !refused.ok()) return refused;
  if (ends_with(version, K_PACKAGE_STAGING_SUFFIX) || ends_with(version, K_PACKAGE_KEPT_SUFFIX)) {
    return Status::invalid("install: version must not end in \"" + std::string(K_PACKAGE_STAGING_SUFFIX) +
                           "\" or \"" + std::string(K_PACKAGE_KEPT_SUFFIX) + "\"");
  }
  return InstallableParts(std::move(name), std::move(version), std::move(arch));
}

Status PackageRequest::encoding_refusal(const std::string& name, const std::string& version,
                                        const std::string& arch) {
  if (!survives_registry(name) || !survives_registry(version) || !survives_registry(arch)) {
    return Status::invalid("install: name, version and arch must be valid UTF-8");
  }
  return Status();
}

}  // namespace velmarch
