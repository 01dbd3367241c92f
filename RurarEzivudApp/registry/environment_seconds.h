// Time bounds that tests shorten through environment variables.
#pragma once

namespace rurarezivud {

// Whole seconds from the environment variable `name` when it holds a number
// from 1 to a day (86400), else `fallback`.
int seconds_from_environment(const char* name, int fallback);

}  // namespace rurarezivud
