#include "framework/services/package_manager_service.h"

#include "framework/services/package_manager_helpers.h"
#include "platform/mutex.h"

namespace velmarch {

namespace {

const char* status_of(const PackageEntry& e) {
  if (e.pid > 0) return "running";
  return e.administratively_stopped ? "stopped" : "down";
}

// The start time the listing shows: 0 unless running.
std::int64_t listed_start_of(const PackageEntry& e) { return e.pid > 0 ? e.started_at : 0; }

}  // namespace

PackageManagerReply PackageManagerService::manifest(const std::string& name) {
  platform::MutexLock lock(mutex_);
  auto it = registry_.find(name);
  if (it == registry_.end()) return PackageManagerReply::failure(not_installed("manifest", name));
  return PackageManagerReply::success(it->second.manifest);
}

std::vector<PackageSummary> PackageManagerService::list_snapshot() {
  platform::MutexLock lock(mutex_);
  return list_snapshot_locked();
}

std::vector<PackageSummary> PackageManagerService::list_snapshot_locked() const {
  std::vector<PackageSummary> packages;
  packages.reserve(registry_.size());
  for (const auto& [name, e] : registry_) {
    packages.push_back({e.name, e.version, e.arch, status_of(e), e.launch_args, listed_start_of(e), e.start_failure});
  }
  return packages;
}

bool PackageManagerService::listed_is_current_locked() const {
  if (listed_json_ == nullptr || listed_.size() != registry_.size()) return false;
  auto listed = listed_.begin();
  for (const auto& [name, e] : registry_) {
    const PackageSummary& p = *listed++;
    if (p.name != e.name || p.version != e.version || p.arch != e.arch || p.status != status_of(e) ||
        p.launch_args != e.launch_args || p.started_at != listed_start_of(e) || p.reason != e.start_failure) {
      return false;
    }
  }
  return true;
}

std::shared_ptr<const std::string> PackageManagerService::list_json() {
  std::vector<PackageSummary> packages;
  {
    platform::MutexLock lock(mutex_);
    if (listed_is_current_locked()) return listed_json_;
    packages = list_snapshot_locked();
  }
  // Made outside the lock; a listing made at once by another caller is as
  // good, each kept with the fields it was made of.
  auto text = std::make_shared<std::string>();
  append_package_list_json(packages, *text);
  platform::MutexLock lock(mutex_);
  listed_ = std::move(packages);
  listed_json_ = text;
  return text;
}

PackageManagerReply PackageManagerService::list_installed() {
  return PackageManagerReply::success(json::Value::parse(*list_json()));
}

}  // namespace velmarch
