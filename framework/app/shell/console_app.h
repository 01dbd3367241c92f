// velmarch::ConsoleApp: the command line of every framework application,
// between the shell and the application: help, version, --list-config,
// --bus-report, --verbose and --instance-policy (warn, wait, kill, or 0 to 2,
// any case), parsed with CLI11 when the shell's run begins. Help, version and
// parse errors end the run with CLI11's exit code.
#pragma once

#include <tuple>

#include "framework/app/shell/app_shell.h"
#include "framework/app/shell/console_command_line.h"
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
      : Shell(context, K_SHELL_NAME),
        m_command_line(context.app_description, context.app_name, this->m_list_config, this->m_bus_report,
                       this->m_verbose, this->m_instance_policy),
        m_cli(m_command_line.app()) {
    this->m_argv_parser_ = [this](int argc, char** argv) { return m_command_line.parse(argc, argv); };
  }

  ConsoleCommandLine m_command_line;
  // The parser, for an application's own options (it needs <CLI/CLI.hpp>).
  CLI::App& m_cli;
};

}  // namespace velmarch
