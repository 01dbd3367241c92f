// The path of the running executable, captured once before main runs.
//
// The text is read from /proc/self/exe into a static buffer while the process
// starts, so a fatal-signal handler or a re-execution can use it without
// allocating, and so it still names the installed file after a self-update
// has renamed a new executable over the running one (the link then reads
// "<path> (deleted)").
#pragma once

#include <cstddef>

namespace platform {

// The absolute path of the running executable as captured at start-up; an
// empty text when it could not be read. Never null; safe in a signal handler.
const char* executable_path() noexcept;

namespace detail {

// Reads the symbolic link `link` (such as "/proc/<pid>/exe") into `out`
// (capacity `size`, NUL-ended) and drops a " (deleted)" suffix that the
// kernel adds once the file was unlinked or replaced. Returns the length, or
// 0 with `out` empty when the link cannot be read or does not fit.
std::size_t read_executable_link(const char* link, char* out, std::size_t size) noexcept;

}  // namespace detail
}  // namespace platform
