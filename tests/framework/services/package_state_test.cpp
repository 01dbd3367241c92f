// A package's state changes only along the transition table: each allowed
// move sets the entry's pid, start time and stop mark and the process record
// together; every other move, and any move from fields that contradict each
// other, is a fault that ends the process where assertions are on and
// otherwise changes nothing and says why.
#include "framework/services/package_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmarch {
namespace {

constexpr PackageState K_STATES[] = {PackageState::kDown, PackageState::kStopped, PackageState::kRunning,
                                     PackageState::kStopping};

struct Move {
  PackageState from;
  PackageState to;
};

// What a package may do, and nothing else.
const std::vector<Move> K_ALLOWED_MOVES = {
    {PackageState::kDown, PackageState::kRunning},     // started, or taken over
    {PackageState::kDown, PackageState::kStopped},     // stopped
    {PackageState::kStopped, PackageState::kDown},     // its mark cleared by a start or an install
    {PackageState::kRunning, PackageState::kDown},     // exited, or ended by a restart or an install
    {PackageState::kRunning, PackageState::kStopping}, // a stop saves its mark before ending it
    {PackageState::kStopping, PackageState::kStopped}, // the stop ended it
    {PackageState::kStopping, PackageState::kRunning}, // the stop's mark could not be saved
};

bool allowed(PackageState from, PackageState to) {
  for (const Move& m : K_ALLOWED_MOVES) {
    if (m.from == from && m.to == to) return true;
  }
  return false;
}

PackageProcess process_of(pid_t pid, std::int64_t started_at) {
  PackageProcess p;
  p.pid = pid;
  p.started_at = started_at;
  p.program = "/store/web/1.0/bin/web";
  return p;
}

// A package "web" in `state`, as the service holds it.
struct Package {
  explicit Package(PackageState state) {
    entry.name = "web";
    const bool runs = state == PackageState::kRunning || state == PackageState::kStopping;
    entry.administratively_stopped = state == PackageState::kStopped || state == PackageState::kStopping;
    if (runs) {
      entry.pid = 4321;
      entry.started_at = 1700000000;
      processes["web"] = process_of(4321, 1700000000);
    }
  }
  PackageEntry entry;
  PackageProcesses processes;
};

void expect_fields_of(const Package& p, PackageState state, pid_t pid, std::int64_t started_at) {
  EXPECT_EQ(package_state_of("web", p.entry, p.processes), state);
  const bool runs = state == PackageState::kRunning || state == PackageState::kStopping;
  EXPECT_EQ(p.entry.administratively_stopped, state == PackageState::kStopped || state == PackageState::kStopping);
  if (runs) {
    EXPECT_EQ(p.entry.pid, pid);
    EXPECT_EQ(p.entry.started_at, started_at);
    ASSERT_EQ(p.processes.count("web"), 1u);
    EXPECT_EQ(p.processes.at("web").pid, pid);
    EXPECT_EQ(p.processes.at("web").started_at, started_at);
  } else {
    EXPECT_EQ(p.entry.pid, -1);
    EXPECT_EQ(p.processes.count("web"), 0u);
  }
}

TEST(PackageState, EachStateIsReadFromItsFields) {
  for (const PackageState state : K_STATES) {
    SCOPED_TRACE(package_state_name(state));
    const Package p(state);
    EXPECT_EQ(package_state_of("web", p.entry, p.processes), state);
  }
}

TEST(PackageState, AnAllowedMoveSetsEveryFieldOfTheNewState) {
  for (const Move& m : K_ALLOWED_MOVES) {
    SCOPED_TRACE(std::string(package_state_name(m.from)) + " -> " + package_state_name(m.to));
    Package p(m.from);
    const PackageProcess started = process_of(5555, 1800000000);
    ASSERT_TRUE(change_package_state("web", p.entry, p.processes, m.to, &started).ok());
    // A new process is recorded only by a start; a process that keeps
    // running keeps its pid and start time.
    const bool starts = m.from == PackageState::kDown;
    expect_fields_of(p, m.to, starts ? 5555 : 4321, starts ? 1800000000 : 1700000000);
  }
}

// The fault's text for a move the table refuses, or for fields that do not
// name one state.
struct Fault {
  const char* name;
  void (*make)(Package&);  // spoils a package that is down
  PackageState to;
  const char* text;
};

const Fault K_FAULTS[] = {
    {"a pid without a process record", [](Package& p) { p.entry.pid = 4321; }, PackageState::kDown,
     "packages: package 'web' has a pid and a process record that disagree; no change to down"},
    {"a process record without a pid", [](Package& p) { p.processes["web"] = process_of(4321, 0); },
     PackageState::kRunning, "packages: package 'web' has a pid and a process record that disagree; no change to running"},
    {"a process record of another pid",
     [](Package& p) {
       p.entry.pid = 4321;
       p.processes["web"] = process_of(1234, 0);
     },
     PackageState::kDown, "packages: package 'web' has a pid and a process record that disagree; no change to down"},
    {"a start without its process", [](Package&) {}, PackageState::kRunning,
     "packages: package 'web' cannot go from down to running without its process"},
};

#ifdef NDEBUG

TEST(PackageState, AMoveTheTableRefusesChangesNothingAndSaysWhy) {
  int refused = 0;
  for (const PackageState from : K_STATES) {
    for (const PackageState to : K_STATES) {
      if (allowed(from, to)) continue;
      SCOPED_TRACE(std::string(package_state_name(from)) + " -> " + package_state_name(to));
      Package p(from);
      const PackageProcess started = process_of(5555, 1800000000);
      const Status fault = change_package_state("web", p.entry, p.processes, to, &started);
      EXPECT_EQ(fault.text(), std::string("packages: package 'web' may not go from ") + package_state_name(from) +
                                  " to " + package_state_name(to));
      expect_fields_of(p, from, 4321, 1700000000);
      ++refused;
    }
  }
  EXPECT_EQ(refused, 16 - static_cast<int>(K_ALLOWED_MOVES.size()));
}

TEST(PackageState, FieldsThatNameNoStateAreAFault) {
  for (const Fault& f : K_FAULTS) {
    SCOPED_TRACE(f.name);
    Package p(PackageState::kDown);
    f.make(p);
    const PackageEntry entry = p.entry;
    const PackageProcesses processes = p.processes;
    EXPECT_EQ(change_package_state("web", p.entry, p.processes, f.to).text(), f.text);
    EXPECT_EQ(p.entry.pid, entry.pid);
    EXPECT_EQ(p.entry.administratively_stopped, entry.administratively_stopped);
    EXPECT_EQ(p.processes.size(), processes.size());
  }
}

#else

TEST(PackageState, AMoveTheTableRefusesEndsTheProcessWithTheFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int refused = 0;
  for (const PackageState from : K_STATES) {
    for (const PackageState to : K_STATES) {
      if (allowed(from, to)) continue;
      SCOPED_TRACE(std::string(package_state_name(from)) + " -> " + package_state_name(to));
      EXPECT_DEATH(
          {
            Package p(from);
            const PackageProcess started = process_of(5555, 1800000000);
            change_package_state("web", p.entry, p.processes, to, &started);
          },
          std::string("package 'web' may not go from ") + package_state_name(from) + " to " + package_state_name(to));
      ++refused;
    }
  }
  EXPECT_EQ(refused, 16 - static_cast<int>(K_ALLOWED_MOVES.size()));
}

TEST(PackageState, FieldsThatNameNoStateAreAFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Fault& f : K_FAULTS) {
    SCOPED_TRACE(f.name);
    EXPECT_DEATH(
        {
          Package p(PackageState::kDown);
          f.make(p);
          change_package_state("web", p.entry, p.processes, f.to);
        },
        f.text);
  }
}

#endif

}  // namespace
}  // namespace velmarch
