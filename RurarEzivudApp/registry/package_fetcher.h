// PackageFetcher: the road from the registry to an installed package that
// the bootstrap list, pkgmgr.fetch_install and package updates share. Each
// request downloads its artifact into a file of its own in the downloads
// directory (DownloadFile), which the package manager installs from and
// which is removed as soon as the install has ended, whatever its outcome:
// no two requests ever share a file, and nothing stays behind.
//
// A fetcher holds references only; it is made for each use and must not
// outlive the registry client and the package manager it names.
#pragma once

#include <string>

#include "framework/services/package_manager_envelopes.h"
#include "framework/services/package_request.h"
#include "framework/system/result.h"
#include "framework/system/status.h"
#include "logger/ilogger.h"
#include "RurarEzivudApp/registry/registry_client.h"

namespace velmarch {
class PackageManagerService;
}

namespace rurarezivud {

// The file one request downloads its artifact into: created empty and
// exclusively as <dir>/fetch-XXXXXX.tar.gz, and removed, with the
// download's temporary file beside it, when this object ends.
class DownloadFile {
 public:
  static constexpr const char* K_PREFIX = "fetch-";

  // Creates the file. path() is empty and status() names the directory and
  // the reason ("couldn't create a download file in <dir>: <reason>") when
  // it cannot be made.
  explicit DownloadFile(const std::string& dir);
  ~DownloadFile();

  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  const std::string& path() const { return path_; }
  const velmarch::Status& status() const { return status_; }

  // Removes what a process that ended in the middle of a request left in
  // `dir`: every entry whose name begins with K_PREFIX. Only for a
  // directory no request uses meanwhile.
  static void remove_leftovers(const std::string& dir);

 private:
  std::string path_;
  velmarch::Status status_;
};

class PackageFetcher {
 public:
  // `downloads` is the set a download is entered into; the registry
  // client's own requests when none.
  PackageFetcher(const std::string& downloads_dir, RegistryClient& registry, velmarch::PackageManagerService& packages,
                 RegistryClient::Transfers* downloads = nullptr)
      : downloads_dir_(downloads_dir), registry_(registry), packages_(packages), downloads_(downloads) {}

  // Downloads the artifact of `request` into a DownloadFile and installs it.
  // Refuses what request.refusal() names before any download
  // ("fetch_install: " + its text); a download file that cannot be made or
  // a failed download replies "fetch_install: " + its error (the registry
  // client's for the download); otherwise the package manager's install
  // reply, unchanged.
  velmarch::PackageManagerReply fetch_install(const velmarch::PackageRequest& request, bool start_after_install);

  // The two steps of fetch_install, for a caller that runs them one by one:
  // the download of the request's artifact into `file`, which gives the
  // request's parts as checked (PackageRequest::checked) once the artifact
  // is in `file` (else the request's refusal, the file's failure or the
  // registry client's), and the package manager's install of those parts
  // from it, which does not check them again.
  velmarch::Result<velmarch::InstallableParts> download(const velmarch::PackageRequest& request,
                                                        const DownloadFile& file) const;
  velmarch::PackageManagerReply install(const velmarch::InstallableParts& package, const DownloadFile& file,
                                        bool start_after_install) const;

  // Installs, one after the other, the packages of the JSON list at `path`
  // ([{"name","version","arch","channel"}], all texts, channel optional)
  // that are not installed in any version, logging (an entry whose parts
  // make no request fails with "fetch_install: " + the reason):
  //   WARNING "bootstrap_package_list_path is set but couldn't open <path> - skipping"
  //   ERROR   "bootstrap package list at <path> is not valid JSON: <parser message>"
  //   WARNING "bootstrap package list: skipping entry missing name/version/arch"
  //   INFO    "bootstrap: installing <name> <version> (<arch>)"
  //   ERROR   "bootstrap: failed to install <name>: <reply error>"
  //   INFO    "bootstrap: stopping - the rest of the list is skipped"
  // The last once the registry client's requests have been aborted (a stop):
  // the download in flight fails and no further entry is tried. An empty
  // path does nothing and logs nothing; a list that is no regular file or
  // holds more than 16 MiB cannot be opened; a top level that is not an
  // array has no entries.
  void apply_bootstrap_list(const std::string& path, ILogger& log);

 private:
  const std::string& downloads_dir_;
  RegistryClient& registry_;
  velmarch::PackageManagerService& packages_;
  RegistryClient::Transfers* const downloads_;
};

}  // namespace rurarezivud
