// The daemon updating itself: a copy of the built executable runs from a
// directory of the test's own, the registry stand-in offers a newer build of
// it (the same program with a marker appended), and POST /api/self/update
// through curl replaces the copy and re-executes the process from the new
// file, which comes back on the same port with its package still running;
// and a daemon stopped while a self-update and a listing trickle in ends
// every curl it started and leaves no work directory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/system/shell_command.h"
#include "RurarEzivudApp/platform_arch.h"
#include "RurarEzivudApp/registry/self_update_guard.h"
#include "tests/RurarEzivudApp/daemon_test_support.h"
#include "tests/RurarEzivudApp/registry/registry_test_support.h"
#include "tests/support/http_test_client.h"
#include "tests/support/loopback.h"

namespace daemon_test {
namespace {

using test_support::read_file;
using test_support::write_file;
using velmarch::run_shell;
using velmarch::shell_word;
using velmarch::json::Value;

constexpr const char* K_MARKER = "\nself-update test build 2.0.0\n";

// A curl request to the daemon's REST API: the body, a line feed, the status.
// An update answers once it has downloaded, unpacked and run the new build's
// --version, which takes a loaded sanitizer build far longer than a minute.
std::string curl(const std::string& arguments) {
  return run_shell("curl -s -m 240 -w '\\n%{http_code}' " + arguments, true).output;
}

ino_t inode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The process id of the latest session start in sessions.log; -1 without one.
pid_t latest_session_pid() {
  pid_t pid = -1;
  for (const std::string& line : app_test::split_lines(read_file(K_RECORDS_DIR + "/sessions.log"))) {
    if (line.rfind("event=start", 0) != 0) continue;
    const std::size_t at = line.find(" pid=");
    if (at != std::string::npos) pid = static_cast<pid_t>(std::atoi(line.c_str() + at + 5));
  }
  return pid;
}

// The body of a GET of `path` on the daemon's port once it answers 200.
std::string answered(const std::string& path) {
  std::string reply;
  app_test::eventually([&] {
    reply = curl("http://127.0.0.1:7080" + path);
    return reply.size() > 4 && reply.compare(reply.size() - 4, 4, "\n200") == 0;
  });
  return reply.substr(0, reply.rfind('\n'));
}

class DaemonSelfUpdate : public DaemonFixture {
 protected:
  void TearDown() override {
    // A build that came back under another process id is no child of ours.
    std::vector<pid_t> others;
    for (const pid_t pid : registry_test::commands_running(copy_)) {
      if (!daemon_ || pid != daemon_->pid()) others.push_back(pid);
    }
    for (const pid_t pid : others) ::kill(pid, SIGTERM);
    if (!app_test::eventually([&] {
          for (const pid_t pid : others) {
            if (package_test::alive(pid)) return false;
          }
          return true;
        })) {
      for (const pid_t pid : others) ::kill(pid, SIGKILL);
    }
    DaemonFixture::TearDown();
  }

  void SetUp() override {
    DaemonFixture::SetUp();
    copy_ = dir_ + "/installed/rurarezivud";
    new_build_ = dir_ + "/new-build/rurarezivud";
    ASSERT_TRUE(run_shell("mkdir -p " + shell_word(dir_ + "/installed") + " " + shell_word(dir_ + "/new-build") +
                          " && cp " + shell_word(daemon_path()) + " " + shell_word(copy_) + " && cp " +
                          shell_word(daemon_path()) + " " + shell_word(new_build_))
                    .ok());
    // Bytes after the program change nothing of what it does.
    ASSERT_TRUE(run_shell("printf '%s' " + shell_word(K_MARKER) + " >> " + shell_word(new_build_)).ok());
    ASSERT_TRUE(run_shell("mkdir -p " + shell_word(K_RECORDS_DIR)).ok());
    write_file(K_RECORDS_DIR + "/config.json",
               Value(Value::Object{{"registry_url", Value(Value::Object{{"value", registry_.url()}})}}).dump());
  }

  // Starts the installed copy and waits until its bus answers and its first
  // session has started.
  void start_copy(std::map<std::string, std::string> env = {},
                  app_test::ProcessGroup group = app_test::ProcessGroup::kShared) {
    env["NO_COLOR"] = "1";
    daemon_ = std::make_unique<app_test::FixtureProcess>(app_test::ProgramPath{copy_}, std::vector<std::string>{},
                                                         env, group);
    ASSERT_TRUE(probe_.open());
    ASSERT_TRUE(probe_.request_when_up(velmarch::bus::HubCore::BROADCAST_ADDRESS, "pkgmgr.list_installed", {}))
        << daemon_->err();
    ASSERT_TRUE(app_test::eventually([&] { return session_starts() == 1; })) << daemon_->err();
  }

  test_support::RegistryFixture registry_;
  const std::string arch_ = rurarezivud::detect_platform_arch();
  std::string copy_;
  std::string new_build_;
};

TEST_F(DaemonSelfUpdate, TheDaemonReplacesItselfAndComesBackOnItsPortWithItsPackages) {
  const std::string artifact = dir_ + "/self-update.tar.gz";
  ASSERT_TRUE(test_support::make_self_update_artifact(artifact, "good", new_build_));
  registry_.serve_versions("rurarezivud", "main", {{"1.0.0", arch_}, {"2.0.0", arch_}, {"9.0.0", arch_ + "-other"}});
  registry_.serve_artifact_file("rurarezivud", "main", "2.0.0", arch_, artifact);

  // The new build proves itself within a second of coming up.
  ASSERT_NO_FATAL_FAILURE(start_copy({{rurarezivud::SelfUpdateGuard::K_COMMIT_WINDOW_ENV, "1"}}));
  ASSERT_EQ(reply_status(install_over_bus("good", "web", "1.0")), "ok");
  const pid_t package = wait_starts("web", 1).at(0).pid;
  const pid_t daemon = daemon_->pid();
  ASSERT_EQ(inode_of("/proc/" + std::to_string(daemon) + "/exe"), inode_of(copy_));

  EXPECT_EQ(curl("-X POST http://127.0.0.1:7080/api/self/check-update"),
            R"({"arch":")" + arch_ + R"(","available":true,"current_version":"0.0.0","latest_version":"2.0.0"})" +
                "\n200");
  EXPECT_EQ(curl("-X POST http://127.0.0.1:7080/api/self/update"), "{\"ok\":true}\n200");

  // The same process, re-executed from the new file.
  ASSERT_TRUE(app_test::eventually([&] { return session_starts() == 2; })) << daemon_->err();
  std::string status;
  ASSERT_TRUE(app_test::eventually([&] {
    status = curl("http://127.0.0.1:7080/api/self");
    return status.size() > 4 && status.compare(status.size() - 4, 4, "\n200") == 0;
  })) << status << daemon_->err();
  EXPECT_EQ(Value::parse(status.substr(0, status.rfind('\n'))).at("version").as_string(""), "0.0.0");
  EXPECT_TRUE(daemon_->running());
  EXPECT_EQ(daemon_->pid(), daemon);
  EXPECT_EQ(read_file(copy_), read_file(new_build_));
  EXPECT_NE(read_file(copy_).find(K_MARKER), std::string::npos);
  EXPECT_EQ(inode_of("/proc/" + std::to_string(daemon) + "/exe"), inode_of(copy_));
  struct stat st;
  ASSERT_EQ(::stat(copy_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(package_test::exists(copy_ + ".new"));
  EXPECT_FALSE(package_test::exists("/tmp/rurarezivud-self-update-" + std::to_string(daemon)));
  // It came up and then ran for its window: the previous build is dropped
  // and its watchdog has ended.
  EXPECT_TRUE(app_test::file_gets(
      K_LOG_PATH, "self-update 0.0.0 -> 2.0.0 came up; the previous build is kept until this one has run for 1 s"));
  EXPECT_TRUE(app_test::eventually([&] {
    return !package_test::exists(copy_ + ".previous") && !package_test::exists(copy_ + ".update-pending");
  }));
  EXPECT_FALSE(package_test::exists(copy_ + rurarezivud::SelfUpdateGuard::K_UP_SUFFIX));
  EXPECT_EQ(answered("/api/self/update-status"), R"({"failure":""})");
  EXPECT_TRUE(app_test::eventually(
      [&] { return registry_test::commands_running(copy_) == std::vector<pid_t>{daemon}; }));

  // The session history names the reason and the file the new run started from.
  const std::vector<std::string> lines = app_test::split_lines(read_file(K_RECORDS_DIR + "/sessions.log"));
  std::vector<std::string> start_lines, stop_lines;
  for (const std::string& line : lines) {
    if (line.rfind("event=start", 0) == 0) start_lines.push_back(line);
    if (line.rfind("event=stop", 0) == 0) stop_lines.push_back(line);
  }
  ASSERT_EQ(start_lines.size(), 2u);
  EXPECT_NE(start_lines[1].find("pid=" + std::to_string(daemon)), std::string::npos) << start_lines[1];
  EXPECT_NE(start_lines[1].find(copy_), std::string::npos) << start_lines[1];
  EXPECT_EQ(start_lines[1].find("(deleted)"), std::string::npos) << start_lines[1];
  ASSERT_EQ(stop_lines.size(), 1u);
  EXPECT_NE(stop_lines[0].find("self-update 0.0.0 -> 2.0.0"), std::string::npos) << stop_lines[0];

  // The package ran on untouched and is still supervised.
  EXPECT_TRUE(package_test::alive(package));
  EXPECT_EQ(starts("web").size(), 1u);
  EXPECT_EQ(listed_status("web"), "running");
}

// A build that passes the --version check but does not come up, because it
// exits at start or hangs before it listens: the watchdog puts the previous
// build back and starts it, which takes the package over untouched, logs
// the failure and shows it on the Self view.
TEST_F(DaemonSelfUpdate, ABuildThatDoesNotComeUpIsReplacedByThePreviousOne) {
  struct Case {
    const char* what;
    std::string at_start;  // what the build does when not asked for --version
    std::string failure;
  };
  const std::string update = "self-update 0.0.0 -> 2.0.0 failed: ";
  const std::string back = "; the previous build is back";
  const Case cases[] = {
      {"exits 3", "exit 3", update + "the new build ended before its web server listened" + back},
      {"hangs", "exec sleep 3600", update + "the new build's web server did not listen within 5 s, so it was ended" + back},
  };
  const std::string original = read_file(copy_);
  ASSERT_NO_FATAL_FAILURE(start_copy({{rurarezivud::SelfUpdateGuard::K_CONFIRM_LIMIT_ENV, "5"}}));
  ASSERT_EQ(reply_status(install_over_bus("good", "web", "1.0")), "ok");
  const pid_t package = wait_starts("web", 1).at(0).pid;
  pid_t daemon = daemon_->pid();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string build = dir_ + "/broken-build";
    write_file(build, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'rurarezivud 2.0.0'; exit 0; fi\n" +
                          c.at_start + "\n");
    ASSERT_EQ(::chmod(build.c_str(), 0755), 0);
    const std::string artifact = dir_ + "/broken.tar.gz";
    ::unlink(artifact.c_str());
    ASSERT_TRUE(test_support::make_self_update_artifact(artifact, "good", build));
    registry_.serve_artifact_file("rurarezivud", "main", "2.0.0", arch_, artifact);
    const std::size_t starts_before = session_starts();

    EXPECT_EQ(curl("-X POST -d '{\"version\":\"2.0.0\"}' http://127.0.0.1:7080/api/self/update"),
              "{\"ok\":true}\n200");
    // The previous build runs again, in a process of its own.
    ASSERT_TRUE(app_test::eventually([&] { return session_starts() == starts_before + 1; }, 120s));
    ASSERT_TRUE(app_test::eventually([&] { return !package_test::alive(daemon); }));
    daemon = latest_session_pid();
    EXPECT_EQ(answered("/api/self/update-status"), Value(Value::Object{{"failure", c.failure}}).dump());
    EXPECT_EQ(Value::parse(answered("/api/self")).at("version").as_string(""), "0.0.0");
    EXPECT_TRUE(package_test::alive(daemon));
    EXPECT_EQ(inode_of("/proc/" + std::to_string(daemon) + "/exe"), inode_of(copy_));
    EXPECT_EQ(read_file(copy_), original);
    EXPECT_FALSE(package_test::exists(copy_ + ".previous"));
    EXPECT_FALSE(package_test::exists(copy_ + ".update-pending"));
    EXPECT_TRUE(app_test::file_gets(K_LOG_PATH, c.failure));
    // The package ran on untouched and is supervised by the previous build.
    EXPECT_TRUE(package_test::alive(package));
    EXPECT_EQ(starts("web").size(), 1u);
    EXPECT_EQ(listed_status("web"), "running");
  }
}

// A build that came up and then ends within its commit window, because it
// crashes with no restart left or is killed (as the out-of-memory killer
// would), is replaced by the previous build, which takes the package over
// untouched; until then no other update is taken.
TEST_F(DaemonSelfUpdate, ABuildThatEndsWithinItsCommitWindowIsReplacedByThePreviousOne) {
  struct Case {
    const char* what;
    int signal;
  };
  const Case cases[] = {{"crashes with no restart left", SIGABRT}, {"killed", SIGKILL}};
  const std::string artifact = dir_ + "/self-update.tar.gz";
  ASSERT_TRUE(test_support::make_self_update_artifact(artifact, "good", new_build_));
  registry_.serve_artifact_file("rurarezivud", "main", "2.0.0", arch_, artifact);
  const std::string original = read_file(copy_);
  // Five crashes counted in a window that has not ended: the next crash
  // ends the process instead of starting it again.
  ASSERT_NO_FATAL_FAILURE(start_copy({{rurarezivud::SelfUpdateGuard::K_COMMIT_WINDOW_ENV, "3600"},
                                      {"CONSOLE_APP_CRASH_RESTART_COUNT", "5"},
                                      {"CONSOLE_APP_CRASH_RESTART_WINDOW_START", std::to_string(::time(nullptr) + 100000000)}}));
  ASSERT_EQ(reply_status(install_over_bus("good", "web", "1.0")), "ok");
  const pid_t package = wait_starts("web", 1).at(0).pid;
  pid_t daemon = daemon_->pid();
  const std::string update = R"(-X POST -d '{"version":"2.0.0"}' http://127.0.0.1:7080/api/self/update)";
  std::size_t came_up = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t starts_before = session_starts();
    EXPECT_EQ(curl(update), "{\"ok\":true}\n200");
    ASSERT_TRUE(app_test::file_gets(
        K_LOG_PATH, "self-update 0.0.0 -> 2.0.0 came up; the previous build is kept until this one has run for 3600 s",
        ++came_up))
        << daemon_->err();
    ASSERT_TRUE(app_test::eventually([&] { return session_starts() == starts_before + 1; }));
    EXPECT_EQ(read_file(copy_), read_file(new_build_));
    EXPECT_TRUE(package_test::exists(copy_ + rurarezivud::SelfUpdateGuard::K_KEPT_SUFFIX));
    EXPECT_EQ(curl(update), "{\"error\":\"self-update 0.0.0 -> 2.0.0 has not proven itself yet: try again once it "
                            "has run for 3600 s\"}\n500");

    ASSERT_EQ(::kill(daemon, c.signal), 0);
    // The previous build runs again, in a process of its own.
    ASSERT_TRUE(app_test::eventually([&] { return !package_test::alive(daemon); }));
    ASSERT_TRUE(app_test::eventually([&] { return session_starts() == starts_before + 2; }, 120s));
    daemon = latest_session_pid();
    EXPECT_EQ(answered("/api/self/update-status"),
              Value(Value::Object{{"failure", "self-update 0.0.0 -> 2.0.0 failed: the new build ended within 3600 s "
                                              "of its web server listening; the previous build is back"}})
                  .dump());
    EXPECT_EQ(Value::parse(answered("/api/self")).at("version").as_string(""), "0.0.0");
    EXPECT_TRUE(package_test::alive(daemon));
    EXPECT_EQ(inode_of("/proc/" + std::to_string(daemon) + "/exe"), inode_of(copy_));
    EXPECT_EQ(read_file(copy_), original);
    for (const char* suffix : {rurarezivud::SelfUpdateGuard::K_KEPT_SUFFIX, rurarezivud::SelfUpdateGuard::K_PENDING_SUFFIX,
                               rurarezivud::SelfUpdateGuard::K_UP_SUFFIX}) {
      EXPECT_FALSE(package_test::exists(copy_ + suffix)) << suffix;
    }
    // The package ran on untouched and is supervised by the previous build.
    EXPECT_TRUE(package_test::alive(package));
    EXPECT_EQ(starts("web").size(), 1u);
    EXPECT_EQ(listed_status("web"), "running");
  }
}

// A stop of a build that came up, within its commit window, keeps it: the
// update stands, the previous build is dropped and nothing else is started.
TEST_F(DaemonSelfUpdate, AStopWithinTheCommitWindowKeepsTheNewBuild) {
  const std::string artifact = dir_ + "/self-update.tar.gz";
  ASSERT_TRUE(test_support::make_self_update_artifact(artifact, "good", new_build_));
  registry_.serve_artifact_file("rurarezivud", "main", "2.0.0", arch_, artifact);
  ASSERT_NO_FATAL_FAILURE(start_copy({{rurarezivud::SelfUpdateGuard::K_COMMIT_WINDOW_ENV, "3600"}}));
  EXPECT_EQ(curl(R"(-X POST -d '{"version":"2.0.0"}' http://127.0.0.1:7080/api/self/update)"), "{\"ok\":true}\n200");
  ASSERT_TRUE(app_test::file_gets(
      K_LOG_PATH, "self-update 0.0.0 -> 2.0.0 came up; the previous build is kept until this one has run for 3600 s"));
  ASSERT_TRUE(app_test::eventually([&] { return session_starts() == 2; }));
  EXPECT_EQ(stop_daemon(), 128 + SIGTERM);
  // Its watchdog ends, starting nothing.
  EXPECT_TRUE(app_test::eventually([&] { return registry_test::commands_running(copy_).empty(); }));
  EXPECT_EQ(read_file(copy_), read_file(new_build_));
  for (const char* suffix : {rurarezivud::SelfUpdateGuard::K_KEPT_SUFFIX, rurarezivud::SelfUpdateGuard::K_PENDING_SUFFIX,
                             rurarezivud::SelfUpdateGuard::K_UP_SUFFIX, rurarezivud::SelfUpdateGuard::K_FAILED_SUFFIX,
                             rurarezivud::SelfUpdateGuard::K_STOPPED_SUFFIX}) {
    EXPECT_FALSE(package_test::exists(copy_ + suffix)) << suffix;
  }
  EXPECT_EQ(session_starts(), 2u);
}

// A daemon stopped while its new build has not come up stays stopped: the
// watchdog puts the previous build back for the next start and starts
// nothing. It learns of the stop from the stopping daemon when only the
// daemon's process is signalled, and from the signal itself when the whole
// group is; a build that is not this daemon's tells it nothing.
TEST_F(DaemonSelfUpdate, AStopBeforeTheNewBuildCameUpPutsThePreviousBuildBackAndStartsNothing) {
  struct Case {
    const char* what;
    bool own_build;  // else a script that hangs before it listens
    bool whole_group;
  };
  const Case cases[] = {
      {"this daemon's build, its web port taken, SIGTERM to it", true, false},
      {"a hanging build, SIGTERM to the daemon's process group", false, true},
  };
  const std::string original = read_file(copy_);
  const std::string hanging = dir_ + "/hanging-build";
  write_file(hanging, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'rurarezivud 2.0.0'; exit 0; fi\nexec sleep 3600\n");
  ASSERT_EQ(::chmod(hanging.c_str(), 0755), 0);
  registry_.serve_versions("rurarezivud", "main", {{"2.0.0", arch_}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string artifact = dir_ + "/self-update.tar.gz";
    ::unlink(artifact.c_str());
    ASSERT_TRUE(test_support::make_self_update_artifact(artifact, "good", c.own_build ? new_build_ : hanging));
    registry_.serve_artifact_file("rurarezivud", "main", "2.0.0", arch_, artifact);
    ::unlink((K_RECORDS_DIR + "/sessions.log").c_str());
    ::unlink((copy_ + rurarezivud::SelfUpdateGuard::K_FAILED_SUFFIX).c_str());
    ASSERT_NO_FATAL_FAILURE(start_copy({{rurarezivud::SelfUpdateGuard::K_CONFIRM_LIMIT_ENV, "3600"}},
                                       c.whole_group ? app_test::ProcessGroup::kOwn : app_test::ProcessGroup::kShared));

    // The new build, where it is this daemon's, finds its web port held here.
    std::uint16_t taken_port = 0;
    const int taken = test_support::listen_loopback(1, taken_port);
    ASSERT_GE(taken, 0);
    const std::string config = read_file(K_RECORDS_DIR + "/config.json");
    write_file(K_RECORDS_DIR + "/config.json",
               Value(Value::Object{{"registry_url", Value(Value::Object{{"value", registry_.url()}})},
                                   {"web_port", Value(Value::Object{{"value", Value(taken_port)}})}})
                   .dump());

    const pid_t daemon = daemon_->pid();
    EXPECT_EQ(curl("-X POST http://127.0.0.1:7080/api/self/update"), "{\"ok\":true}\n200");
    if (c.own_build) {
      ASSERT_TRUE(app_test::eventually([&] { return session_starts() == 2; })) << daemon_->err();
      ASSERT_TRUE(daemon_->err_gets("web server failed to start")) << daemon_->err();
    } else {
      ASSERT_TRUE(app_test::eventually([&] {
        return read_file("/proc/" + std::to_string(daemon) + "/cmdline").find("sleep") != std::string::npos;
      }));
    }
    // The daemon and its watchdog.
    std::vector<pid_t> guarded = registry_test::commands_running(copy_);
    if (std::find(guarded.begin(), guarded.end(), daemon) == guarded.end()) guarded.push_back(daemon);
    EXPECT_EQ(guarded.size(), 2u);
    EXPECT_TRUE(package_test::exists(copy_ + rurarezivud::SelfUpdateGuard::K_PENDING_SUFFIX));

    if (c.whole_group) {
      daemon_->signal_group(SIGTERM);
    } else {
      daemon_->signal(SIGTERM);
    }
    if (!app_test::eventually([&] {
          for (const pid_t pid : guarded) {
            if (package_test::alive(pid)) return false;
          }
          return true;
        })) {
      ADD_FAILURE() << "a build was started after the stop";
      // It holds the daemon's output open, which the fixture reads to its end.
      for (const pid_t pid : guarded) ::kill(pid, SIGKILL);
    }
    ::close(taken);
    write_file(K_RECORDS_DIR + "/config.json", config);
    EXPECT_EQ(daemon_->wait_exit(), 128 + SIGTERM);
    EXPECT_EQ(read_file(copy_ + rurarezivud::SelfUpdateGuard::K_FAILED_SUFFIX),
              "self-update 0.0.0 -> 2.0.0 was not completed: the daemon was stopped before the new build came up; "
              "the previous build is back and runs at the next start");
    EXPECT_TRUE(read_file(copy_) == original) << "the previous build is not back";
    for (const char* suffix : {rurarezivud::SelfUpdateGuard::K_KEPT_SUFFIX,
                               rurarezivud::SelfUpdateGuard::K_PENDING_SUFFIX,
                               rurarezivud::SelfUpdateGuard::K_STOPPED_SUFFIX}) {
      EXPECT_FALSE(package_test::exists(copy_ + suffix)) << suffix;
    }
  }
}

TEST_F(DaemonSelfUpdate, ASignalDuringATricklingSelfUpdateAndListingEndsEveryCurlAndRemovesTheWorkDirectory) {
  // Two bytes a second: above curl's stall guard, far from the end of either body.
  const test_support::FixtureRoute trickle{
      .body = std::string(100000, 'x'), .mode = "slow", .chunk = 1, .interval = 0.5};
  registry_.set(test_support::RegistryFixture::artifact_path("rurarezivud", "main", "2.0.0", arch_), trickle);
  registry_.set("/api/packages", trickle);

  ASSERT_NO_FATAL_FAILURE(start_copy());
  const std::string work_dir = "/tmp/rurarezivud-self-update-" + std::to_string(daemon_->pid());

  const std::string body = R"({"version":"2.0.0"})";
  test_support::RawConnection update(7080);
  ASSERT_TRUE(update.send_all("POST /api/self/update HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body));
  test_support::RawConnection listing(7080);
  ASSERT_TRUE(listing.send_all("GET /api/registry/packages HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(app_test::eventually([&] { return registry_.log().size() == 2; })) << daemon_->err();
  ASSERT_TRUE(package_test::exists(work_dir));
  ASSERT_TRUE(registry_test::command_running(registry_.url() + "/api/packages"));

  EXPECT_EQ(stop_daemon(), 128 + SIGTERM);
  // A killed curl may take a moment to be gone after its shell was reaped.
  if (!app_test::eventually([&] { return !registry_test::command_running(registry_.url()); })) {
    ADD_FAILURE() << "a curl or its shell outlived the daemon";
    // They hold the daemon's output open, which the fixture reads to its end.
    for (const pid_t left : registry_test::commands_running(registry_.url())) ::kill(left, SIGKILL);
  }
  EXPECT_TRUE(app_test::eventually([&] {
    for (const test_support::LoggedRequest& request : registry_.log()) {
      if (request.finished < 0) return false;
    }
    return true;
  })) << "the registry still serves a request of the stopped daemon";
  EXPECT_FALSE(package_test::exists(work_dir));
  // Both were answered as failed before their connections ended.
  const test_support::RawReply updated = test_support::split_reply(update.read_all(std::chrono::seconds(60)));
  EXPECT_EQ(updated.status, 500) << updated.raw;
  EXPECT_EQ(updated.body, R"({"error":"the daemon is stopping"})");
  const test_support::RawReply listed = test_support::split_reply(listing.read_all(std::chrono::seconds(60)));
  EXPECT_EQ(listed.status, 502) << listed.raw;
}

}  // namespace
}  // namespace daemon_test
