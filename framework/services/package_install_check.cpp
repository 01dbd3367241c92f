#include "framework/services/package_manager_service.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/services/package_artifact.h"
#include "framework/services/package_files.h"
#include "framework/services/package_manager_helpers.h"
#include "fs_tools/fs_tools.h"
#include "platform/mutex.h"

namespace velmarch {

namespace {

std::string wanted_digest(const PackageEntry& e) { return e.manifest.at("sha256").as_string(""); }

}  // namespace

void PackageManagerService::check_installs_locked() {
  for (auto& [name, e] : registry_) {
    std::optional<std::string> defect = installed_artifact_defect(e.install_path, e.manifest);
    const std::string program = program_of(e);
    if (!defect && !program.empty()) defect = program_defect(e.install_path, program);
    if (defect) {
      e.damage = "start: " + *defect;
      start_failed_locked(e, e.damage);
    } else {
      e.digest_pending = !wanted_digest(e).empty() && lies_below(packages_dir_, e.install_path);
    }
  }
}

void PackageManagerService::check_digests() {
  // By payload.tar as the checksum tool is given it, relative to the store's
  // package directory: the package awaiting its digest.
  std::map<std::string, std::string> awaiting;
  {
    platform::MutexLock lock(mutex_);
    for (const auto& [name, e] : registry_) {
      if (!e.digest_pending) continue;
      awaiting.emplace("./" + e.install_path.substr(packages_dir_.size() + 1) + "/payload.tar", name);
    }
  }
  std::vector<std::string> files;
  files.reserve(awaiting.size());
  for (const auto& [file, name] : awaiting) files.push_back(file);
  std::string why;
  const std::optional<std::map<std::string, std::string>> digests =
      files.empty() ? std::map<std::string, std::string>() : sha256_of_files(packages_dir_, files, &scripts_, &why);
  if (!scripts_.aborted()) {
    platform::MutexLock lock(mutex_);
    if (!digests) {
      log(LogLevel::WARNING, "packages: couldn't check the installed payload.tar files against their manifests' "
                             "sha256 (" + why + "); they are started unchecked");
    }
    for (const auto& [file, name] : awaiting) {
      auto it = registry_.find(name);
      // An install since has replaced the entry, or a start has checked it.
      if (it == registry_.end() || !it->second.digest_pending) continue;
      if (!digests) {
        it->second.digest_pending = false;
        continue;
      }
      const auto digest = digests->find(file);
      settle_digest_locked(it->second, digest != digests->end() ? std::optional<std::string>(digest->second)
                                                                : std::nullopt);
    }
  }
  installs_checked_.store(true);
}

void PackageManagerService::settle_digest_locked(PackageEntry& e, const std::optional<std::string>& digest) {
  e.digest_pending = false;
  if (digest && *digest == wanted_digest(e)) return;
  e.damage = "start: " + (digest ? payload_digest_defect(e.install_path)
                                 : fs_tools::join_path(e.install_path, "payload.tar") +
                                       " cannot be read - the install is damaged");
  start_failed_locked(e, e.damage);
}

}  // namespace velmarch
