// What the package manager keeps about the processes it runs, so that a
// daemon started again (after a crash, a kill or a re-execution) takes over
// the ones still running instead of starting second copies; and the readings
// of /proc that tell one process from a later one under the same pid.
//
// The runtime file (runtime.json in the store root) is compact JSON:
//   {"boot_id":"<kernel boot id>","processes":[{"install_dir":"<dev>:<inode>",
//     "name":"...","pid":N,"program":"...","start_time":T,"started_at":S},...]}
// It is replaced through a temporary file and a rename, without a flush to
// disk: its records matter only while the machine stays up, and a different
// boot id discards them. A record is written as soon as its process is
// forked; the pid with its start time, which an exec leaves unchanged, names
// that process alone within the boot, whatever program it runs by then.
//
// So that a record costs one short write however many packages run, a start
// appends its record to the journal beside the file (runtime.json.journal),
// one line of compact JSON each, the record's fields and the boot id:
//   {"boot_id":"...","install_dir":"...","name":"...","pid":N,...}
// Replacing the file removes the journal, whose records it holds by then;
// reading the file takes the journal's records of the file's boot over
// those of the file, a later line over an earlier one of the same name.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "framework/system/status.h"

namespace velmarch {

// One running package process.
struct PackageProcess {
  pid_t pid = -1;
  std::uint64_t start_time = 0;  // field 22 of /proc/<pid>/stat: clock ticks since boot
  std::int64_t started_at = 0;   // seconds since the epoch, as listed
  std::string program;           // the path it was started as (install dir + executable)
  std::string install_dir;       // directory_id of the install directory it was started from
  // A child of this process, so waited for; another parent's process (one
  // taken over after the daemon that started it ended) is watched through
  // /proc only, as its pid may later name a child of this one. Not written.
  bool child = false;
  // Leads a session and process group of its own, as every package process
  // is started, so that its end takes the programs it started along; one
  // that does not (started before packages had sessions of their own) is
  // signalled alone. Not written: read from /proc when taken over.
  bool leads_group = false;
};

// Keyed by package name.
using PackageProcesses = std::map<std::string, PackageProcess>;

struct RuntimeFile {
  std::string boot_id;
  PackageProcesses processes;
};

std::string encode_runtime(const RuntimeFile& runtime);

// The records `text` holds; records without a name, a pid above 0 or a
// start time within 64 bits are skipped, and a "started_at" beyond 64 bits
// reads as 0; empty for text that is not JSON.
RuntimeFile decode_runtime(const std::string& text);

// decode_runtime of the file at `path`, with the records of its journal
// applied; empty when the file cannot be read or holds more than 16 MiB. A
// journal line that is not a whole record (a write cut short) is passed over.
RuntimeFile read_runtime_file(const std::string& path);

// Writes path + ".tmp" and renames it over `path`, then removes the journal.
// The error text (the system's) when a step before the rename failed; the
// old file and the journal are then unchanged.
Status write_runtime_file(const std::string& path, const RuntimeFile& runtime);

// Appends the record of `name`'s process, of the boot `boot_id`, to the
// journal of the file at `path` in one write. The error text when it could
// not be written whole.
Status append_runtime_record(const std::string& path, const std::string& boot_id, const std::string& name,
                             const PackageProcess& process);

// The kernel's id of this boot; empty when it cannot be read.
std::string current_boot_id();

// Field 22 of /proc/<pid>/stat; nothing when the process does not exist.
std::optional<std::uint64_t> process_start_time(pid_t pid);

// True when `pid` is a process that has not ended (a zombie has) and started
// at `start_time`.
bool process_running(pid_t pid, std::uint64_t start_time);

// True when `pid` is a child of this process that started at `start_time`,
// running or exited and not yet collected.
bool is_own_child(pid_t pid, std::uint64_t start_time);

// True when `pid`, started at `start_time` and running or exited and not
// yet collected, leads its own session and process group.
bool leads_own_session(pid_t pid, std::uint64_t start_time);

// True when `pid`, running and started at `start_time`, runs `program`: its
// executable is that file, or one of its first three arguments names it (a
// script run by its interpreter). What lets a record be trusted to end a
// process: an unrelated process that a record names runs no package's
// program.
bool runs_program(pid_t pid, std::uint64_t start_time, const std::string& program);

// "<device>:<inode>" of the directory; empty when it does not exist. Tells a
// replaced install directory from the one a process was started in.
std::string directory_id(const std::string& path);

enum class ProcessState {
  kRunning,
  kExited,  // a child of this process that exited, not yet collected
  kGone,    // another parent's process that no longer runs: its exit status cannot be known
};

// Tells which of the three the process is, without collecting a child: until
// end_process collects it, its pid stays its own and names its group.
ProcessState check_process(const PackageProcess& process);

// Ends the process and, when it leads a group, every member of the group,
// also when the leader has exited already: SIGTERM, a check every `poll`
// until `grace` has passed, then SIGKILL and a wait without a limit for the
// leader and the group. A child is collected. A process that is no longer the
// one recorded, and a group none of whose members is left, is not signalled.
// True when the leader had ended already and left members of its group
// running, which were then ended.
bool end_process(const PackageProcess& process, std::chrono::milliseconds grace, std::chrono::milliseconds poll);

}  // namespace velmarch
