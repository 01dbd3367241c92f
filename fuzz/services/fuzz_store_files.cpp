// Feeds arbitrary bytes, as files a crash, a full disk or a hand left
// behind, to what the daemon reads when it starts. The first input byte
// chooses the file, the rest is its text:
//   0  registry.json, read from disk as the package store reads it;
//   1  runtime.json and its journal, split at the first NUL byte;
//   2  config.json, decoded over the daemon's settings table.
// Nothing may throw. What was read must be written out again as a file that
// reads back to itself, and, for the settings, without a note.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "RurarEzivudApp/config/config_fields.h"
#include "framework/config/json_config_codec.h"
#include "framework/json/json_value.h"
#include "framework/services/package_registry.h"
#include "framework/services/package_runtime.h"
#include "framework/system/files.h"
#include "fuzz/support/forms.h"
#include "fuzz/support/work_dir.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text = "") {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size() > 400 ? 400 : text.size()), text.data());
  std::abort();
}

void put(const std::string& path, std::string_view text) {
  if (!velmarch::replace_file(path, text).ok()) fail("a file could not be written", path);
}

void registry_file(const std::string& text) {
  const std::string path = fuzz_support::work_dir() + "/registry.json";
  put(path, text);
  bool whole = false;
  const velmarch::PackageRegistry read = velmarch::read_registry_file(path, &whole);
  bool is_array = false;
  try {
    is_array = velmarch::json::Value::parse(text).is_array();
  } catch (const std::exception&) {
  }
  if (whole != is_array) fail("a file taken as whole or damaged against its text", text);
  const std::string first = velmarch::encode_registry(read);
  if (velmarch::encode_registry(velmarch::decode_registry(text)) != first) fail("read unlike decoded", text);
  for (const auto& [name, entry] : read) {
    if (entry.name != name) fail("an entry under another name", name);
  }
  const std::string again = velmarch::encode_registry(velmarch::decode_registry(first));
  if (velmarch::encode_registry(velmarch::decode_registry(again)) != again) fail("a written registry differs", again);
}

void runtime_file(const std::string& text) {
  const std::string path = fuzz_support::work_dir() + "/runtime.json";
  const std::size_t nul = text.find('\0');
  put(path, text.substr(0, nul));
  put(path + ".journal", nul == std::string::npos ? "" : text.substr(nul + 1));
  const velmarch::RuntimeFile read = velmarch::read_runtime_file(path);
  for (const auto& [name, process] : read.processes) {
    if (name.empty() || process.pid <= 0) fail("a record without a name or a pid", text);
  }
  const std::string first = velmarch::encode_runtime(read);
  const std::string again = velmarch::encode_runtime(velmarch::decode_runtime(first));
  if (velmarch::encode_runtime(velmarch::decode_runtime(again)) != again) fail("a written runtime file differs", again);
}

void config_file(const std::string& text) {
  const velmarch::config::JsonConfigCodec codec;
  velmarch::config::Config table(rurarezivud::config::K_ALL_FIELDS);
  codec.decode(text, table);
  std::string written;
  try {
    written = codec.encode(table);
  } catch (const std::exception& e) {
    fail("settings read could not be written", e.what());
  }
  velmarch::config::Config again(rurarezivud::config::K_ALL_FIELDS);
  const velmarch::config::DecodeReport report = codec.decode(written, again);
  if (!report.issues.empty()) fail("settings written read back with a note", report.issues.front().message);
  if (codec.encode(again) != written) fail("settings written read back differently", written);
}

using Form = void (*)(const std::string&);

constexpr Form K_FORMS[] = {registry_file, runtime_file, config_file};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_support::run_form(K_FORMS, data, size);
}
