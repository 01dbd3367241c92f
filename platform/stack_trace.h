// Stack capture for crash and incident records.
//
// glibc loads its unwinder library on the first backtrace() call, which
// allocates and takes the loader's lock; the capture is therefore primed once
// while the process starts, so that a fatal-signal handler's first capture
// neither allocates nor locks.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Stores up to `max_frames` return addresses of the calling thread's stack in
// `frames`; returns how many. Async-signal-safe once the process has started.
int capture_stack(void** frames, int max_frames) noexcept;

// Writes one symbol line per frame to `fd` without allocating.
void write_stack_symbols(void* const* frames, int count, int fd) noexcept;

// The symbol text of each frame; empty when the texts cannot be produced.
// Allocates: not for a signal handler.
std::vector<std::string> describe_stack(void* const* frames, int count);

}  // namespace platform
