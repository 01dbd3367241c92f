#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/services/package_files.h"
#include "framework/system/shell_command.h"
#include "tests/framework/services/package_test_support.h"

namespace package_test {
namespace {

using velmarch::run_shell;
using velmarch::shell_word;
using std::chrono::seconds;

std::string digest_of(const std::string& path) {
  std::string out = run_shell("sha256sum < " + shell_word(path) + " | cut -d' ' -f1", true).output;
  if (!out.empty()) out.pop_back();
  return out;
}

class PackageInstall : public PackageFixture {};

TEST_F(PackageInstall, GoodArtifactLayoutScriptEnvironmentAndRegistry) {
  ::setenv("CONSOLE_APP_GATEWAY_TCP_PORT", "7777", 1);
  velmarch::PackageManagerReply r = install("good", "demo", "1.0");
  ::unsetenv("CONSOLE_APP_GATEWAY_TCP_PORT");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.data.is_null());

  const std::string final_dir = install_dir("demo", "1.0");
  for (const char* f : {"manifest.json", "payload.tar", "bin/run", "install.sh", "uninstall.sh", "data/file.txt"}) {
    EXPECT_TRUE(exists(final_dir + "/" + f)) << f;
  }
  EXPECT_TRUE(staging_dirs().empty());

  EXPECT_EQ(read_file(record_ + "/demo.install.1.0"),
            "pwd=" + final_dir + ".staging\n"
            "DOVRA_INSTALL_PATH=" + final_dir + "\n"
            "DOVRA_PACKAGE_ACTION=install\n"
            "DOVRA_PACKAGE_ARCH=x86_64-linux\n"
            "DOVRA_PACKAGE_NAME=demo\n"
            "DOVRA_PACKAGE_VERSION=1.0\n");

  const std::string manifest = R"({"executable":"bin/run","name":"demo","sha256":")" +
                               digest_of(final_dir + "/payload.tar") + R"(","version":"1.0"})";
  EXPECT_EQ(registry_bytes(), R"([{"administratively_stopped":false,"arch":"x86_64-linux","install_path":")" +
                                  final_dir + R"(","launch_args":[],"manifest":)" + manifest +
                                  R"(,"name":"demo","version":"1.0"}])");
  EXPECT_EQ(service().manifest("demo").data.dump(), manifest);

  // Started inside the call, in the install directory, without the gateway port.
  std::vector<Start> s = wait_starts("demo", 1);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].cwd, final_dir);
  EXPECT_TRUE(alive(s[0].pid));
  EXPECT_EQ(args_of("demo", s[0].pid), std::vector<std::string>{});
  const std::string env = env_of("demo", s[0].pid);
  EXPECT_NE(env.find("PKG_RECORD_DIR=" + record_ + "\n"), std::string::npos);
  EXPECT_EQ(env.find("CONSOLE_APP_GATEWAY_TCP_PORT"), std::string::npos);
  EXPECT_EQ(status_of("demo"), "running");
}

struct FailureCase {
  std::string kind;  // artifact kind, or "" for a missing artifact file
  std::string name;
  std::string version;
  std::string error;
  std::string arch = "x86_64-linux";
};

// Every failing install leaves the earlier version installed, running with the
// same process, and registry.json byte for byte as it was.
class PackageInstallFailure : public PackageFixture {
 protected:
  void check_failures(const std::vector<FailureCase>& cases) {
    std::vector<std::string> kinds;
    for (const FailureCase& c : cases) {
      if (!c.kind.empty()) kinds.push_back(c.kind);
    }
    kinds.push_back("good");
    build_artifacts(kinds, "demo", "2.0");
    ASSERT_TRUE(install("good", "demo", "1.0").ok);
    const std::vector<Start> before = wait_starts("demo", 1);
    ASSERT_EQ(before.size(), 1u);
    const std::string registry = registry_bytes();
    write_file(outside_ + "/install.sh", "touch \"$OUTSIDE_DIR/outside_script_ran\"\n");

    for (const FailureCase& c : cases) {
      velmarch::PackageInstallRequest req;
      req.name = c.name;
      req.version = c.version;
      req.arch = c.arch;
      req.artifact_path = c.kind.empty() ? dir_ + "/no-such-artifact.tar.gz" : artifact_path(c.kind, "demo", "2.0");
      velmarch::PackageManagerReply r = service().install(req);
      EXPECT_FALSE(r.ok) << c.kind;
      EXPECT_EQ(r.error, c.error) << c.kind << " " << c.version;
      EXPECT_TRUE(r.data.is_null());
      EXPECT_EQ(staging_dirs(), std::vector<std::string>{}) << c.kind;
      EXPECT_EQ(registry_bytes(), registry) << c.kind;
      EXPECT_EQ(starts("demo").size(), 1u) << c.kind;
      EXPECT_TRUE(alive(before[0].pid)) << c.kind;
    }
    EXPECT_FALSE(exists(install_dir("demo", "2.0")));
    EXPECT_TRUE(exists(install_dir("demo", "1.0") + "/bin/run"));
    EXPECT_FALSE(exists(outside_ + "/planted"));
    EXPECT_FALSE(exists(outside_ + "/outside_script_ran"));
    EXPECT_EQ(status_of("demo"), "running");
  }
};

TEST_F(PackageInstallFailure, BrokenArtifacts) {
  const std::string script_failed = "install: install.sh exited non-zero - rolled back, nothing installed (exit status 1)";
  check_failures({
      {"", "demo", "2.0", "install: tar extraction failed"},
      {"notgzip", "demo", "2.0", "install: tar extraction failed: gzip: stdin: not in gzip format"},
      {"symlink", "demo", "2.0", "install: tar extraction failed"},
      {"hardlink", "demo", "2.0", "install: tar extraction failed"},
      {"nomanifest", "demo", "2.0", "install: archive has no manifest.json"},
      {"badmanifest", "demo", "2.0", "install: malformed manifest: tiny_json: unexpected end of input"},
      {"nopayload", "demo", "2.0", "install: archive has no payload.tar"},
      {"badsum", "demo", "2.0", "install: checksum mismatch - refusing to install a corrupt/tampered artifact"},
      {"upper", "demo", "2.0", "install: checksum mismatch - refusing to install a corrupt/tampered artifact"},
      {"badpayload", "demo", "2.0", "install: payload.tar extraction failed: tar: This does not look like a tar archive"},
      {"installfails", "demo", "2.0", script_failed},
      {"installfails", "demo", "1.0", script_failed},
      {"installtells", "demo", "2.0",
       "install: install.sh exited non-zero - rolled back, nothing installed (exit status 3); its last output:\n"
       "checking disk\ndisk check failed"},
      {"scriptoutside", "demo", "2.0", "install: payload.tar extraction failed"},
      {"absexec", "demo", "2.0",
       "install: manifest's \"executable\" (/bin/sleep) must lie inside the package directory"},
      {"climbexec", "demo", "2.0",
       "install: manifest's \"executable\" (../../../../../bin/sleep) must lie inside the package directory"},
      {"fifo", "demo", "2.0",
       "install: the package holds data/pipe (a FIFO) - only regular files and directories are installed"},
  });
}

// A script that writes much before it fails: the reason ends with its last
// whole lines, as many as K_SCRIPT_OUTPUT_TAIL bytes hold, and all it wrote
// goes to the daemon's standard error as well.
TEST_F(PackageInstallFailure, AFailedScriptTellsItsLastLines) {
  build_artifacts({"installfloods"}, "demo", "1.0");
  const std::string errors = dir_ + "/stderr";
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  const int file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
  velmarch::PackageInstallRequest req;
  req.name = "demo";
  req.version = "1.0";
  req.arch = "x86_64-linux";
  req.artifact_path = artifact_path("installfloods", "demo", "1.0");
  const velmarch::PackageManagerReply r = service().install(req);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  EXPECT_FALSE(r.ok);
  const std::string start =
      "install: install.sh exited non-zero - rolled back, nothing installed (exit status 2); its last output:\n";
  ASSERT_EQ(r.error.rfind(start, 0), 0u) << r.error;
  const std::string tail = r.error.substr(start.size());
  EXPECT_LE(tail.size(), velmarch::K_SCRIPT_OUTPUT_TAIL);
  // Every line "line N of the check" is 19 to 22 bytes: no more than one
  // more would have fitted.
  EXPECT_GT(tail.size() + 2 * 23, velmarch::K_SCRIPT_OUTPUT_TAIL);
  const int first = std::atoi(tail.c_str() + 5);
  std::string expected;
  for (int i = first; i <= 3000; ++i) expected += (i == first ? "" : "\n") + ("line " + std::to_string(i) + " of the check");
  EXPECT_EQ(tail, expected);
  const std::string written = read_file(errors);
  EXPECT_NE(written.find("line 1 of the check\nline 2 of the check\n"), std::string::npos);
  EXPECT_NE(written.find("line 3000 of the check\n"), std::string::npos);
  EXPECT_FALSE(exists(root_ + "/store/demo"));
}

// Only root can put a device node into an archive and out of it again.
TEST_F(PackageInstallFailure, DeviceNodesAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "mknod needs root";
  check_failures({
      {"chardev", "demo", "2.0",
       "install: the package holds data/mem (a character device) - only regular files and directories are "
       "installed"},
  });
}

TEST_F(PackageInstallFailure, RefusedRequests) {
  const std::string required = "install: name/version required";
  const std::string control = "install: name, version and arch must not hold control characters";
  const std::string reserved = "install: version must not end in \".staging\" or \".previous\"";
  check_failures({
      {"good", "", "2.0", required},
      {"good", "demo", "", required},
      {"good", "../x", "2.0", required},
      {"good", "demo", ".", required},
      {"good", "demo", "..", required},
      {"good", "a/b", "2.0", required},
      {"good", "de\nmo", "2.0", control},
      {"good", "demo", std::string("2\0" "0", 3), control},
      {"good", "demo", "2.0", control, "x86\x7f"},
      {"good", "demo", "2.0.staging", reserved},
      {"good", "demo", "1.previous", reserved},
  });
}

TEST_F(PackageInstall, NewVersionStopsOldProcessAndRemovesOldDirectory) {
  ASSERT_TRUE(install("good", "demo", "1.0").ok);
  ASSERT_TRUE(service().set_launch_args("demo", {"--old"}).ok);
  const pid_t old_pid = wait_starts("demo", 1).at(0).pid;
  ASSERT_TRUE(install("good", "demo", "2.0").ok);
  std::vector<Start> s = wait_starts("demo", 2);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_FALSE(alive(old_pid));
  EXPECT_EQ(s[1].version, "2.0");
  EXPECT_EQ(s[1].cwd, install_dir("demo", "2.0"));
  EXPECT_EQ(args_of("demo", s[1].pid), std::vector<std::string>{});
  EXPECT_FALSE(exists(install_dir("demo", "1.0")));
  EXPECT_TRUE(exists(install_dir("demo", "2.0") + "/bin/run"));
  EXPECT_EQ(service().list_installed().data.as_array().at(0).at("version").as_string(""), "2.0");
}

TEST_F(PackageInstall, SameVersionReplacesDirectoryAndDropsLaunchArgs) {
  ASSERT_TRUE(install("good", "demo", "1.0").ok);
  const pid_t old_pid = wait_starts("demo", 1).at(0).pid;
  ASSERT_TRUE(service().set_launch_args("demo", {"a"}).ok);
  ASSERT_TRUE(service().stop("demo").ok);
  write_file(install_dir("demo", "1.0") + "/leftover", "x");

  ASSERT_TRUE(install("good", "demo", "1.0").ok);
  EXPECT_FALSE(exists(install_dir("demo", "1.0") + "/leftover"));
  EXPECT_FALSE(alive(old_pid));
  std::vector<Start> s = wait_starts("demo", 2);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(args_of("demo", s[1].pid), std::vector<std::string>{});
  EXPECT_EQ(service().list_installed().data.dump().find("\"a\""), std::string::npos);
  EXPECT_EQ(status_of("demo"), "running");
}

TEST_F(PackageInstall, RecordsTheArtifactManifestNotThePayloads) {
  ASSERT_TRUE(install("payloadmanifest", "demo", "1.0").ok);
  EXPECT_EQ(service().manifest("demo").data.at("name").as_string(""), "demo");
  EXPECT_EQ(read_file(install_dir("demo", "1.0") + "/manifest.json"), "{\"from\":\"payload\"}\n");
}

TEST_F(PackageInstall, WithoutDigestNoCheckIsMade) {
  velmarch::PackageManagerReply r = install("nosum", "demo", "1.0");
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(service().manifest("demo").data.at("sha256").is_null(), true);
}

// The digest is read on standard input: a backslash in the path would make
// both tools mark their output and the check fail.
TEST_F(PackageInstall, ArtifactPathWithBackslashAndQuote) {
  const std::string odd_dir = dir_ + "/odd \\dir 'q'";
  ASSERT_TRUE(run_shell("mkdir -p " + shell_word(odd_dir) + " && cp " + shell_word(artifact("good", "demo", "1.0")) +
                        " " + shell_word(odd_dir + "/a\\b.tar.gz"))
                  .ok());
  velmarch::PackageInstallRequest req;
  req.name = "demo";
  req.version = "1.0";
  req.artifact_path = odd_dir + "/a\\b.tar.gz";
  velmarch::PackageManagerReply r = service().install(req);
  EXPECT_TRUE(r.ok) << r.error;
}

// GNU tar takes a backslash in a -C directory as an escape; it is given no
// directory at all.
TEST_F(PackageInstall, NameAndVersionWithBackslashes) {
  velmarch::PackageInstallRequest req = request("good", "bs", "1.0");
  req.name = "back\\slash";
  req.version = "1\\0";
  velmarch::PackageManagerReply r = service().install(req);
  ASSERT_TRUE(r.ok) << r.error;
  const std::string dir = install_dir(req.name, req.version);
  EXPECT_TRUE(exists(dir + "/bin/run"));
  EXPECT_TRUE(exists(dir + "/data/file.txt"));
  EXPECT_TRUE(staging_dirs().empty());
  const std::vector<Start> s = wait_starts("bs", 1);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].cwd, dir);
  EXPECT_EQ(status_of(req.name), "running");
  EXPECT_EQ(service().manifest(req.name).data.at("name").as_string(""), "bs");
}

// A same-version install keeps the installed files until the new ones are
// in place: when either move fails, the old files, the registry and the
// running process stay as they were.
class SameVersionMove : public PackageFixture {
 protected:
  void SetUp() override {
    PackageFixture::SetUp();
    ASSERT_TRUE(install("good", "demo", "1.0").ok);
    pid_ = wait_starts("demo", 1).at(0).pid;
    write_file(dir() + "/marker", "old files");
    registry_ = registry_bytes();
  }

  std::string dir() const { return install_dir("demo", "1.0"); }

  void expect_old_installation_kept() {
    EXPECT_EQ(read_file(dir() + "/marker"), "old files");
    EXPECT_TRUE(exists(dir() + "/bin/run"));
    EXPECT_EQ(registry_bytes(), registry_);
    EXPECT_TRUE(alive(pid_));
    EXPECT_EQ(starts("demo").size(), 1u);
    EXPECT_EQ(status_of("demo"), "running");
  }

  pid_t pid_ = -1;
  std::string registry_;
};

// A mount point cannot be renamed: the installed directory cannot be moved aside.
TEST_F(SameVersionMove, InstalledFilesThatCannotBeMovedAsideStay) {
  MountPoint busy = MountPoint::bind_onto_itself(dir());
  if (!busy.mounted()) GTEST_SKIP() << "no mount permission";
  const velmarch::PackageManagerReply r = install("good", "demo", "1.0");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "install: couldn't move the installed files aside: Device or resource busy");
  busy.release();
  expect_old_installation_kept();
  EXPECT_TRUE(staging_dirs().empty());
}

// The staged directory, made a mount point once the old one is aside, cannot
// be moved in: the old one goes back.
TEST_F(SameVersionMove, StagedFilesThatCannotBeMovedInPutTheOldOnesBack) {
  std::optional<MountPoint> busy;
  const std::string staging = dir() + ".staging";
  service().set_install_step_hook([&](velmarch::PackageManagerService::InstallStep step) {
    if (step == velmarch::PackageManagerService::InstallStep::kOldMovedAside) {
      busy.emplace(MountPoint::bind_onto_itself(staging));
    }
  });
  const velmarch::PackageManagerReply r = install("good", "demo", "1.0");
  ASSERT_TRUE(busy && busy->mounted()) << "no mount permission";
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "install: couldn't move staged files into place: Device or resource busy");
  busy->release();
  expect_old_installation_kept();
  // The emptied staging directory, a mount point until now, goes at the next start.
  restart_service();
  EXPECT_TRUE(staging_dirs().empty());
  expect_old_installation_kept();
}

TEST_F(PackageInstall, StoreRootWithQuoteAndBlank) {
  use_store_name("it's a store");
  ASSERT_TRUE(exists(dir_));
  velmarch::PackageManagerReply r = install("good", "demo", "1.0");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(exists(dir_ + "/it's a store/store/store/demo/1.0/bin/run"));
  EXPECT_NE(registry_bytes().find("\"name\":\"demo\""), std::string::npos);
  EXPECT_EQ(wait_starts("demo", 1).size(), 1u);
}

// The supervisor is held off while the install is checked, so a slow install
// cannot let its pass in before the status is read.
TEST_F(PackageInstall, WithoutStartTheSupervisorStartsIt) {
  restart_service(std::chrono::hours(1));
  ASSERT_TRUE(install("good", "demo", "1.0", false).ok);
  EXPECT_TRUE(starts("demo").empty());
  EXPECT_EQ(status_of("demo"), "down");
  restart_service();
  EXPECT_EQ(wait_starts("demo", 1, seconds(15)).size(), 1u);
}

TEST_F(PackageInstall, UninstallStopsRunsScriptAndRemovesFiles) {
  ASSERT_TRUE(install("good", "demo", "1.0").ok);
  const pid_t pid = wait_starts("demo", 1).at(0).pid;
  velmarch::PackageManagerReply r = service().uninstall("demo");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(alive(pid));
  const std::string dir = install_dir("demo", "1.0");
  EXPECT_EQ(read_file(record_ + "/demo.uninstall.1.0"),
            "pwd=" + dir + "\n"
            "DOVRA_INSTALL_PATH=" + dir + "\n"
            "DOVRA_PACKAGE_ACTION=uninstall\n"
            "DOVRA_PACKAGE_ARCH=x86_64-linux\n"
            "DOVRA_PACKAGE_NAME=demo\n"
            "DOVRA_PACKAGE_VERSION=1.0\n");
  EXPECT_FALSE(exists(dir));
  // Nothing of the package is left, its own directory included.
  EXPECT_FALSE(exists(root_ + "/store/demo"));
  EXPECT_EQ(registry_bytes(), "[]");
  EXPECT_EQ(service().list_installed().data.dump(), "[]");
  EXPECT_EQ(service().uninstall("demo").error, "uninstall: \"demo\" is not installed");
}

// Another version's directory, as an earlier daemon left it, goes with the
// package.
TEST_F(PackageInstall, UninstallRemovesEveryVersion) {
  ASSERT_TRUE(install("good", "demo", "2.0", false).ok);
  ASSERT_TRUE(run_shell("mkdir -p " + shell_word(install_dir("demo", "1.0") + "/bin") + " && touch " +
                        shell_word(install_dir("demo", "1.0") + "/bin/run"))
                  .ok());
  ASSERT_TRUE(service().uninstall("demo").ok);
  EXPECT_FALSE(exists(install_dir("demo", "2.0")));
  EXPECT_FALSE(exists(root_ + "/store/demo"));
}

// The first install of a package that is refused for its content leaves no
// directory of it in the store.
TEST_F(PackageInstallFailure, ARefusedFirstInstallLeavesNothingInTheStore) {
  const std::vector<std::string> kinds = {"notgzip", "symlink", "badsum", "installfails", "absexec", "fifo"};
  build_artifacts(kinds, "fresh", "1.0");
  for (const std::string& kind : kinds) {
    velmarch::PackageInstallRequest req;
    req.name = "fresh";
    req.version = "1.0";
    req.arch = "x86_64-linux";
    req.artifact_path = artifact_path(kind, "fresh", "1.0");
    EXPECT_FALSE(service().install(req).ok) << kind;
    EXPECT_FALSE(exists(root_ + "/store/fresh")) << kind;
  }
}

TEST_F(PackageInstall, UninstallRunsNoScriptReachedThroughALink) {
  ASSERT_TRUE(install("good", "demo", "1.0", false).ok);
  ASSERT_TRUE(service().stop("demo").ok);
  write_file(outside_ + "/uninstall.sh", "touch \"$OUTSIDE_DIR/outside_script_ran\"\n");
  const std::string script = install_dir("demo", "1.0") + "/uninstall.sh";
  ASSERT_TRUE(run_shell("rm " + shell_word(script) + " && ln -s " + shell_word(outside_ + "/uninstall.sh") + " " +
                        shell_word(script))
                  .ok());
  ASSERT_TRUE(service().uninstall("demo").ok);
  EXPECT_FALSE(exists(outside_ + "/outside_script_ran"));
  EXPECT_TRUE(exists(outside_ + "/uninstall.sh"));
  EXPECT_FALSE(exists(install_dir("demo", "1.0")));
}

// A record naming a directory outside the store loses only its record.
TEST_F(PackageInstall, UninstallDeletesNothingOutsideTheStore) {
  write_file(outside_ + "/uninstall.sh", "touch \"$OUTSIDE_DIR/outside_script_ran\"\n");
  write_file(outside_ + "/keep", "x");
  ASSERT_TRUE(run_shell("mkdir -p " + shell_word(root_)).ok());
  const std::string escape = root_ + "/store/../../../outside";
  write_file(registry_path(),
             R"([{"name":"empty","install_path":"","administratively_stopped":true},)"
             R"({"name":"foreign","install_path":")" + outside_ + R"(","administratively_stopped":true},)"
             R"({"name":"escape","install_path":")" + escape + R"(","administratively_stopped":true},)"
             R"({"name":"store","install_path":")" + root_ + R"(/store","administratively_stopped":true}])");
  for (const char* name : {"empty", "foreign", "escape", "store"}) {
    velmarch::PackageManagerReply r = service().uninstall(name);
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
  }
  EXPECT_EQ(registry_bytes(), "[]");
  EXPECT_TRUE(exists(outside_ + "/keep"));
  EXPECT_TRUE(exists(root_ + "/store"));
  EXPECT_FALSE(exists(outside_ + "/outside_script_ran"));
}

// A stop of the scripts while install.sh runs for ever: the script and the
// program it waits for end, by SIGTERM or, when they ignore it, by SIGKILL
// after the grace; the install is refused and leaves nothing; no script
// runs after it.
TEST_F(PackageInstallFailure, AbortedScriptsEndAndTheirInstallIsRefused) {
  ASSERT_TRUE(install("good", "demo", "1.0").ok);
  const std::string registry = registry_bytes();
  for (const std::string kind : {"holdinstall", "stubborninstall"}) {
    SCOPED_TRACE(kind);
    restart_service();
    const std::string name = "fresh" + kind;
    const velmarch::PackageInstallRequest req = request(kind, name, "1.0");
    std::optional<velmarch::PackageManagerReply> reply;
    std::thread installing([&] { reply = service().install(req); });
    const std::string noted = record_ + "/" + name + ".install.sh";
    const bool waiting = eventually([&] { return exists(noted + ".wait"); }, seconds(60));
    service().abort_scripts();
    installing.join();
    ASSERT_TRUE(waiting) << "install.sh did not run";
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, "install: the daemon is stopping - install.sh was ended, nothing installed");
    for (const char* suffix : {".pid", ".child"}) {
      const pid_t pid = static_cast<pid_t>(std::atol(read_file(noted + suffix).c_str()));
      ASSERT_GT(pid, 0) << suffix;
      EXPECT_TRUE(eventually([&] { return !alive(pid); }, seconds(60))) << suffix << " runs on";
    }
    EXPECT_EQ(registry_bytes(), registry);
    EXPECT_EQ(status_of(name), "");
    EXPECT_FALSE(exists(install_dir(name, "1.0")));
    EXPECT_EQ(staging_dirs(), std::vector<std::string>{});
    EXPECT_EQ(service().install(req).error,
              "install: the daemon is stopping - unpacking was ended, nothing installed");
  }
}

// A stop while tar or the checksum tool never ends: the tool and what it
// started end, by SIGTERM or, when they ignore it, by SIGKILL after the
// grace; the install is refused and leaves nothing.
TEST_F(PackageInstallFailure, AbortedUnpackingEndsItsToolsAndTheInstallIsRefused) {
  ASSERT_TRUE(install("good", "demo", "1.0").ok);
  const std::string registry = registry_bytes();
  const std::string bin = dir_ + "/stand-in-bin";
  ASSERT_TRUE(run_shell("mkdir -p " + shell_word(bin)).ok());
  const std::string saved_path = std::getenv("PATH");
  struct Case {
    const char* tool;
    const char* behaviour;  // what the stand-in does after it noted its pid
  };
  for (const Case c : {Case{"tar", "exec sleep 600"}, Case{"tar", "trap '' TERM; sleep 600 & wait; sleep 600"},
                       Case{"sha256sum", "exec sleep 600"},
                       Case{"sha256sum", "trap '' TERM; sleep 600 & wait; sleep 600"}}) {
    SCOPED_TRACE(std::string(c.tool) + ": " + c.behaviour);
    restart_service();
    const velmarch::PackageInstallRequest req = request("good", "fresh", "1.0");
    const std::string noted = dir_ + "/" + c.tool + ".pid";
    ::unlink(noted.c_str());
    write_file(bin + "/" + c.tool, std::string("#!/bin/sh\necho $$ > ") + shell_word(noted) + "\n" + c.behaviour + "\n");
    ASSERT_EQ(::chmod((bin + "/" + c.tool).c_str(), 0755), 0);
    ::setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
    std::optional<velmarch::PackageManagerReply> reply;
    std::thread installing([&] { reply = service().install(req); });
    const bool waiting = eventually([&] { return !read_file(noted).empty(); }, seconds(60));
    service().abort_scripts();
    installing.join();
    ::setenv("PATH", saved_path.c_str(), 1);
    ::unlink((bin + "/" + c.tool).c_str());
    ASSERT_TRUE(waiting) << c.tool << " did not run";
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, "install: the daemon is stopping - unpacking was ended, nothing installed");
    const pid_t pid = static_cast<pid_t>(std::atol(read_file(noted).c_str()));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(eventually([&] { return !alive(pid); }, seconds(60))) << c.tool << " runs on";
    EXPECT_TRUE(eventually([&] { return run_shell("pgrep -s " + std::to_string(pid), true).output.empty(); },
                           seconds(60)))
        << "what " << c.tool << " started runs on";
    EXPECT_EQ(registry_bytes(), registry);
    EXPECT_EQ(status_of("fresh"), "");
    EXPECT_FALSE(exists(install_dir("fresh", "1.0")));
    EXPECT_EQ(staging_dirs(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace package_test
