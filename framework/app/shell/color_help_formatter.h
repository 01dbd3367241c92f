// The help layout of framework applications: CLI11's own, with the usage
// line in bold, a bold "Description:" label, bold cyan group headers and a
// dimmed footer when standard output is a terminal and NO_COLOR is unset
// (asked anew for every part).
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace velmarch::detail {

// True when NO_COLOR is unset and standard output is a terminal.
bool stdout_supports_color();

class ColorHelpFormatter : public CLI::Formatter {
 public:
  std::string make_group(std::string group, bool is_positional, std::vector<const CLI::Option*> opts) const override;
  std::string make_footer(const CLI::App* app) const override;
  std::string make_description(const CLI::App* app) const override;
  std::string make_usage(const CLI::App* app, std::string name) const override;
};

}  // namespace velmarch::detail
