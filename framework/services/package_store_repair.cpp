#include "framework/services/package_manager_service.h"

#include <stdio.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include "framework/services/package_files.h"
#include "framework/services/package_manager_helpers.h"
#include "framework/system/file_layer.h"
#include "framework/system/files.h"
#include "fs_tools/fs_tools.h"

namespace velmarch {

namespace {

bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

void PackageManagerService::put_back_kept_copies() {
  if (!store_is_own()) return;
  for (const std::string& package_dir : fs_tools::list_dir_fs(packages_dir_, "*")) {
    if (!fs_tools::is_dir(package_dir)) continue;
    for (const std::string& kept : fs_tools::list_dir_fs(package_dir, "*" + std::string(K_PACKAGE_KEPT_SUFFIX))) {
      const std::string dir = kept.substr(0, kept.size() - K_PACKAGE_KEPT_SUFFIX.size());
      if (named_locked(kept) || !fs_tools::is_dir(kept) || fs_tools::path_exists(dir)) continue;
      if (file_layer().rename(kept, dir).ok()) {
        file_layer().sync_dir(package_dir);
        log(LogLevel::WARNING, "packages: put " + dir + " back from the copy an interrupted install kept");
      }
    }
  }
}

bool PackageManagerService::reconcile_store(bool store_own, bool registry_absent) {
  // No writer runs yet, so a temporary file of the store's is a dead one's.
  for (const std::string& file : {registry_path_, runtime_path_}) ::unlink((file + ".tmp").c_str());
  const std::optional<StoreIntent> intent = read_store_intent(intent_path_);
  const bool carried_out = store_own || (registry_absent && store_is_own());
  if (intent && carried_out) finish_recorded_operation(*intent, store_own);
  if (!store_own) return carried_out || !intent;
  std::vector<std::string> unnamed;
  for (const std::string& package_dir : fs_tools::list_dir_fs(packages_dir_, "*")) {
    if (named_locked(package_dir)) continue;
    if (!fs_tools::is_dir(package_dir)) {
      unnamed.push_back(package_dir);
      continue;
    }
    bool holds_named = false;
    bool removed = false;
    std::vector<std::string> left;
    for (const std::string& dir : fs_tools::list_dir_fs(package_dir, "*")) {
      if (named_locked(dir)) {
        holds_named = true;
      } else if (fs_tools::is_dir(dir) && (ends_with(dir, K_PACKAGE_STAGING_SUFFIX) || ends_with(dir, K_PACKAGE_KEPT_SUFFIX))) {
        log(LogLevel::WARNING, "packages: removed " + dir + ", left by an interrupted install");
        remove_tree(dir);
        removed = true;
      } else {
        left.push_back(dir);
      }
    }
    // A package directory that only held an interrupted install's work goes with it.
    if (removed && !holds_named && left.empty() && file_layer().remove_dir(package_dir).ok()) continue;
    if (!holds_named && left.empty()) left.push_back(package_dir);
    unnamed.insert(unnamed.end(), left.begin(), left.end());
  }
  for (const std::string& path : unnamed) {
    log(LogLevel::WARNING, "packages: " + path + " is named by no installed package and no unfinished operation; left in place");
  }
  return true;
}

void PackageManagerService::finish_recorded_operation(const StoreIntent& intent, bool registry_read) {
  const std::string package_dir = fs_tools::join_path(packages_dir_, intent.name);
  const std::string dir = install_path_of(packages_dir_, intent.name, intent.version);
  const std::string what = (intent.op == StoreIntent::Op::kInstall ? "an interrupted install of " : "an interrupted uninstall of ") +
                           intent.name + " " + intent.version;
  const auto remove = [&](const std::string& path) REQUIRES(mutex_) {
    if (named_locked(path) || !fs_tools::path_exists(path)) return;
    log(LogLevel::WARNING, "packages: removed " + path + ", as " + what + " would have");
    remove_tree(path);
  };
  if (store_is_own(package_dir)) {
    if (intent.op == StoreIntent::Op::kUninstall) {
      if (registry_read && registry_.count(intent.name) == 0) {
        remove(dir);
        remove_unregistered_locked(package_dir, true);
      }
      return;
    }
    remove(dir + std::string(K_PACKAGE_STAGING_SUFFIX));
    remove(dir + std::string(K_PACKAGE_KEPT_SUFFIX));
    if (registry_read) {
      for (const std::string& version : intent.removes) remove(install_path_of(packages_dir_, intent.name, version));
    }
    if (intent.creates_install_dir) remove(dir);
  }
  if (intent.creates_package_dir) file_layer().remove_dir(package_dir);
}

}  // namespace velmarch
