// Runs a suite of browser checks (a .mjs of this folder, see
// browser_harness.mjs) with Node.js against the daemon on 127.0.0.1:7080 and
// gathers what each check reported.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_process.h"

namespace browser_test {

// Where test artifacts (screenshots) are kept: a folder of the build tree.
inline std::string artifact_dir() {
  const char* dir = std::getenv("VM_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/test-artifacts";
}

// Copies every file of `dir` into artifact_dir(), each through a temporary
// file of this process renamed over the previous copy: runs of one build tree
// at the same time replace each other's files whole, never mix them.
inline void publish_artifacts(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(artifact_dir(), ec);
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    const fs::path target = fs::path(artifact_dir()) / entry.path().filename();
    fs::path temporary = target;
    temporary += "." + std::to_string(::getpid()) + ".tmp";
    if (fs::copy_file(entry.path(), temporary, fs::copy_options::overwrite_existing, ec)) {
      fs::rename(temporary, target, ec);
    }
    if (ec) fs::remove(temporary, ec);
  }
}

struct SuiteRun {
  std::optional<int> exit_status;
  std::string output;
  std::map<std::string, std::string> results;  // check name -> "ok" or the failure

  // "ok", the failure text, or "not reported".
  std::string result(const std::string& check) const {
    const auto it = results.find(check);
    return it == results.end() ? "not reported" : it->second;
  }
};

// The lines of a suite's output that report a check: "ok <name>" or
// "fail <name>: <reason>".
inline std::map<std::string, std::string> reported_checks(const std::string& output) {
  std::map<std::string, std::string> results;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ok ", 0) == 0) {
      results[line.substr(3)] = "ok";
    } else if (line.rfind("fail ", 0) == 0) {
      const std::string rest = line.substr(5);
      const auto colon = rest.find(": ");
      results[rest.substr(0, colon)] = colon == std::string::npos ? rest : rest.substr(colon + 2);
    }
  }
  return results;
}

// How long a whole suite may run: a bound for a hang, below the test's own
// 15 minutes.
inline constexpr std::chrono::minutes K_SUITE_BOUND{12};

// Runs `suite` with the checks named, its screenshots written into
// `shots_dir`, until it ends. `limit` bounds each check (the wait from one
// check's report to the next), not the suite: a check that reports nothing
// for that long is taken for a hang, and the suite is ended, as it is when
// it runs longer than K_SUITE_BOUND; the checks not reported then read "not
// reported". Each wait inside a check lasts up to a minute.
inline SuiteRun run_suite(const std::string& suite, const std::vector<std::string>& checks,
                          const std::string& shots_dir, std::chrono::milliseconds limit = std::chrono::minutes(4)) {
  using Clock = std::chrono::steady_clock;
  std::string names;
  for (const std::string& c : checks) names += (names.empty() ? "" : ",") + c;
  test_support::TestProcess node(NODE_EXECUTABLE,
                                 {std::string(BROWSER_TEST_DIR) + "/" + suite, "--modules", NODE_MODULES, "--url",
                                  "http://127.0.0.1:7080", "--artifacts", shots_dir, "--checks", names},
                                 {.error = test_support::ErrorStream::kWithOutput});
  SuiteRun run;
  const Clock::time_point bound = Clock::now() + K_SUITE_BOUND;
  std::size_t reported = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bound - Clock::now());
    const bool moved = test_support::eventually(
        [&] { return !node.running() || reported_checks(node.out()).size() > reported; },
        std::max(std::chrono::milliseconds(0), std::min(limit, left)), std::chrono::milliseconds(50));
    if (!node.running() || !moved) break;
    reported = reported_checks(node.out()).size();
  }
  run.exit_status = node.wait_exit(std::chrono::milliseconds(0));
  run.output = node.out();
  run.results = reported_checks(run.output);
  return run;
}

}  // namespace browser_test
