#include "RurarEzivudApp/registry/package_fetcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "framework/json/json_value.h"
#include "framework/services/package_manager_service.h"
#include "framework/system/files.h"
#include "fs_tools/fs_tools.h"

namespace rurarezivud {

namespace {

// The largest bootstrap list read.
constexpr std::size_t K_MAX_LIST_BYTES = 16 * 1024 * 1024;

}  // namespace

DownloadFile::DownloadFile(const std::string& dir) {
  std::string name = dir + "/" + K_PREFIX + "XXXXXX.tar.gz";
  const int fd = ::mkstemps(name.data(), static_cast<int>(std::strlen(".tar.gz")));
  if (fd < 0) {
    status_ = velmarch::Status::from_errno(errno).with_prefix("couldn't create a download file in " + dir + ": ");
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

velmarch::PackageManagerReply PackageFetcher::fetch_install(const velmarch::PackageRequest& request,
                                                            bool start_after_install) {
  const DownloadFile file(downloads_dir_);
  const velmarch::Result<velmarch::InstallableParts> package = download(request, file);
  if (!package.ok()) return velmarch::PackageManagerReply::failure("fetch_install: " + package.status().text());
  return install(*package, file, start_after_install);
}

velmarch::Result<velmarch::InstallableParts> PackageFetcher::download(const velmarch::PackageRequest& request,
                                                                      const DownloadFile& file) const {
  velmarch::Result<velmarch::InstallableParts> package = request.checked();
  if (!package.ok()) return package;
  if (!file.status().ok()) return file.status();
  if (velmarch::Status fetched = registry_.fetch_artifact(request, file.path(), downloads_); !fetched.ok()) {
    return fetched;
  }
  return package;
}

velmarch::PackageManagerReply PackageFetcher::install(const velmarch::InstallableParts& package,
                                                      const DownloadFile& file, bool start_after_install) const {
  return packages_.install(package, file.path(), start_after_install);
}

void PackageFetcher::apply_bootstrap_list(const std::string& path, ILogger& log) {
  using velmarch::json::Value;
  if (path.empty()) return;
  const velmarch::Result<std::string> text = velmarch::read_file(path, K_MAX_LIST_BYTES);
  if (!text.ok()) {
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
    const velmarch::Result<velmarch::PackageRequest> request =
        velmarch::PackageRequest::make(name, entry.at("channel").as_string(""), version, arch);
    const velmarch::PackageManagerReply reply =
        request.ok() ? fetch_install(*request, true)
                     : velmarch::PackageManagerReply::failure("fetch_install: " + request.status().text());
    if (!reply.ok && registry_.requests_aborted()) break;
    if (!reply.ok) log.log(LogLevel::ERROR, "bootstrap: failed to install ", name, ": ", reply.error);
  }
  if (registry_.requests_aborted()) log.log(LogLevel::INFO, "bootstrap: stopping - the rest of the list is skipped");
}

}  // namespace rurarezivud
