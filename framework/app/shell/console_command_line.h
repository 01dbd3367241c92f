// velmarch::ConsoleCommandLine: the CLI11 parser of the options every
// console application has (help, version, --list-config, --bus-report,
// --verbose, --instance-policy), built in one unit so that applications
// include CLI11 only where they add options of their own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "framework/app/context/instance_lock.h"

namespace CLI {
class App;
}  // namespace CLI

namespace velmarch {

class ConsoleCommandLine {
 public:
  // A parser named `name` whose help tells `description`; its options write
  // into the given flags and policy, which outlive it.
  ConsoleCommandLine(const std::string& description, const std::string& name, bool& list_config, bool& bus_report,
                     bool& verbose, InstancePolicy& instance_policy);
  ~ConsoleCommandLine();

  ConsoleCommandLine(const ConsoleCommandLine&) = delete;
  ConsoleCommandLine& operator=(const ConsoleCommandLine&) = delete;

  // CLI11's exit code when help, version or a parse error ends the run;
  // nothing when it goes on, or when there is no command line to parse.
  std::optional<int> parse(int argc, char** argv);

  // The parser itself, for an application's own options.
  CLI::App& app() { return *cli_; }

 private:
  const std::unique_ptr<CLI::App> cli_;
};

}  // namespace velmarch
