#include "framework/app/shell/color_help_formatter.h"

#include <unistd.h>

#include <cstdlib>

namespace velmarch::detail {

bool stdout_supports_color() { return std::getenv("NO_COLOR") == nullptr && ::isatty(STDOUT_FILENO) == 1; }

std::string ColorHelpFormatter::make_group(std::string group, bool is_positional,
                                           std::vector<const CLI::Option*> opts) const {
  if (group.empty() || !stdout_supports_color()) return CLI::Formatter::make_group(group, is_positional, opts);
  std::string text = "\n\033[1;36m" + group + ":\033[0m\n";
  for (const CLI::Option* opt : opts) text += make_option(opt, is_positional);
  return text;
}

std::string ColorHelpFormatter::make_footer(const CLI::App* app) const {
  const std::string footer = CLI::Formatter::make_footer(app);
  if (!footer.empty() && stdout_supports_color()) return "\033[2m" + footer + "\033[0m";
  return footer;
}

std::string ColorHelpFormatter::make_description(const CLI::App* app) const {
  const std::string description = CLI::Formatter::make_description(app);
  if (description.empty()) return description;
  return std::string(stdout_supports_color() ? "\033[1mDescription:\033[0m" : "Description:") + "\n    " + description;
}

std::string ColorHelpFormatter::make_usage(const CLI::App* app, std::string name) const {
  std::string usage = CLI::Formatter::make_usage(app, std::move(name));
  if (!usage.empty() && usage.front() == '\n') usage.erase(0, 1);
  return stdout_supports_color() ? "\033[1m" + usage + "\033[0m" : usage;
}

}  // namespace velmarch::detail
