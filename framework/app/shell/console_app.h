// velmarch::ConsoleApp: the command line of every framework application,
// between the shell and the application: help, version, --list-config,
// --bus-report, --verbose and --instance-policy (warn, wait, kill, or 0 to 2,
// any case), parsed with CLI11 when the shell's run begins. Help, version and
// parse errors end the run with CLI11's exit code.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <CLI/CLI.hpp>

#include "framework/app/context/instance_lock.h"
#include "framework/app/records/build_info.h"
#include "framework/app/shell/app_shell.h"
#include "framework/app/shell/color_help_formatter.h"
#include "framework/app/shell/termination_reasons.h"

namespace velmarch {

template <class App, class Reasons = DefaultTerminationReasons, class RuntimeTuple = std::tuple<>>
class ConsoleApp : public AppShell<App, Reasons, RuntimeTuple> {
  using Shell = AppShell<App, Reasons, RuntimeTuple>;

 public:
  // The shell's name, which its log client carries too.
  static constexpr const char* K_SHELL_NAME = "console_app";

  // The shell's nodes built after the context: `control` and the shell's
  // log client. An application that builds more adds its own to these.
  static AppContext::BusClients bus_clients() {
    return {{{"control", AppControl::K_CONTROL_ADDRESS_OFFSET, ""}}, {K_SHELL_NAME}};
  }

 protected:
  // The shell (named "console_app") and the parser, installed as the
  // shell's m_argv_parser_.
  explicit ConsoleApp(AppContext& context)
      : Shell(context, K_SHELL_NAME), m_cli(context.app_description, context.app_name) {
    m_cli.formatter(std::make_shared<detail::ColorHelpFormatter>());
    m_cli.get_help_ptr()->group("General");
    m_cli.set_version_flag("-v,--version", detail::version_line(context.app_name), "Show version")->group("General");
    m_cli.footer(detail::build_information_footer());
    m_cli.add_flag("--list-config", this->m_list_config,
                   "Print every config field (name/type/description/default) and exit")
        ->group("Diagnostics");
    m_cli.add_flag("--bus-report", this->m_bus_report,
                   "Print a table of everything declared on the shared bus (devices/publications/subscriptions) once "
                   "startup is complete, then exit")
        ->group("Diagnostics");
    m_cli.add_flag("--verbose", this->m_verbose,
                   "Enable verbose output - mirrors the diagnostic log to the console in addition to its file, and "
                   "may also enable Derived's own protocol-level tracing (see IsVerbose())")
        ->group("Diagnostics");
    const std::map<std::string, InstancePolicy> policies{
        {"warn", InstancePolicy::warn}, {"wait", InstancePolicy::wait}, {"kill", InstancePolicy::kill}};
    m_cli
        .add_option("--instance-policy", this->m_instance_policy,
                    "What to do if another instance of this app is already running: 'warn' (default - report who's "
                    "running and refuse to start), 'wait' (block until it exits, then start), 'kill' (terminate it, "
                    "then start)")
        ->transform(CLI::CheckedTransformer(policies, CLI::ignore_case).description(""))
        ->group("General");
    this->m_argv_parser_ = [this](int argc, char** argv) -> std::optional<int> {
      if (argc <= 0 || argv == nullptr) return std::nullopt;
      try {
        m_cli.parse(argc, argv);
      } catch (const CLI::ParseError& e) {
        return m_cli.exit(e);
      }
      return std::nullopt;
    };
  }

  CLI::App m_cli;
};

}  // namespace velmarch
