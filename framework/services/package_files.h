// The tool and file-system steps of installing and removing a package that
// go beyond whole files (framework/system/files.h): tar, the checksum tool,
// lifecycle scripts and the checks of an unpacked tree. None of them touches
// the package manager's state; a shell command carries each value as one
// quoted word.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmarch {

class ChildGroups;

struct ToolResult {
  // The tool's exit status (128 + N when signal N ended it, 127 when it was
  // not found on PATH or could not start); -1 when nothing could be run.
  int status = -1;
  std::string error;  // the tool's standard error (its end, when long), or why it could not run

  bool ok() const { return status == 0; }
};

// Extracts the tar archive at `archive` into `dir` (gzip-compressed when
// `gzip`), without restoring owners when running as root. tar runs in `dir`
// and is given no directory name, so a backslash or a leading dash in one
// means nothing to it; a relative `archive` is taken from the current
// directory. Standard error is captured into the result. With `groups`, tar
// runs in a process group of its own entered into that set, so that ending
// the set ends it with whatever it started; once the set is aborted it does
// not start.
ToolResult extract_tar(const std::string& archive, const std::string& dir, bool gzip,
                       ChildGroups* groups = nullptr);

// The most of a tool's reason tar_reason gives.
inline constexpr std::size_t K_TAR_REASON_BYTES = 512;

// Why the failed `tar` run says it failed: the last line of its standard
// error other than its closing words ("Exiting with failure status due to
// previous errors", "Error is not recoverable: exiting now", "Child returned
// status N"), or the last line when all are such, with control bytes as
// blanks and cut to at most K_TAR_REASON_BYTES at a character's start;
// empty when tar wrote nothing.
std::string tar_reason(const ToolResult& tar);

// Lower-case hexadecimal SHA-256 of the file, read on the standard input of
// "sha256sum", else of "shasum -a 256" (where only that is installed);
// nothing when neither printed a digest. `groups` as for extract_tar.
std::optional<std::string> sha256_of_file(const std::string& path, ChildGroups* groups = nullptr);

// The lower-case hexadecimal SHA-256 of each of `files` (paths relative to
// `dir`, each starting "./"), read by one run of "sha256sum FILE..." in
// `dir` (one for each 64 KiB of names), else of "shasum -a 256 FILE..."
// where sha256sum is not installed;
// the tool leads a process group of its own, entered into `groups` (when
// given) while it runs. By file, of those the tool printed a digest of (not
// those it could not read); nothing when no tool ran to its end, as when
// `groups` is aborted, and then `*why` (when given) says why.
std::optional<std::map<std::string, std::string>> sha256_of_files(const std::string& dir,
                                                                  const std::vector<std::string>& files,
                                                                  ChildGroups* groups = nullptr,
                                                                  std::string* why = nullptr);

// How much of the end of a lifecycle script's output is kept.
inline constexpr std::size_t K_SCRIPT_OUTPUT_TAIL = 2048;

struct ScriptRun {
  int status = -1;  // the shell's status (0 = success), -1 when none could run
  // The last lines of what the script wrote, standard output and error as
  // they came: at most K_SCRIPT_OUTPUT_TAIL bytes, from the start of a line
  // when more came, control bytes but line feed and tab as blanks, without
  // the final line feeds.
  std::string output_tail;

  bool ok() const { return status == 0; }
};

// Runs `sh script` in `directory` with the package's DOVRA_ variables added to
// this process's environment. What the script writes goes to this process's
// standard error as it comes, and its end into the result. The run ends when
// the script's shell has ended, whatever it left running. The script runs
// in a process group of its own, entered into `groups` (when given) while it
// runs; a SIGTERM to that group, or the end of this process, ends the script
// and what it started in its group: SIGTERM, then SIGKILL once `grace` has
// passed. Once `groups` is aborted no script starts (status -1).
ScriptRun run_lifecycle_script(const std::string& directory, const std::string& script,
                               const std::string& name, const std::string& version,
                               const std::string& arch, const std::string& install_path,
                               const std::string& action, ChildGroups* groups = nullptr,
                               std::chrono::seconds grace = std::chrono::seconds(3));

// The first entry below `dir` that is a symbolic link or a regular file with
// more than one link, as its path relative to `dir`; nothing when there is
// none. Links are never followed.
std::optional<std::string> find_linked_file(const std::string& dir);

enum class ScriptCheck { kAbsent, kUsable, kRefused };

// Whether dir/name is a lifecycle script to run: absent when nothing (or a
// dangling link) is there; usable when it resolves to a regular file strictly
// inside `dir`, itself resolved; refused otherwise, as a script brought in
// through a link to elsewhere or something that is no file.
ScriptCheck check_lifecycle_script(const std::string& dir, const std::string& name);

// The first entry below `dir` that is neither a regular file, a directory nor
// a symbolic link, as "<path relative to dir> (a character device)" and the
// like for block devices, FIFOs and sockets; nothing when there is none.
// Links are never followed.
std::optional<std::string> find_special_file(const std::string& dir);

// Why `program`, a package's executable in `install_dir`, cannot be run,
// found without running it: "install directory <dir> is missing", "<program>
// is missing", "... is not a file", "... is empty - the install is damaged",
// "... is not executable". Nothing when it can.
std::optional<std::string> program_defect(const std::string& install_dir, const std::string& program);

// True when `relative` is a relative path none of whose components is "..",
// so that inside a tree without links it names nothing outside it.
bool stays_inside(std::string_view relative);

// True when `path` is `dir` + "/" + one or more components, none of them
// empty, "." or "..", judged by the text alone.
bool lies_below(const std::string& dir, const std::string& path);

}  // namespace velmarch
