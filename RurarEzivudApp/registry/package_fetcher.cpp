#include "RurarEzivudApp/registry/package_fetcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "framework/json/json_value.h"
#include "framework/services/package_manager_service.h"
#include "framework/system/files.h"
#include "fs_tools/fs_tools.h"

namespace rurarezivud {

namespace {

// The largest bootstrap list read.
constexpr std::size_t K_MAX_LIST_BYTES = 16 * 1024 * 1024;

}  // namespace

std::optional<std::string> PackageFetcher::refusal(const std::string& name, const std::string& version,
                                                   const std::string& arch) {
  const auto holds = [&](char c) {
    for (const std::string* part : {&name, &version, &arch}) {
      if (part->find(c) != std::string::npos) return true;
    }
    return false;
  };
  if (holds('/')) return "name, version and arch must not contain \"/\"";
  if (holds('\0')) return "name, version and arch must not contain a NUL byte";
  return velmarch::install_request_refusal(name, version, arch);
}

DownloadFile::DownloadFile(const std::string& dir) {
  std::string name = dir + "/" + K_PREFIX + "XXXXXX.tar.gz";
  const int fd = ::mkstemps(name.data(), static_cast<int>(std::strlen(".tar.gz")));
  if (fd < 0) {
    error_ = "couldn't create a download file in " + dir + ": " + std::strerror(errno);
    return;
  }
  ::close(fd);
  path_ = std::move(name);
}

DownloadFile::~DownloadFile() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  ::unlink((path_ + ".tmp").c_str());
}

void DownloadFile::remove_leftovers(const std::string& dir) {
  for (const std::string& left : fs_tools::list_dir_fs(dir, std::string(K_PREFIX) + "*")) velmarch::remove_tree(left);
}

velmarch::PackageManagerReply PackageFetcher::fetch_install(const std::string& name, const std::string& channel,
                                                            const std::string& version, const std::string& arch,
                                                            bool start_after_install) {
  if (const std::optional<std::string> refused = refusal(name, version, arch)) {
    return velmarch::PackageManagerReply::failure("fetch_install: " + *refused);
  }
  const DownloadFile file(downloads_dir_);
  if (file.path().empty()) return velmarch::PackageManagerReply::failure("fetch_install: " + file.error());
  if (const std::optional<std::string> error = registry_.fetch_artifact(
          name, channel.empty() ? K_DEFAULT_CHANNEL : channel, version, arch, file.path())) {
    return velmarch::PackageManagerReply::failure("fetch_install: " + *error);
  }
  return packages_.install(velmarch::PackageInstallRequest{name, version, arch, file.path(), start_after_install});
}

void PackageFetcher::apply_bootstrap_list(const std::string& path, ILogger& log) {
  using velmarch::json::Value;
  if (path.empty()) return;
  const std::optional<std::string> text = velmarch::read_file(path, K_MAX_LIST_BYTES);
  if (!text) {
    log.log(LogLevel::WARNING, "bootstrap_package_list_path is set but couldn't open ", path, " - skipping");
    return;
  }
  Value list;
  try {
    list = Value::parse(*text);
  } catch (const std::exception& e) {
    log.log(LogLevel::ERROR, "bootstrap package list at ", path, " is not valid JSON: ", e.what());
    return;
  }
  for (const Value& entry : list.as_array()) {
    const std::string name = entry.at("name").as_string("");
    const std::string version = entry.at("version").as_string("");
    const std::string arch = entry.at("arch").as_string("");
    if (name.empty() || version.empty() || arch.empty()) {
      log.log(LogLevel::WARNING, "bootstrap package list: skipping entry missing name/version/arch");
      continue;
    }
    if (packages_.manifest(name).ok) continue;
    if (registry_.requests_aborted()) break;
    log.log(LogLevel::INFO, "bootstrap: installing ", name, " ", version, " (", arch, ")");
    const velmarch::PackageManagerReply reply =
        fetch_install(name, entry.at("channel").as_string(""), version, arch, true);
    if (!reply.ok && registry_.requests_aborted()) break;
    if (!reply.ok) log.log(LogLevel::ERROR, "bootstrap: failed to install ", name, ": ", reply.error);
  }
  if (registry_.requests_aborted()) log.log(LogLevel::INFO, "bootstrap: stopping - the rest of the list is skipped");
}

}  // namespace rurarezivud
