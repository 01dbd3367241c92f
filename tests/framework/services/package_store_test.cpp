// The package store under faults: a kill at each point where an install
// moves files, what such a kill leaves found at the next start, a registry
// file that cannot be written (a full disk for real, a blocked temporary
// file), and tar failures told apart in the log.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/system/process.h"
#include "framework/system/shell_command.h"
#include "framework/services/package_registry.h"
#include "framework/services/package_runtime.h"
#include "tests/support/temp_dir.h"
#include "tests/framework/services/package_test_support.h"

namespace package_test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using velmarch::run_shell;
using velmarch::shell_word;
using std::chrono::seconds;
using Step = velmarch::PackageManagerService::InstallStep;

// `text` with every `from` replaced by `to`.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class PackageStore : public PackageFixture {
 protected:
  // demo 1.0 installed and running, with a marker among its files.
  void install_running_demo() {
    ASSERT_TRUE(install("good", "demo", "1.0").ok);
    pid_ = wait_starts("demo", 1).at(0).pid;
    write_file(dir() + "/marker", "old files");
  }

  std::string dir() const { return install_dir("demo", "1.0"); }

  // The state a second daemon finds: the entry names demo 1.0 and its
  // files are there; no work directory is left; one process runs.
  void expect_demo_whole_and_running() {
    velmarch::json::Value entry;
    const velmarch::PackageManagerReply list = service().list_installed();
    for (const auto& item : list.data.as_array()) {
      if (item.at("name").as_string("") == "demo") entry = item;
    }
    EXPECT_EQ(entry.at("version").as_string(""), "1.0");
    EXPECT_TRUE(exists(dir() + "/bin/run"));
    EXPECT_TRUE(exists(dir() + "/manifest.json"));
    EXPECT_EQ(staging_dirs(), std::vector<std::string>{});
    EXPECT_TRUE(eventually([&] { return status_of("demo") == "running" && live("demo") == 1; }, seconds(30)))
        << status_of("demo") << " " << live("demo");
    EXPECT_EQ(service().start("demo").error, "");
  }

  // Ends this test's service and runs `request`'s install in a child
  // process that dies by SIGKILL when the install reaches `at`.
  void install_killed_at(const velmarch::PackageInstallRequest& request, Step at) {
    service_.reset();
    const pid_t killed = ::fork();
    ASSERT_GE(killed, 0);
    if (killed == 0) {
      velmarch::PackageManagerService doomed(root_, std::chrono::hours(1));
      doomed.set_install_step_hook([at](Step step) {
        if (step == at) ::raise(SIGKILL);
      });
      doomed.install(request);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(killed, &status, 0), killed);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }

  pid_t pid_ = -1;
};

struct KillCase {
  Step step;
  bool old_files_kept;  // else the new ones are in place
  bool old_process_taken_over;  // else it is ended and a new one started
};

// A real SIGKILL of a process running the service, at each point of a
// same-version reinstall; a new service over the store then finds the
// package whole.
TEST_F(PackageStore, AKillAtAnyStepOfASameVersionInstallLeavesThePackageWhole) {
  const KillCase cases[] = {
      {Step::kStaged, true, true},
      {Step::kOldMovedAside, true, true},
      {Step::kNewMovedIn, false, false},
      {Step::kRegistrySaved, false, false},
  };
  install_running_demo();
  const velmarch::PackageInstallRequest again = request("good", "demo", "1.0");
  for (const KillCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    const pid_t before = starts("demo").back().pid;
    write_file(dir() + "/marker", "old files");
    ASSERT_NO_FATAL_FAILURE(install_killed_at(again, c.step));

    expect_demo_whole_and_running();
    EXPECT_EQ(exists(dir() + "/marker"), c.old_files_kept);
    EXPECT_EQ(alive(before), c.old_process_taken_over);
    EXPECT_EQ(starts("demo").back().pid == before, c.old_process_taken_over);
  }
}

// What such kills leave, made by hand: the installed directory moved aside
// and not yet replaced, beside an unfinished staging directory.
TEST_F(PackageStore, AnInstallDirectoryMissingBesideItsKeptCopyIsPutBack) {
  install_running_demo();
  service_.reset();
  ASSERT_TRUE(run_shell("mv " + shell_word(dir()) + " " + shell_word(dir() + ".previous") + " && mkdir -p " +
                        shell_word(dir() + ".staging/bin") + " " + shell_word(install_dir("demo", "2.0") + ".staging"))
                  .ok());
  expect_demo_whole_and_running();
  EXPECT_EQ(read_file(dir() + "/marker"), "old files");
  EXPECT_TRUE(alive(pid_));  // its directory is the one it was started in
}

// A kept copy beside a directory that is in place is the old one: it goes.
TEST_F(PackageStore, AKeptCopyBesideItsInstallDirectoryIsRemoved) {
  install_running_demo();
  service_.reset();
  ASSERT_TRUE(run_shell("cp -a " + shell_word(dir()) + " " + shell_word(dir() + ".previous") + " && rm " +
                        shell_word(dir() + "/marker"))
                  .ok());
  expect_demo_whole_and_running();
  EXPECT_FALSE(exists(dir() + "/marker"));
  EXPECT_TRUE(alive(pid_));
}

// Directories a registry entry names are never taken for work directories.
TEST_F(PackageStore, RegisteredDirectoriesWithWorkSuffixesStay) {
  ASSERT_TRUE(run_shell("mkdir -p " + shell_word(root_ + "/store/old/1.staging") + " " +
                        shell_word(root_ + "/store/old/2.previous"))
                  .ok());
  write_file(registry_path(), R"([{"name":"a","install_path":")" + root_ + R"(/store/old/1.staging",)"
                              R"("administratively_stopped":true},{"name":"b","install_path":")" + root_ +
                                  R"(/store/old/2.previous","administratively_stopped":true}])");
  service();
  EXPECT_TRUE(exists(root_ + "/store/old/1.staging"));
  EXPECT_TRUE(exists(root_ + "/store/old/2.previous"));
  EXPECT_FALSE(exists(root_ + "/store/old/2"));
  // Nor do they go with the package whose directory holds them.
  ASSERT_TRUE(install("good", "old", "3").ok);
  ASSERT_TRUE(service().uninstall("old").ok);
  EXPECT_EQ(store_contents(), (std::vector<std::string>{"old", "old/1.staging", "old/2.previous"}));
}

// Each update leaves the new version alone in the package's directory, on
// the launcher's tmpfs and on the build tree's disk alike: the old files stay
// until the new entry is on disk and the old process has ended, then go. An
// uninstall takes the package's directory whole, with what an earlier daemon
// left in it.
TEST_F(PackageStore, AnUpdateKeepsOnlyTheNewVersionAndAnUninstallTheWholePackageGoes) {
  test_support::TempDir on_disk(test_support::disk_parent());
  const std::vector<std::string> versions = {"1.0", "2.0", "3.0", "4.0"};
  for (const std::string& v : versions) artifact("good", "demo", v);
  for (const std::string& root : {dir_ + "/tmpfs/store", on_disk.path("store")}) {
    SCOPED_TRACE(root);
    service_.reset();
    root_ = root;
    const std::size_t earlier = starts("demo").size();
    ASSERT_TRUE(install("good", "demo", versions[0]).ok);
    pid_t old = wait_starts("demo", earlier + 1).back().pid;
    for (std::size_t i = 1; i < versions.size(); ++i) {
      SCOPED_TRACE(versions[i]);
      const std::string old_dir = install_dir("demo", versions[i - 1]);
      bool old_whole_when_saved = false;
      bool old_running_when_saved = false;
      service().set_install_step_hook([&](Step step) {
        if (step != Step::kRegistrySaved) return;
        old_whole_when_saved = exists(old_dir + "/bin/run") && exists(old_dir + "/payload.tar");
        old_running_when_saved = alive(old);
      });
      const std::size_t started = starts("demo").size();
      ASSERT_TRUE(install("good", "demo", versions[i]).ok);
      EXPECT_TRUE(old_whole_when_saved);
      EXPECT_TRUE(old_running_when_saved);
      EXPECT_FALSE(alive(old));
      EXPECT_EQ(store_contents(), (std::vector<std::string>{"demo", "demo/" + versions[i]}));
      EXPECT_EQ(store_contents(), registered_contents());
      old = wait_starts("demo", started + 1).back().pid;
    }
    service().set_install_step_hook(nullptr);
    // A same-version install replaces the files in place and leaves one too.
    ASSERT_TRUE(install("good", "demo", versions.back()).ok);
    EXPECT_EQ(store_contents(), (std::vector<std::string>{"demo", "demo/" + versions.back()}));

    ASSERT_TRUE(run_shell("mkdir -p " + shell_word(root_ + "/store/demo/0.9/bin")).ok());
    ASSERT_TRUE(service().uninstall("demo").ok);
    EXPECT_EQ(store_contents(), std::vector<std::string>{});
    EXPECT_EQ(registry_bytes(), "[]");
  }
}

// A real SIGKILL of a process running the service at each point of a first
// install and of a version switch: the next start finds the store holding
// what registry.json names and nothing else, and no process of a version
// that is not installed.
TEST_F(PackageStore, AKillInsideAnInstallLeavesNothingTheRegistryDoesNotName) {
  struct Case {
    std::string name;
    std::string version;
    Step step;
    std::string installed;  // the version listed after the next start; empty: none
  };
  const Case cases[] = {
      {"fresh", "1.0", Step::kStaged, ""},
      {"fresh", "1.0", Step::kNewMovedIn, ""},
      {"demo", "2.0", Step::kStaged, "1.0"},
      {"demo", "2.0", Step::kNewMovedIn, "1.0"},
      {"demo", "2.0", Step::kRegistrySaved, "2.0"},
  };
  build_artifacts({"good"}, "fresh", "1.0");
  build_artifacts({"good"}, "demo", "2.0");
  install_running_demo();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.version + " step " + std::to_string(static_cast<int>(c.step)));
    const pid_t before = starts("demo").back().pid;
    const velmarch::PackageInstallRequest req = request("good", c.name, c.version);
    ASSERT_NO_FATAL_FAILURE(install_killed_at(req, c.step));

    service();
    EXPECT_EQ(store_contents(), registered_contents());
    EXPECT_EQ(status_of("fresh"), "");
    const std::string version = velmarch::read_registry_file(registry_path()).at("demo").version;
    EXPECT_EQ(version, "demo" == c.name ? c.installed : "1.0");
    EXPECT_TRUE(exists(install_dir("demo", version) + "/bin/run"));
    EXPECT_EQ(alive(before), version == "1.0");
  }
}

// A kill while uninstall.sh runs: the script, and the program it waits for
// in turn, end with the process that ran it, and the next start removes the package's files, as the record is
// gone already.
TEST_F(PackageStore, AKillInsideAnUninstallScriptLeavesNoFilesAndNoScript) {
  ASSERT_TRUE(install("holduninstall", "gone", "1.0").ok);
  ASSERT_TRUE(install("good", "demo", "1.0").ok);
  service_.reset();
  const pid_t killed = ::fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    velmarch::PackageManagerService doomed(root_, std::chrono::hours(1));
    doomed.uninstall("gone");
    ::_exit(0);
  }
  const bool blocked = eventually([&] { return exists(record_ + "/gone.uninstall.sh.wait"); }, seconds(30));
  ::kill(killed, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  ASSERT_TRUE(blocked) << "uninstall.sh did not run";
  for (const char* noted : {"/gone.uninstall.sh.pid", "/gone.uninstall.sh.child"}) {
    const pid_t pid = static_cast<pid_t>(std::atol(read_file(record_ + noted).c_str()));
    ASSERT_GT(pid, 0) << noted;
    EXPECT_TRUE(eventually([&] { return !alive(pid); }, seconds(30))) << noted << " runs on";
  }
  EXPECT_EQ(registered_contents(), (std::vector<std::string>{"demo", "demo/1.0"}));
  EXPECT_TRUE(exists(install_dir("gone", "1.0")));

  service();
  EXPECT_EQ(store_contents(), (std::vector<std::string>{"demo", "demo/1.0"}));
  EXPECT_EQ(status_of("gone"), "");
  EXPECT_EQ(status_of("demo"), "running");
}

// What other kills or hands leave: temporary files of the store's files, a
// package directory emptied or never filled, another version's directory,
// a stray file. A start removes the temporary files, and leaves each of the
// rest in place, told once in the log; beside a registry file it cannot
// read whole it says so.
TEST_F(PackageStore, AStartLeavesWhatNothingNamesInPlaceAndTellsIt) {
  install_running_demo();
  service_.reset();
  const std::string packages = root_ + "/store";
  const std::vector<std::string> planted = {"demo", "demo/0.9", "demo/1.0", "empty", "stray", "stray.txt",
                                            "stray/1.0"};
  const auto plant = [&] {
    ASSERT_TRUE(run_shell("cd " + shell_word(packages) + " && mkdir -p demo/0.9/bin empty stray/1.0/bin && " +
                          "echo x > stray.txt && echo '[' > ../registry.json.tmp && echo '{' > ../runtime.json.tmp")
                    .ok());
    ASSERT_EQ(store_contents(), planted);
  };
  const auto told = [&](const std::string& path) {
    const std::string line = "WARNING packages: " + packages + "/" + path +
                             " is named by no installed package and no unfinished operation; left in place\n";
    std::size_t count = 0;
    for (std::size_t at = log_.text().find(line); at != std::string::npos; at = log_.text().find(line, at + 1)) ++count;
    return count;
  };
  plant();
  service();
  EXPECT_EQ(store_contents(), planted);
  EXPECT_FALSE(exists(registry_path() + ".tmp"));
  EXPECT_FALSE(exists(runtime_path() + ".tmp"));
  for (const char* path : {"demo/0.9", "empty", "stray.txt", "stray/1.0"}) EXPECT_EQ(told(path), 1u) << path;
  EXPECT_EQ(told("demo/1.0"), 0u);
  EXPECT_TRUE(alive(pid_));
  EXPECT_EQ(status_of("demo"), "running");

  service_.reset();
  plant();
  const std::string damaged = registry_bytes().substr(0, 20);
  write_file(registry_path(), damaged);
  service();
  EXPECT_EQ(store_contents(), planted);
  EXPECT_THAT(log_.text(), HasSubstr("WARNING packages: " + registry_path() + " could not be read whole"));
  EXPECT_TRUE(alive(pid_));
  ::kill(pid_, SIGKILL);
}

// A package process that runs from files no entry names (its record lost)
// is ended; its files stay, as nothing proves them the daemon's to remove.
TEST_F(PackageStore, AProcessRunningFromFilesNoEntryNamesIsEndedAndTheFilesStay) {
  install_running_demo();
  service_.reset();
  write_file(registry_path(), "[]");
  service();
  EXPECT_TRUE(eventually([&] { return !alive(pid_); }, seconds(30)));
  EXPECT_EQ(store_contents(), (std::vector<std::string>{"demo", "demo/1.0"}));
  EXPECT_THAT(log_.text(), HasSubstr("runs from files no installed package names; ending it"));
}

// A registry file in any form but the one the daemon writes, or none at
// all, removes nothing at a start: not the running package's files, not
// another version's, not a package's that the file does not name. A
// package the file still names runs on from its own directory, whatever
// the file calls that directory; no element without a name shows as a
// package.
TEST_F(PackageStore, ACraftedOrDamagedRegistryRemovesNothing) {
  install_running_demo();
  ASSERT_TRUE(install("good", "other", "1.0").ok);
  ASSERT_TRUE(service().stop("other").ok);
  service_.reset();
  ASSERT_TRUE(run_shell("mkdir -p " + shell_word(install_dir("demo", "0.9") + "/bin")).ok());
  const std::string own = registry_bytes();
  const std::vector<std::string> planted = store_contents();
  ASSERT_EQ(planted, (std::vector<std::string>{"demo", "demo/0.9", "demo/1.0", "other", "other/1.0"}));
  const std::string path = "\"install_path\":\"" + dir() + "\"";
  const auto replaced = [&](const std::string& with) {
    std::string text = own;
    const std::size_t at = text.find(path);
    text.replace(at, path.size(), with);
    return text;
  };
  const std::string demo_entry = own.substr(1, own.find("},{") + 1 - 1);
  struct Case {
    const char* what;
    std::optional<std::string> text;  // nothing: no file
    bool demo_listed;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, false},
      {"[null]", "[null]", false},
      {"[1]", "[1]", false},
      {"an object", "{}", false},
      {"cut short", own.substr(0, own.size() / 2), false},
      {"trailing slash", replaced("\"install_path\":\"" + dir() + "/\""), true},
      {"doubled slash", replaced("\"install_path\":\"" + root_ + "/store//demo/1.0\""), true},
      {"no install_path", replaced("\"install_path\":null"), true},
      {"same name twice", "[" + replace_all(demo_entry, "1.0", "0.9") + "," + own.substr(1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.text) {
      write_file(registry_path(), *c.text);
    } else {
      ASSERT_EQ(::unlink(registry_path().c_str()), 0);
    }
    service();
    EXPECT_EQ(store_contents(), planted);
    EXPECT_TRUE(exists(dir() + "/bin/run"));
    EXPECT_TRUE(alive(pid_));
    EXPECT_EQ(status_of("demo"), c.demo_listed ? "running" : "");
    const velmarch::PackageManagerReply listed = service().list_installed();
    for (const auto& item : listed.data.as_array()) {
      EXPECT_NE(item.at("name").as_string(""), "") << item.dump();
    }
    EXPECT_THAT(log_.text(), HasSubstr("nothing in the store is removed at this start"));
    service_.reset();
    write_file(registry_path(), own);
  }
  EXPECT_EQ(starts("demo").size(), 1u);
  service();
  EXPECT_EQ(status_of("demo"), "running");
  ASSERT_TRUE(service().stop("demo").ok);
}

// A store whose package directory is a link to a folder elsewhere: nothing
// there is removed.
TEST_F(PackageStore, AStoreDirectoryThatIsALinkIsNotFollowed) {
  ASSERT_TRUE(install("good", "demo", "1.0", false).ok);
  ASSERT_TRUE(service().stop("demo").ok);
  service_.reset();
  const std::string elsewhere = outside_ + "/packages";
  ASSERT_TRUE(run_shell("mv " + shell_word(root_ + "/store") + " " + shell_word(elsewhere) + " && ln -s " +
                        shell_word(elsewhere) + " " + shell_word(root_ + "/store") + " && mkdir -p " +
                        shell_word(elsewhere + "/unnamed/1.0") + " " + shell_word(elsewhere + "/demo/1.0.staging"))
                  .ok());
  service();
  EXPECT_TRUE(exists(elsewhere + "/unnamed/1.0"));
  EXPECT_TRUE(exists(elsewhere + "/demo/1.0.staging"));
  EXPECT_TRUE(exists(elsewhere + "/demo/1.0/bin/run"));
  EXPECT_THAT(log_.text(), HasSubstr("is not a directory of its own"));
}

// A runtime record may name a process the daemon never started: one that
// does not run the recorded program is left alone, whatever the record
// claims, for a package not installed and for a stopped one alike.
TEST_F(PackageStore, ARecordNamingAnUnrelatedProcessEndsNothing) {
  ASSERT_TRUE(install("good", "demo", "1.0").ok);
  wait_starts("demo", 1);
  ASSERT_TRUE(service().stop("demo").ok);
  service_.reset();
  velmarch::ChildLaunch launch;
  launch.program = "/bin/sleep";
  launch.args = {"sleep", "600"};
  launch.new_session = true;
  const pid_t stranger = velmarch::spawn_child(launch);
  ASSERT_GT(stranger, 0);
  velmarch::PackageProcess p;
  p.pid = stranger;
  p.start_time = velmarch::process_start_time(stranger).value_or(0);
  p.program = dir() + "/bin/run";
  p.install_dir = velmarch::directory_id(dir());
  velmarch::RuntimeFile crafted{velmarch::current_boot_id(), {{"demo", p}, {"gone", p}}};
  ASSERT_TRUE(velmarch::write_runtime_file(runtime_path(), crafted).ok());
  service();
  EXPECT_THAT(log_.text(), HasSubstr("does not run " + p.program + " as recorded; left alone"));
  EXPECT_THAT(log_.text(), HasSubstr("package 'gone' (pid " + std::to_string(stranger) + ") runs but is not installed"));
  EXPECT_TRUE(alive(stranger));
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

// Every change on a full disk answers the reason and changes nothing; a new
// start finds what the answers said.
TEST_F(PackageStore, OnAFullDiskEveryChangeFailsWithTheReasonAndNothingIsLost) {
  MountPoint disk = MountPoint::tmpfs(dir_ + "/small", "2m");
  if (!disk.mounted()) GTEST_SKIP() << "no mount permission";
  use_store_name("small");
  install_running_demo();
  ASSERT_TRUE(service().set_launch_args("demo", {"a"}).ok);
  const std::string registry = registry_bytes();
  const std::string listing = service().list_installed().data.dump();
  build_artifacts({"good"}, "demo", "2.0");
  build_artifacts({"good"}, "other", "1.0");
  fill_file_system(dir_ + "/small");

  const std::string full = "couldn't save registry.json: No space left on device";
  struct Case {
    const char* what;
    std::function<velmarch::PackageManagerReply()> op;
    std::string error;  // of an unpack: how the error starts, tar's reason after it
  };
  const std::vector<Case> cases = {
      {"set_launch_args", [&] { return service().set_launch_args("demo", {"b"}); }, "set_launch_args: " + full},
      {"stop", [&] { return service().stop("demo"); }, "stop: " + full},
      {"restart", [&] { return service().restart("demo"); }, "stop: " + full},
      {"uninstall", [&] { return service().uninstall("demo"); }, "uninstall: " + full},
      {"install", [&] { return install("good", "demo", "2.0"); }, "install: tar extraction failed: tar: "},
      {"install same", [&] { return install("good", "demo", "1.0"); }, "install: tar extraction failed: tar: "},
      {"install new", [&] { return install("good", "other", "1.0"); }, "install: tar extraction failed: tar: "},
  };
  for (const Case& c : cases) {
    const velmarch::PackageManagerReply r = c.op();
    EXPECT_FALSE(r.ok) << c.what;
    if (c.error.starts_with("install: ")) {
      EXPECT_EQ(r.error.substr(0, c.error.size()), c.error) << c.what;
      EXPECT_THAT(r.error, EndsWith(": No space left on device")) << c.what;
    } else {
      EXPECT_EQ(r.error, c.error) << c.what;
    }
    EXPECT_EQ(registry_bytes(), registry) << c.what;
    EXPECT_EQ(service().list_installed().data.dump(), listing) << c.what;
    EXPECT_TRUE(alive(pid_)) << c.what;
    EXPECT_EQ(read_file(dir() + "/marker"), "old files") << c.what;
  }
  EXPECT_EQ(starts("demo").size(), 1u);
  EXPECT_THAT(log_.text(), HasSubstr("No space left on device"));
  EXPECT_THAT(log_.text(), HasSubstr("ERROR install: extracting " + artifact_path("good", "demo", "2.0")));

  ASSERT_TRUE(run_shell("rm -f " + shell_word(dir_ + "/small/filler") + "*").ok());
  restart_service();
  EXPECT_EQ(service().list_installed().data.dump(), listing);
  EXPECT_EQ(staging_dirs(), std::vector<std::string>{});
  ASSERT_TRUE(service().stop("demo").ok);
  EXPECT_FALSE(alive(pid_));
}

// A registry file that cannot be replaced (a directory where its temporary
// file goes) fails installs and starts; the store and the processes stay.
TEST_F(PackageStore, AnInstallOrStartWhoseRegistryCannotBeSavedIsUndone) {
  install_running_demo();
  ASSERT_TRUE(install("good", "idle", "1.0").ok);
  ASSERT_TRUE(service().stop("idle").ok);
  const std::string registry = registry_bytes();
  const std::string listing = service().list_installed().data.dump();
  build_artifacts({"good"}, "demo", "2.0");
  ASSERT_TRUE(run_shell("mkdir " + shell_word(registry_path() + ".tmp")).ok());

  const std::string blocked = "couldn't save registry.json: Is a directory";
  struct Case {
    const char* what;
    std::function<velmarch::PackageManagerReply()> op;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"install same", [&] { return install("good", "demo", "1.0"); }, "install: " + blocked},
      {"install newer", [&] { return install("good", "demo", "2.0"); }, "install: " + blocked},
      {"install new", [&] { return install("good", "other", "1.0"); }, "install: " + blocked},
      {"start stopped", [&] { return service().start("idle"); }, "start: " + blocked},
      {"restart", [&] { return service().restart("demo"); }, "stop: " + blocked},
  };
  for (const Case& c : cases) {
    const velmarch::PackageManagerReply r = c.op();
    EXPECT_EQ(r.error, c.error) << c.what;
    EXPECT_EQ(registry_bytes(), registry) << c.what;
    EXPECT_EQ(service().list_installed().data.dump(), listing) << c.what;
    EXPECT_EQ(read_file(dir() + "/marker"), "old files") << c.what;
    EXPECT_TRUE(alive(pid_)) << c.what;
    EXPECT_EQ(staging_dirs(), std::vector<std::string>{}) << c.what;
  }
  EXPECT_FALSE(exists(install_dir("demo", "2.0")));
  EXPECT_FALSE(exists(install_dir("other", "1.0")));
  EXPECT_EQ(starts("demo").size(), 1u);
  EXPECT_EQ(status_of("idle"), "stopped");

  ASSERT_TRUE(run_shell("rmdir " + shell_word(registry_path() + ".tmp")).ok());
  ASSERT_TRUE(install("good", "demo", "1.0").ok);
  EXPECT_FALSE(exists(dir() + "/marker"));
  EXPECT_FALSE(alive(pid_));
  EXPECT_EQ(staging_dirs(), std::vector<std::string>{});
  EXPECT_EQ(wait_starts("demo", 2).size(), 2u);
}

// A runtime file that could not be written is written again once it can
// be, with no other change: after the supervisor started a package again on
// a full disk, and after a stop while its temporary file was blocked on the
// build tree's disk. A daemon started after that knows what runs: it takes
// the running process over instead of starting a second copy.
TEST_F(PackageStore, ARuntimeFileThatCouldNotBeWrittenIsWrittenOnceItCan) {
  test_support::TempDir on_disk(test_support::disk_parent());
  const std::string small = dir_ + "/small";
  std::optional<MountPoint> disk;
  struct Case {
    const char* what;
    std::function<bool()> block;  // false when the write cannot be made to fail here
    std::function<void()> unblock;
    std::function<pid_t()> change;  // the process the file should name after it; -1 for none
  };
  const std::vector<Case> cases = {
      {"supervisor's start on a full disk",
       [&] {
         disk.emplace(MountPoint::tmpfs(small, "2m"));
         if (!disk->mounted()) return false;
         root_ = small + "/store";
         install_running_demo();
         fill_file_system(small);
         return true;
       },
       [&] { run_shell("rm -f " + shell_word(small + "/filler") + "*"); },
       [&] {
         ::kill(pid_, SIGKILL);
         return wait_starts("demo", 2).at(1).pid;
       }},
      {"stop with the temporary file blocked",
       [&] {
         root_ = on_disk.path("store");
         install_running_demo();
         return run_shell("mkdir " + shell_word(runtime_path() + ".tmp")).ok();
       },
       [&] { run_shell("rmdir " + shell_word(runtime_path() + ".tmp")); },
       [&] {
         EXPECT_TRUE(service().stop("demo").ok);
         return pid_t{-1};
       }},
  };
  const auto recorded = [&] {
    velmarch::RuntimeFile file = velmarch::read_runtime_file(runtime_path());
    return file.processes.count("demo") ? file.processes["demo"].pid : -1;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.block()) {
      ADD_FAILURE() << "the write cannot be made to fail";
      continue;
    }
    const std::size_t logged = log_.text().size();
    const pid_t expected = c.change();
    ASSERT_TRUE(eventually([&] { return log_.text().find("couldn't save " + runtime_path(), logged) !=
                                        std::string::npos; },
                           seconds(30)));
    EXPECT_EQ(recorded(), pid_);

    c.unblock();
    // The line is logged once the file is in place.
    const std::string saved = "INFO packages: " + runtime_path() + " saved again";
    EXPECT_TRUE(eventually([&] { return log_.text().find(saved, logged) != std::string::npos; }, seconds(30)));
    EXPECT_EQ(recorded(), expected);

    restart_service();
    // An exiting package started again at each cooldown shows the passes.
    ASSERT_TRUE(install("exits", "ticker", "1.0").ok);
    EXPECT_GE(wait_starts("ticker", 3).size(), 3u);
    EXPECT_EQ(status_of("demo"), expected > 0 ? "running" : "stopped");
    EXPECT_EQ(starts("demo").size(), expected > 0 ? 2u : 1u);
    EXPECT_EQ(live("demo"), expected > 0 ? 1u : 0u);
    ASSERT_TRUE(service().uninstall("demo").ok);
    ASSERT_TRUE(service().uninstall("ticker").ok);
    service_.reset();
    run_shell("rm -f " + shell_word(record_) + "/demo.* " + shell_word(record_) + "/ticker.*");
  }
}

// A damaged artifact, a name too long for the file system and a full disk,
// while the artifact or its payload is unpacked, each answer the step's text
// and tar's reason after it, and the log tells it too.
TEST_F(PackageStore, TarFailuresAreToldAndLoggedWithTheirReason) {
  MountPoint disk = MountPoint::tmpfs(dir_ + "/small", "2m");
  if (!disk.mounted()) GTEST_SKIP() << "no mount permission";
  use_store_name("small");
  const std::string long_version(250, 'v');
  build_artifacts({"notgzip", "good", "bigpayload"}, "demo", "1.0");

  const std::string artifact = "install: tar extraction failed: ";
  const std::string payload = "install: payload.tar extraction failed: ";
  struct Case {
    std::string kind;
    std::string version;
    bool fill;
    std::string told;  // how the error starts
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"notgzip", "1.0", false, artifact + "gzip: stdin: ", "not in gzip format"},
      // tar does not start: its directory cannot be entered.
      {"good", long_version, false, artifact + "cannot enter ", "File name too long"},
      // The artifact fits; its payload, unpacked beside it, does not.
      {"bigpayload", "1.0", false, payload + "tar: ", "No space left on device"},
      {"good", "1.0", true, artifact + "tar: ", "No space left on device"},
  };
  for (const Case& c : cases) {
    if (c.fill) fill_file_system(dir_ + "/small");
    const std::size_t before = log_.text().size();
    velmarch::PackageInstallRequest req = request(c.kind, "demo", "1.0");
    req.version = c.version;
    const velmarch::PackageManagerReply r = service().install(req);
    EXPECT_EQ(r.error.substr(0, c.told.size()), c.told) << r.error;
    EXPECT_THAT(r.error, EndsWith(c.reason));
    EXPECT_LE(r.error.size(), c.told.size() + velmarch::K_TAR_REASON_BYTES);
    const std::string logged = log_.text().substr(before);
    const std::string archive = c.told.starts_with(payload) ? "1.0.staging/payload.tar" : req.artifact_path;
    EXPECT_THAT(logged, HasSubstr("ERROR install: extracting ")) << logged;
    EXPECT_THAT(logged, HasSubstr(archive + " into ")) << logged;
    EXPECT_THAT(logged, HasSubstr(c.reason));
  }
}

}  // namespace
}  // namespace package_test
