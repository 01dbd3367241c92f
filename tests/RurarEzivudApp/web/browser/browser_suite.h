// Runs a suite of browser checks (a .mjs of this folder, see
// browser_harness.mjs) with Node.js against the daemon on 127.0.0.1:7080 and
// gathers what each check reported.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/RurarEzivudApp/console/peer_process.h"

namespace browser_test {

// Where test artifacts (screenshots) are written: a folder of the build tree.
inline std::string artifact_dir() {
  const char* dir = std::getenv("VM_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/test-artifacts";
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

// Runs `suite` with the checks named; waits for it up to `limit`.
inline SuiteRun run_suite(const std::string& suite, const std::vector<std::string>& checks,
                          std::chrono::milliseconds limit = std::chrono::minutes(4)) {
  std::string names;
  for (const std::string& c : checks) names += (names.empty() ? "" : ",") + c;
  console_test::PeerProcess node(NODE_EXECUTABLE, {std::string(BROWSER_TEST_DIR) + "/" + suite, "--modules",
                                                   NODE_MODULES, "--url", "http://127.0.0.1:7080", "--artifacts",
                                                   artifact_dir(), "--checks", names});
  SuiteRun run;
  run.exit_status = node.wait_exit(limit);
  run.output = node.output();
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ok ", 0) == 0) {
      run.results[line.substr(3)] = "ok";
    } else if (line.rfind("fail ", 0) == 0) {
      const std::string rest = line.substr(5);
      const auto colon = rest.find(": ");
      run.results[rest.substr(0, colon)] = colon == std::string::npos ? rest : rest.substr(colon + 2);
    }
  }
  return run;
}

}  // namespace browser_test
