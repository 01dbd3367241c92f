#include "framework/app/shell/console_command_line.h"

#include <map>

#include <CLI/CLI.hpp>

#include "framework/app/records/build_info.h"
#include "framework/app/shell/color_help_formatter.h"

namespace velmarch {

ConsoleCommandLine::ConsoleCommandLine(const std::string& description, const std::string& name, bool& list_config,
                                       bool& bus_report, bool& verbose, InstancePolicy& instance_policy)
    : cli_(std::make_unique<CLI::App>(description, name)) {
  CLI::App& cli = *cli_;
  cli.formatter(std::make_shared<detail::ColorHelpFormatter>());
  cli.get_help_ptr()->group("General");
  cli.set_version_flag("-v,--version", detail::version_line(name), "Show version")->group("General");
  cli.footer(detail::build_information_footer());
  cli.add_flag("--list-config", list_config, "Print every config field (name/type/description/default) and exit")
      ->group("Diagnostics");
  cli.add_flag("--bus-report", bus_report,
               "Print a table of everything declared on the shared bus (devices/publications/subscriptions) once "
               "startup is complete, then exit")
      ->group("Diagnostics");
  cli.add_flag("--verbose", verbose,
               "Enable verbose output - mirrors the diagnostic log to the console in addition to its file, and "
               "may also enable Derived's own protocol-level tracing (see IsVerbose())")
      ->group("Diagnostics");
  const std::map<std::string, InstancePolicy> policies{
      {"warn", InstancePolicy::warn}, {"wait", InstancePolicy::wait}, {"kill", InstancePolicy::kill}};
  cli.add_option("--instance-policy", instance_policy,
                 "What to do if another instance of this app is already running: 'warn' (default - report who's "
                 "running and refuse to start), 'wait' (block until it exits, then start), 'kill' (terminate it, "
                 "then start)")
      ->transform(CLI::CheckedTransformer(policies, CLI::ignore_case).description(""))
      ->group("General");
}

ConsoleCommandLine::~ConsoleCommandLine() = default;

std::optional<int> ConsoleCommandLine::parse(int argc, char** argv) {
  if (argc <= 0 || argv == nullptr) return std::nullopt;
  try {
    cli_->parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli_->exit(e);
  }
  return std::nullopt;
}

}  // namespace velmarch
