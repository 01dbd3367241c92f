// Small file-system helpers over POSIX calls. Paths are byte strings with '/'
// as the only separator and are never normalised. No function throws except
// on allocation failure.
//
// Here: paths as text, and single questions to the file system about one
// entry (what it is, its size, a directory's entries) or one directory made.
// Whatever opens a file, reads or writes its content, or makes or removes a
// whole tree is framework/system/files'.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace fs_tools {

// a + "/" + b, or a + b when a is empty or already ends in '/'.
std::string join_path(const std::string& a, const std::string& b);

// Parent directory of `path` (one slash cut), made absolute against the
// working directory; the working directory itself for an empty path.
std::string dir_name(const std::string& path);

// Text after the last slash; the whole path when it holds none.
std::string file_name(const std::string& path);

// Creates one directory level with `mode` (umask applies). True when `path`
// is a directory afterwards; a missing parent fails.
bool make_dir_once(const std::string& path, unsigned short mode);

// lstat-based tests: symbolic links are never followed.
bool is_dir(const std::string& path);
bool is_reg(const std::string& path);
bool path_exists(const std::string& path);

// Size in bytes (stat, following links); 0 with `ec` set to errno on failure.
std::uint64_t file_size(const std::string& path, std::error_code& ec);

// Full paths of the entries of `dir` (not "." or "..") whose names match the
// shell glob `pattern`, in directory-stream order; empty when unreadable.
std::vector<std::string> list_dir_fs(const std::string& dir, const std::string& pattern);

// join_path(dir, name) for every entry of `dir` but "." and "..".
std::vector<std::string> list_dirs(const std::string& dir);

}  // namespace fs_tools
