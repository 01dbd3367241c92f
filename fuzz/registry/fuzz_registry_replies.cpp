// Feeds arbitrary bytes to what reads the registry's replies and the
// bootstrap list. The first input byte chooses the form, the rest is the
// text:
//   0  curl's output, a body and the report after it: the report is taken
//      off whole or not at all, and the failure it tells keeps its texts
//      within their bound;
//   1  an error reply's body: its text is one line within its bound, and
//      valid UTF-8 when the body is and is no JSON;
//   2  a version list: the newest build of one arch is the first of the
//      largest versions of that arch, as a plain reading finds it;
//   3  three version texts, split at line feeds: the order is a total
//      preorder agreeing with the keys, and a key written out reads back
//      to itself;
//   4  a bootstrap list, installed against a package store with nothing
//      in it and downloads that cannot start: every entry is logged as
//      skipped or as a failed install, in order.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "RurarEzivudApp/registry/package_fetcher.h"
#include "RurarEzivudApp/registry/registry_client.h"
#include "RurarEzivudApp/registry/self_updater.h"
#include "framework/json/json_value.h"
#include "framework/services/package_manager_service.h"
#include "framework/system/files.h"
#include "fuzz/support/forms.h"
#include "fuzz/support/utf8.h"
#include "fuzz/support/work_dir.h"
#include "tests/support/capturing_logger.h"

namespace {

using rurarezivud::RegistryClient;
using velmarch::json::Value;

[[noreturn]] void fail(const char* what, const std::string& text = "") {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size() > 400 ? 400 : text.size()), text.data());
  std::abort();
}

void check_answer_text(const std::string& text) {
  if (text.size() > RegistryClient::K_MAX_ANSWER_BYTES) fail("an answer's text beyond its bound", text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) fail("a control byte in an answer's text", text);
    if (b == ' ' && (i == 0 || i + 1 == text.size() || text[i + 1] == ' ')) fail("an answer's blanks", text);
  }
}

void curl_output(const std::string& input) {
  std::string output = input;
  const RegistryClient::CurlOutcome outcome = RegistryClient::take_outcome(output);
  if (outcome.reported) {
    if (output != input.substr(0, input.rfind('\n'))) fail("a report taken off not at the last line feed", input);
  } else if (output != input) {
    fail("output changed though no report was read", input);
  }
  const RegistryClient::ListingFailure failure = RegistryClient::failure_of(outcome, output);
  check_answer_text(failure.reason);
  check_answer_text(failure.registry_text);
  RegistryClient::describe(failure);
}

void answer_body(const std::string& body) {
  const std::string text = RegistryClient::answer_text(body);
  check_answer_text(text);
  if (!fuzz_support::valid_utf8(body)) return;
  try {
    Value::parse(body);
    return;
  } catch (const std::exception&) {
  }
  if (!fuzz_support::valid_utf8(text)) fail("an answer's text of a UTF-8 body is no UTF-8", body);
}

void version_list(const std::string& body) {
  static const std::string K_ARCH = "arm64";
  std::string error;
  const std::string latest = rurarezivud::latest_build(body, K_ARCH, &error);
  std::vector<std::string> versions;
  try {
    const Value list = Value::parse(body).at("versions");
    for (const Value& build : list.as_array()) {
      const std::string version = build.at("version").as_string("");
      if (build.at("arch").as_string("") == K_ARCH && !version.empty()) versions.push_back(version);
    }
  } catch (const std::exception&) {
    if (!latest.empty() || error.rfind("malformed registry response: ", 0) != 0) fail("a list not JSON", body);
    return;
  }
  if (versions.empty()) {
    if (!latest.empty() || error != "no build for arch \"arm64\" found in registry") fail("no build, yet", body);
    return;
  }
  if (!error.empty()) fail("an error beside a build", body);
  std::size_t first_largest = 0;
  for (std::size_t i = 1; i < versions.size(); ++i) {
    if (rurarezivud::compare_semver(versions[i], versions[first_largest]) > 0) first_largest = i;
  }
  if (latest != versions[first_largest]) fail("not the first of the newest builds", body);
}

std::string key_text(const rurarezivud::SemverKey& key) {
  std::string text = std::to_string(key.major) + "." + std::to_string(key.minor) + "." + std::to_string(key.patch);
  if (key.is_dev) text += "-dev." + std::to_string(key.dev_number);
  return text;
}

void version_texts(const std::string& input) {
  std::vector<std::string> texts;
  for (std::size_t at = 0; texts.size() < 3;) {
    const std::size_t end = input.find('\n', at);
    texts.push_back(input.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? input.size() : end + 1;
  }
  using rurarezivud::compare_semver;
  for (const std::string& a : texts) {
    const rurarezivud::SemverKey key = rurarezivud::parse_semver_key(a);
    if (compare_semver(a, a) != 0) fail("a version unlike itself", a);
    const rurarezivud::SemverKey again = rurarezivud::parse_semver_key(key_text(key));
    if (compare_semver(key, again) != 0 || key.is_dev != again.is_dev || key.dev_number != again.dev_number) {
      fail("a key written out reads back differently", a + " -> " + key_text(key));
    }
    for (const std::string& b : texts) {
      const int ab = compare_semver(a, b);
      if (ab != -compare_semver(b, a)) fail("the order is not antisymmetric", a + " / " + b);
      if (ab != compare_semver(key, rurarezivud::parse_semver_key(b))) fail("texts and keys disagree", a + " / " + b);
      if (rurarezivud::is_semver_newer(a, b) != (ab > 0)) fail("newer disagrees with the order", a + " / " + b);
      for (const std::string& c : texts) {
        if (ab <= 0 && compare_semver(b, c) <= 0 && compare_semver(a, c) > 0) fail("the order is not transitive", a);
      }
    }
  }
}

// A store with nothing installed and downloads that cannot start, made once.
struct Bootstrap {
  Bootstrap() {
    downloads = dir + "/downloads";
    list = dir + "/list.json";
    if (!velmarch::make_private_dir(downloads, "downloads").ok()) fail("no downloads directory");
    packages = new velmarch::PackageManagerService(dir + "/store", std::chrono::hours(24));
    cannot_start.abort_all();
  }
  const std::string dir = fuzz_support::work_dir();
  std::string downloads;
  std::string list;
  RegistryClient registry{"http://127.0.0.1:9"};
  RegistryClient::Transfers cannot_start;
  velmarch::PackageManagerService* packages;  // left to the process's end
};

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

void bootstrap_list(const std::string& text) {
  static Bootstrap* const bootstrap = new Bootstrap;
  if (!velmarch::replace_file(bootstrap->list, text).ok()) fail("the list could not be written");
  test_support::CapturingLogger log;
  rurarezivud::PackageFetcher(bootstrap->downloads, bootstrap->registry, *bootstrap->packages, &bootstrap->cannot_start)
      .apply_bootstrap_list(bootstrap->list, log);
  const std::vector<test_support::CapturingLogger::Line> lines = log.lines();
  std::size_t at = 0;
  const auto expect = [&](LogLevel level, const std::string& prefix) {
    if (at >= lines.size() || lines[at].first != level || !starts_with(lines[at].second, prefix)) {
      fail("not the expected log line", prefix + " / " + (at < lines.size() ? lines[at].second : "(none)"));
    }
    ++at;
  };
  Value parsed;
  try {
    parsed = Value::parse(text);
  } catch (const std::exception&) {
    expect(LogLevel::ERROR, "bootstrap package list at " + bootstrap->list + " is not valid JSON: ");
  }
  for (const Value& entry : parsed.as_array()) {
    const std::string name = entry.at("name").as_string("");
    if (name.empty() || entry.at("version").as_string("").empty() || entry.at("arch").as_string("").empty()) {
      expect(LogLevel::WARNING, "bootstrap package list: skipping entry missing name/version/arch");
      continue;
    }
    expect(LogLevel::INFO, "bootstrap: installing " + name + " ");
    expect(LogLevel::ERROR, "bootstrap: failed to install " + name + ": fetch_install: ");
  }
  if (at != lines.size()) fail("more log lines than entries", lines[at].second);
}

using Form = void (*)(const std::string&);

constexpr Form K_FORMS[] = {curl_output, answer_body, version_list, version_texts, bootstrap_list};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_support::run_form(K_FORMS, data, size);
}
