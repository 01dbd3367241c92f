#include "framework/services/package_manager_service.h"

#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "framework/services/package_artifact.h"
#include "framework/services/package_files.h"
#include "framework/services/package_manager_helpers.h"
#include "framework/system/errno_text.h"
#include "framework/system/file_layer.h"
#include "framework/system/files.h"
#include "fs_tools/fs_tools.h"
#include "platform/mutex.h"

namespace velmarch {

namespace {

// A tool's standard error as one log line, control bytes as blanks.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return text.empty() ? "(no output)" : text;
}

// Why an install script refused the install: how it ended and the last lines
// it wrote.
std::string script_failure(const ScriptRun& ran) {
  std::string text = "install: install.sh exited non-zero - rolled back, nothing installed (exit status " +
                     std::to_string(ran.status) + ")";
  if (!ran.output_tail.empty()) text += "; its last output:\n" + ran.output_tail;
  return text;
}

}  // namespace

void PackageManagerService::run_install_step(InstallStep step) {
  if (install_step_hook_) install_step_hook_(step);
}

StoreIntent PackageManagerService::install_intent_locked(const PackageInstallRequest& req,
                                                         const std::string& final_dir) const {
  StoreIntent intent;
  intent.op = StoreIntent::Op::kInstall;
  intent.name = req.name;
  intent.version = req.version;
  const std::string package_dir = fs_tools::dir_name(final_dir);
  intent.creates_package_dir = !fs_tools::path_exists(package_dir);
  intent.creates_install_dir = !fs_tools::path_exists(final_dir);
  for (const std::string& dir : fs_tools::list_dir_fs(package_dir, "*")) {
    const std::string version = fs_tools::file_name(dir);
    if (dir == final_dir || unloaded_paths_.count(normal_path(dir)) != 0) continue;
    if (PackageRequest::install_refusal(req.name, version, "").ok()) intent.removes.push_back(version);
  }
  return intent;
}

std::string PackageManagerService::record_intent_locked(const char* op, const StoreIntent& intent) {
  const Status recorded = intent_file_.record(intent);
  if (recorded.ok()) return {};
  return std::string(op) + ": couldn't record the operation in " + intent_path_ + ": " + recorded.text();
}

void PackageManagerService::remove_unregistered_locked(const std::string& package_dir, bool report) {
  if (named_locked(package_dir)) return;
  if (fs_tools::is_dir(package_dir)) {
    for (const std::string& dir : fs_tools::list_dir_fs(package_dir, "*")) {
      if (named_locked(dir)) continue;
      if (report) log(LogLevel::WARNING, "packages: removed " + dir + ", which no installed package names");
      remove_tree(dir);
    }
    if (!file_layer().remove_dir(package_dir).ok()) return;
  } else if (fs_tools::path_exists(package_dir)) {
    remove_tree(package_dir);
  } else {
    return;
  }
  if (report) log(LogLevel::INFO, "packages: removed " + package_dir + ", which held no installed package");
}

PackageManagerReply PackageManagerService::install(const PackageInstallRequest& request) {
  const Result<InstallableParts> package = InstallableParts::check(request.name, request.version, request.arch);
  if (!package.ok()) return PackageManagerReply::failure(package.status().text());
  return install(*package, request.artifact_path, request.start_after_install);
}

PackageManagerReply PackageManagerService::install(const InstallableParts& package, const std::string& artifact_path,
                                                   bool start_after_install) {
  platform::MutexLock lock(mutex_);
  return install_locked(
      PackageInstallRequest{package.name(), package.version(), package.arch(), artifact_path, start_after_install});
}

PackageManagerReply PackageManagerService::install_locked(const PackageInstallRequest& req) {
  const std::string final_dir = install_path_of(packages_dir_, req.name, req.version);
  const std::string staging = final_dir + std::string(K_PACKAGE_STAGING_SUFFIX);
  const std::string kept = final_dir + std::string(K_PACKAGE_KEPT_SUFFIX);
  auto fail = [&staging, &final_dir](std::string error) {
    remove_tree(staging);
    // The package's own directory goes too when nothing else is in it.
    file_layer().remove_dir(fs_tools::dir_name(final_dir));
    return PackageManagerReply::failure(std::move(error));
  };

  if (std::string refused = record_intent_locked("install", install_intent_locked(req, final_dir)); !refused.empty()) {
    return PackageManagerReply::failure(std::move(refused));
  }
  const StoreIntentDone done(intent_file_);
  remove_tree(staging);
  mkdir_recursive(staging);
  json::Value manifest;
  if (const std::optional<ArtifactFailure> refused = unpack_artifact(req.artifact_path, staging, &manifest, &scripts_)) {
    if (scripts_.aborted()) return fail("install: the daemon is stopping - unpacking was ended, nothing installed");
    if (refused->kind == ArtifactFailure::Kind::kUnpack) {
      const std::string archive = refused->in_payload ? fs_tools::join_path(staging, "payload.tar") : req.artifact_path;
      log(LogLevel::ERROR, "install: extracting " + archive + " into " + staging + " failed (status " +
                               std::to_string(refused->tar.status) + "): " + one_line(refused->tar.error));
    }
    return fail(describe_refusal(*refused, ArtifactReader::kInstaller));
  }
  const std::string executable = manifest.at("executable").as_string("");
  if (!executable.empty() && !stays_inside(executable)) {
    return fail("install: manifest's \"executable\" (" + executable + ") must lie inside the package directory");
  }

  const ScriptCheck install_script = check_lifecycle_script(staging, "install.sh");
  if (install_script == ScriptCheck::kRefused) {
    return fail("install: install.sh is not a file inside the package directory - nothing installed");
  }
  if (install_script == ScriptCheck::kUsable) {
    const ScriptRun ran = run_lifecycle_script(staging, "install.sh", req.name, req.version, req.arch, final_dir,
                                               "install", &scripts_, K_PACKAGE_MANAGER_STOP_GRACE);
    if (scripts_.aborted()) return fail("install: the daemon is stopping - install.sh was ended, nothing installed");
    if (!ran.ok()) return fail(script_failure(ran));
  }

  // Every file of the new tree is on disk before a name points at it, and
  // the rename before the registry names the directory.
  FileLayer& files = file_layer();
  if (const Status flushed = files.sync_tree(staging); !flushed.ok()) {
    return fail("install: couldn't flush the unpacked files: " + flushed.text());
  }
  run_install_step(InstallStep::kStaged);

  // A same-version directory is kept aside until the new entry is on disk,
  // so that no failure and no kill leaves the package without files.
  if (fs_tools::path_exists(kept)) remove_tree(kept);
  const bool replaces = fs_tools::path_exists(final_dir);
  const std::string package_dir = fs_tools::dir_name(final_dir);
  // Puts the kept directory back after a failure, durably: the registry
  // still names the version the kept files are.
  const auto put_back = [&] {
    if (replaces && files.rename(kept, final_dir).ok()) files.sync_dir(package_dir);
  };
  if (replaces) {
    if (const Status moved = files.rename(final_dir, kept); !moved.ok()) {
      return fail("install: couldn't move the installed files aside: " + moved.text());
    }
  }
  run_install_step(InstallStep::kOldMovedAside);
  if (const Status moved = files.rename(staging, final_dir); !moved.ok()) {
    put_back();
    return fail("install: couldn't move staged files into place: " + moved.text());
  }
  if (const Status flushed = files.sync_dir(package_dir); !flushed.ok()) {
    remove_tree(final_dir);
    put_back();
    return fail("install: couldn't flush " + package_dir + ": " + flushed.text());
  }
  run_install_step(InstallStep::kNewMovedIn);

  PackageEntry entry;
  entry.name = req.name;
  entry.version = req.version;
  entry.arch = req.arch;
  entry.install_path = final_dir;
  entry.manifest = std::move(manifest);
  std::optional<PackageEntry> old;
  if (auto it = registry_.find(req.name); it != registry_.end()) old = it->second;
  // The old version's process runs on under the new record until it is ended
  // below; the new record carries no stop mark.
  if (old) carry_package_state(*old, entry);
  PackageEntry& installed = registry_.insert_or_assign(req.name, std::move(entry)).first->second;
  if (installed.administratively_stopped) change_state_locked(req.name, installed, PackageState::kDown);
  if (const Status error = save_registry(); !error.ok()) {
    // The old record goes back as it was, in the state its process records
    // still show.
    if (old) {
      registry_.insert_or_assign(req.name, *old);
    } else {
      registry_.erase(req.name);
    }
    remove_tree(final_dir);
    put_back();
    return PackageManagerReply::failure(save_failure("install", error.text()));
  }
  run_install_step(InstallStep::kRegistrySaved);

  // The old version's process (of this or another directory) ends only now,
  // and then the files of every other version go: nothing runs from them.
  end_process_locked(req.name, installed);
  remove_tree(kept);
  remove_unregistered_locked(package_dir, false);
  // Those removals are on disk before the record of the install is cleared.
  files.sync_dir(package_dir);
  if (req.start_after_install) start_locked(req.name);
  return PackageManagerReply::success();
}

PackageManagerReply PackageManagerService::uninstall(const std::string& name) {
  platform::MutexLock lock(mutex_);
  auto it = registry_.find(name);
  if (it == registry_.end()) return PackageManagerReply::failure(not_installed("uninstall", name));
  if (const Status error = stop_entry_locked(name, it->second, true); !error.ok()) {
    return PackageManagerReply::failure(save_failure("uninstall", error.text()));
  }
  // The record goes first: a kill after it leaves unregistered files, never
  // a registered package without them.
  const PackageEntry e = it->second;
  StoreIntent removal;
  removal.op = StoreIntent::Op::kUninstall;
  removal.name = e.name;
  removal.version = e.version;
  if (std::string refused = record_intent_locked("uninstall", removal); !refused.empty()) {
    return PackageManagerReply::failure(std::move(refused));
  }
  const StoreIntentDone done(intent_file_);
  registry_.erase(it);
  if (const Status error = save_registry(); !error.ok()) {
    registry_.emplace(name, e);
    return PackageManagerReply::failure(save_failure("uninstall", error.text()));
  }
  if (lies_below(packages_dir_, e.install_path)) {
    if (check_lifecycle_script(e.install_path, "uninstall.sh") == ScriptCheck::kUsable) {
      run_lifecycle_script(e.install_path, "uninstall.sh", e.name, e.version, e.arch, e.install_path,
                           "uninstall", &scripts_, K_PACKAGE_MANAGER_STOP_GRACE);
    }
    remove_tree(e.install_path);
  }
  // The package's own directory goes whole, with whatever another version left.
  const std::string package_dir = fs_tools::join_path(packages_dir_, name);
  if (name.find('/') == std::string::npos && lies_below(packages_dir_, package_dir)) {
    remove_unregistered_locked(package_dir, false);
  }
  // The removals are on disk before the record of the uninstall is cleared.
  FileLayer& files = file_layer();
  if (fs_tools::is_dir(package_dir)) files.sync_dir(package_dir);
  files.sync_dir(packages_dir_);
  return PackageManagerReply::success();
}

}  // namespace velmarch
