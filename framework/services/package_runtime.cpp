#include "framework/services/package_runtime.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <sstream>
#include <thread>
#include <vector>

#include "framework/json/json_value.h"
#include "framework/system/errno_text.h"
#include "framework/system/file_layer.h"
#include "framework/system/files.h"
#include "platform/monotonic_clock.h"
#include "framework/system/process.h"

namespace velmarch {

namespace {

// The largest runtime file read, and the largest file of /proc.
constexpr std::size_t K_MAX_RUNTIME_FILE_BYTES = 16 * 1024 * 1024;
constexpr std::size_t K_MAX_PROC_FILE_BYTES = 64 * 1024;

std::string read_proc_file(const std::string& path) { return read_file(path, K_MAX_PROC_FILE_BYTES).value_or(""); }

std::string proc_path(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// The fields of /proc/<pid>/stat that tell one process from another. The
// command name before them may itself hold blanks and parentheses.
struct ProcStat {
  std::string state;  // field 3
  pid_t parent = 0;   // field 4
  pid_t group = 0;    // field 5
  pid_t session = 0;  // field 6
  std::uint64_t start_time = 0;  // field 22
};

std::optional<std::uint64_t> parse_u64(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string stat = read_proc_file(proc_path(pid, "stat"));
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(paren + 1));
  std::vector<std::string> fields;  // from field 3 on
  for (std::string f; fields.size() < 20 && rest >> f;) fields.push_back(f);
  if (fields.size() < 20) return std::nullopt;
  const std::optional<std::uint64_t> parent = parse_u64(fields[1]);
  const std::optional<std::uint64_t> group = parse_u64(fields[2]);
  const std::optional<std::uint64_t> session = parse_u64(fields[3]);
  const std::optional<std::uint64_t> start_time = parse_u64(fields[19]);
  if (!parent || !group || !session || !start_time) return std::nullopt;
  return ProcStat{fields[0], static_cast<pid_t>(*parent), static_cast<pid_t>(*group), static_cast<pid_t>(*session),
                  *start_time};
}

bool ended_state(const std::string& state) { return state == "Z" || state == "X" || state == "x"; }

void pause(std::chrono::milliseconds poll) { std::this_thread::sleep_for(poll); }

// True when a process of group `group` other than its leader, started at or
// after `since`, has not ended. Reads the stat of every process, so it is
// asked only once a cheaper check found the group.
bool group_member_runs(pid_t group, std::uint64_t since) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    const std::optional<std::uint64_t> pid = parse_u64(entry->d_name);
    if (!pid || *pid > INT_MAX || static_cast<pid_t>(*pid) == group) continue;
    const std::optional<ProcStat> stat = read_proc_stat(static_cast<pid_t>(*pid));
    found = stat && stat->group == group && !ended_state(stat->state) && stat->start_time >= since;
  }
  ::closedir(proc);
  return found;
}

// True when some process, ended or not, belongs to group `group`.
bool group_exists(pid_t group) { return signal_group(group, 0) || errno == EPERM; }

// Waits for an exited child so that its pid is free again.
void collect(const PackageProcess& process) {
  if (process.child) wait_child(process.pid);
}

// The end of one process and its group. Once the leader has ended, a child
// is collected at once: the id of its group stays reserved while any member
// of the group is left, so signal 0 tells whether one is, and /proc is read
// only then, to pass over members that have ended and await collection.
class ProcessEnd {
 public:
  explicit ProcessEnd(const PackageProcess& process) : process_(process) {}

  bool leader_ended() {
    if (!leader_ended_ && check_process(process_) != ProcessState::kRunning) {
      collect(process_);
      leader_ended_ = true;
    }
    return leader_ended_;
  }

  // The leader has ended and, when it leads a group, no member is left.
  bool done() {
    return leader_ended() && !(process_.leads_group && group_exists(process_.pid) &&
                               group_member_runs(process_.pid, process_.start_time));
  }

  // To the group when the process leads one, else (and while a child has
  // not yet formed its group) to the process alone. A child's pid stays its
  // own until it is collected; another parent's process is checked an
  // instant before.
  void signal(int sig) {
    if (process_.leads_group && signal_group(process_.pid, sig)) return;
    if (!leader_ended()) ::kill(process_.pid, sig);
  }

 private:
  const PackageProcess& process_;
  bool leader_ended_ = false;
};

}  // namespace

namespace {

std::string journal_path(const std::string& path) { return path + ".journal"; }

json::Value::Object record_of(const std::string& name, const PackageProcess& p) {
  return json::Value::Object{
      {"install_dir", json::Value(p.install_dir)},
      {"name", json::Value(name)},
      {"pid", json::Value(static_cast<double>(p.pid))},
      {"program", json::Value(p.program)},
      {"start_time", json::Value(static_cast<double>(p.start_time))},
      {"started_at", json::Value(static_cast<double>(p.started_at))},
  };
}

// Files the record `item` under its name in `processes`; a record without a
// name, a pid above 0 or a start time within 64 bits is passed over. A
// listed start beyond 64 bits reads as 0.
void take_record(const json::Value& item, PackageProcesses& processes) {
  const std::string name = item.at("name").as_string("");
  const double pid = item.at("pid").as_double(-1);
  const double start_time = item.at("start_time").as_double(0);
  // 2^64 and 2^63 are exactly representable.
  constexpr double K_TWO_TO_64 = 18446744073709551616.0;
  constexpr double K_TWO_TO_63 = 9223372036854775808.0;
  if (name.empty() || pid < 1 || pid > INT_MAX || !(start_time >= 0 && start_time < K_TWO_TO_64)) return;
  PackageProcess p;
  p.pid = static_cast<pid_t>(pid);
  p.start_time = static_cast<std::uint64_t>(start_time);
  const double started_at = item.at("started_at").as_double(0);
  if (started_at >= -K_TWO_TO_63 && started_at < K_TWO_TO_63) p.started_at = static_cast<std::int64_t>(started_at);
  p.program = item.at("program").as_string("");
  p.install_dir = item.at("install_dir").as_string("");
  processes.insert_or_assign(name, std::move(p));
}

// Applies the journal lines of `text` that belong to the boot of `runtime`.
void apply_journal(const std::string& text, RuntimeFile& runtime) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    json::Value item;
    try {
      item = json::Value::parse(line);
    } catch (const std::exception&) {
      continue;
    }
    if (item.at("boot_id").as_string("") == runtime.boot_id) take_record(item, runtime.processes);
  }
}

}  // namespace

std::string encode_runtime(const RuntimeFile& runtime) {
  std::vector<json::Value> items;
  items.reserve(runtime.processes.size());
  for (const auto& [name, p] : runtime.processes) items.emplace_back(record_of(name, p));
  return json::Value(json::Value::Object{{"boot_id", json::Value(runtime.boot_id)},
                                         {"processes", json::Value(std::move(items))}})
      .dump();
}

RuntimeFile decode_runtime(const std::string& text) {
  RuntimeFile runtime;
  json::Value doc;
  try {
    doc = json::Value::parse(text);
  } catch (const std::exception&) {
    return runtime;
  }
  runtime.boot_id = doc.at("boot_id").as_string("");
  const json::Value processes = doc.at("processes");
  for (const json::Value& item : processes.as_array()) take_record(item, runtime.processes);
  return runtime;
}

RuntimeFile read_runtime_file(const std::string& path) {
  const Result<std::string> text = read_file(path, K_MAX_RUNTIME_FILE_BYTES);
  if (!text) return {};
  RuntimeFile runtime = decode_runtime(*text);
  if (!runtime.boot_id.empty()) {
    apply_journal(read_file(journal_path(path), K_MAX_RUNTIME_FILE_BYTES).value_or(""), runtime);
  }
  return runtime;
}

Status write_runtime_file(const std::string& path, const RuntimeFile& runtime) {
  if (Status written = replace_file(path, encode_runtime(runtime)); !written.ok()) return written;
  // The file holds every record of the journal now; a journal left behind
  // holds only records the file has or processes that have ended.
  file_layer().remove(journal_path(path));
  return Status();
}

Status append_runtime_record(const std::string& path, const std::string& boot_id,
                                                 const std::string& name, const PackageProcess& process) {
  json::Value::Object record = record_of(name, process);
  record.emplace("boot_id", json::Value(boot_id));
  const std::string line = json::Value(std::move(record)).dump() + "\n";
  return file_layer().append_file(journal_path(path), line);
}

std::string current_boot_id() {
  std::string id = read_proc_file("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  const std::optional<ProcStat> stat = read_proc_stat(pid);
  if (!stat) return std::nullopt;
  return stat->start_time;
}

bool process_running(pid_t pid, std::uint64_t start_time) {
  const std::optional<ProcStat> stat = read_proc_stat(pid);
  return stat && !ended_state(stat->state) && stat->start_time == start_time;
}

bool is_own_child(pid_t pid, std::uint64_t start_time) {
  const std::optional<ProcStat> stat = read_proc_stat(pid);
  return stat && stat->parent == ::getpid() && stat->start_time == start_time;
}

bool leads_own_session(pid_t pid, std::uint64_t start_time) {
  const std::optional<ProcStat> stat = read_proc_stat(pid);
  return stat && stat->start_time == start_time && stat->group == pid && stat->session == pid;
}

bool runs_program(pid_t pid, std::uint64_t start_time, const std::string& program) {
  if (program.empty() || !process_running(pid, start_time)) return false;
  char exe[PATH_MAX];
  const ssize_t n = ::readlink(proc_path(pid, "exe").c_str(), exe, sizeof(exe) - 1);
  char resolved[PATH_MAX];
  if (n > 0 && ::realpath(program.c_str(), resolved) != nullptr && std::string(exe, static_cast<std::size_t>(n)) == resolved) {
    return process_running(pid, start_time);
  }
  const std::string cmdline = read_proc_file(proc_path(pid, "cmdline"));
  std::size_t at = 0;
  for (int i = 0; i < 3 && at < cmdline.size(); ++i) {
    const std::size_t end = std::min(cmdline.find('\0', at), cmdline.size());
    if (cmdline.compare(at, end - at, program) == 0) return process_running(pid, start_time);
    at = end + 1;
  }
  return false;
}

std::string directory_id(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

ProcessState check_process(const PackageProcess& process) {
  if (process.child) return child_ended(process.pid) ? ProcessState::kExited : ProcessState::kRunning;
  return process_running(process.pid, process.start_time) ? ProcessState::kRunning : ProcessState::kGone;
}

bool end_process(const PackageProcess& process, std::chrono::milliseconds grace, std::chrono::milliseconds poll) {
  ProcessEnd end(process);
  if (end.done()) return false;
  const bool left_behind = end.leader_ended();
  end.signal(SIGTERM);
  const MonotonicClock& clock = MonotonicClock::process();
  const auto deadline = clock.now() + grace;
  while (!end.done() && clock.now() < deadline) pause(poll);
  if (!end.done()) {
    end.signal(SIGKILL);
    const std::chrono::milliseconds short_poll = std::min(poll, std::chrono::milliseconds(5));
    while (!end.done()) pause(short_poll);
  }
  return left_behind;
}

}  // namespace velmarch
