#include "framework/services/package_state.h"

#include <cstdio>
#include <cstdlib>

namespace velmarch {

namespace {

struct Transition {
  PackageState from;
  PackageState to;
};

constexpr Transition K_ALLOWED[] = {
    {PackageState::kDown, PackageState::kRunning},     {PackageState::kDown, PackageState::kStopped},
    {PackageState::kStopped, PackageState::kDown},     {PackageState::kRunning, PackageState::kDown},
    {PackageState::kRunning, PackageState::kStopping}, {PackageState::kStopping, PackageState::kStopped},
    {PackageState::kStopping, PackageState::kRunning},
};

Status fault(std::string text) {
#ifndef NDEBUG
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
#endif
  return Status::error(std::move(text));
}

}  // namespace

const char* package_state_name(PackageState state) {
  switch (state) {
    case PackageState::kDown:
      return "down";
    case PackageState::kStopped:
      return "stopped";
    case PackageState::kRunning:
      return "running";
    case PackageState::kStopping:
      return "stopping";
  }
  return "?";
}

bool package_transition_allowed(PackageState from, PackageState to) {
  for (const Transition& t : K_ALLOWED) {
    if (t.from == from && t.to == to) return true;
  }
  return false;
}

std::optional<PackageState> package_state_of(const std::string& name, const PackageEntry& entry,
                                             const PackageProcesses& processes) {
  const auto record = processes.find(name);
  if (entry.pid > 0) {
    if (record == processes.end() || record->second.pid != entry.pid) return std::nullopt;
    return entry.administratively_stopped ? PackageState::kStopping : PackageState::kRunning;
  }
  if (record != processes.end()) return std::nullopt;
  return entry.administratively_stopped ? PackageState::kStopped : PackageState::kDown;
}

Status change_package_state(const std::string& name, PackageEntry& entry, PackageProcesses& processes,
                            PackageState to, const PackageProcess* process) {
  const std::optional<PackageState> from = package_state_of(name, entry, processes);
  if (!from) {
    return fault("packages: package '" + name + "' has a pid and a process record that disagree; no change to " +
                 package_state_name(to));
  }
  if (!package_transition_allowed(*from, to)) {
    return fault("packages: package '" + name + "' may not go from " + package_state_name(*from) + " to " +
                 package_state_name(to));
  }
  const bool starts = *from == PackageState::kDown && to == PackageState::kRunning;
  if (starts && (process == nullptr || process->pid <= 0)) {
    return fault("packages: package '" + name + "' cannot go from down to running without its process");
  }
  entry.administratively_stopped = to == PackageState::kStopped || to == PackageState::kStopping;
  if (starts) {
    entry.pid = process->pid;
    entry.started_at = process->started_at;
    processes[name] = *process;
  } else if (to == PackageState::kDown || to == PackageState::kStopped) {
    entry.pid = -1;
    processes.erase(name);
  }
  return Status();
}

void carry_package_state(const PackageEntry& from, PackageEntry& to) {
  to.pid = from.pid;
  to.started_at = from.started_at;
  to.administratively_stopped = from.administratively_stopped;
}

}  // namespace velmarch
