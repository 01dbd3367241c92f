// Builds a package artifact from arbitrary bytes and unpacks it as the
// installer and the self-updater do. The first input byte says whether the
// artifact holds manifest.json and payload.tar and which kind of entry it
// holds besides; the rest, split at NUL bytes, is the manifest's text, that
// entry's name, then the payload's entries, each a field of its type
// character and name followed by one of its data (a link's target).
// Whatever the artifact holds, the refusal must come at the first step
// that can refuse it, be told in both readers' words, and an artifact
// unpacked whole must leave no link or special file and hold the manifest
// as parsed.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json/json_value.h"
#include "framework/services/package_artifact.h"
#include "framework/services/package_files.h"
#include "framework/system/files.h"
#include "fuzz/support/tar_writer.h"
#include "fuzz/support/work_dir.h"

namespace {

using velmarch::ArtifactFailure;
using Kind = ArtifactFailure::Kind;
using velmarch::json::Value;

[[noreturn]] void fail(const char* what, const std::string& text = "") {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size() > 400 ? 400 : text.size()), text.data());
  std::abort();
}

std::vector<std::string_view> fields_of(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t nul = text.find('\0');
    fields.push_back(text.substr(0, nul));
    if (nul == std::string_view::npos) return fields;
    text.remove_prefix(nul + 1);
  }
}

constexpr char K_TYPES[] = {'0', '5', '2', '1', '6', '3'};

bool artifact_step(const ArtifactFailure& f) {
  return !f.in_payload && (f.kind == Kind::kUnpack || f.kind == Kind::kLink || f.kind == Kind::kSpecialFile);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string& work = fuzz_support::work_dir();
  const std::uint8_t flags = data[0];
  const bool with_manifest = (flags & 1) != 0;
  const bool with_payload = (flags & 2) != 0;
  const unsigned extra = (flags >> 2) % (sizeof(K_TYPES) + 1);  // 0: none
  const std::vector<std::string_view> fields = fields_of({reinterpret_cast<const char*>(data + 1), size - 1});
  const std::string manifest_text(fields[0]);
  // Never the name of the manifest or the payload.
  const std::string extra_name = "extra-" + std::string(fields.size() > 1 ? fields[1] : "");

  fuzz_support::TarWriter payload;
  bool payload_linked = false;
  for (std::size_t i = 2; i < fields.size(); i += 2) {
    const std::string_view head = fields[i];
    const char type = head.empty() ? '0' : K_TYPES[static_cast<unsigned char>(head[0]) % sizeof(K_TYPES)];
    const std::string_view name = head.empty() ? "file" : head.substr(1);
    const std::string_view body = i + 1 < fields.size() ? fields[i + 1] : "";
    payload_linked = payload_linked || type == '1' || type == '2' || type == '6' || type == '3';
    payload.add(type, name.empty() ? "file" : name, body, body);
  }
  fuzz_support::TarWriter artifact;
  if (with_manifest) artifact.add('0', "manifest.json", manifest_text);
  if (with_payload) artifact.add('0', "payload.tar", payload.finish());
  if (extra != 0) artifact.add(K_TYPES[extra - 1], extra_name, "x", "manifest.json");

  const std::string artifact_path = work + "/artifact.tar.gz";
  const std::string extract = work + "/extract";
  if (!velmarch::replace_file(artifact_path, fuzz_support::gzip_stored(artifact.finish())).ok()) fail("no artifact");
  velmarch::remove_tree(extract);
  if (!velmarch::make_private_dir(extract, "extract").ok()) fail("no extract directory");
  Value manifest;
  const std::optional<ArtifactFailure> refused = velmarch::unpack_artifact(artifact_path, extract, &manifest);

  std::optional<Value> parsed;
  std::string parser_message;
  try {
    parsed = Value::parse(manifest_text);
  } catch (const std::exception& e) {
    parser_message = e.what();
  }
  const bool extra_refused = extra >= 3;  // a link, a FIFO or a device node beside the manifest
  if (!refused) {
    if (!with_manifest || !with_payload || extra_refused || payload_linked) fail("an artifact taken that is refused");
    if (!parsed || manifest.dump() != parsed->dump()) fail("the manifest is not as parsed", manifest_text);
    if (velmarch::find_linked_file(extract) || velmarch::find_special_file(extract)) fail("a link or special file");
    if (const std::string digest = manifest.at("sha256").as_string(""); !digest.empty()) {
      const std::string copy = work + "/payload.tar";
      if (!velmarch::replace_file(copy, payload.finish()).ok()) fail("no payload copy");
      if (velmarch::sha256_of_file(copy) != digest) fail("a payload taken against its digest", digest);
    }
  } else {
    const ArtifactFailure& f = *refused;
    if (f.kind == Kind::kNoArtifact) fail("a regular artifact not taken as one");
    if (extra_refused && !artifact_step(f)) fail("a refused entry not refused with the artifact", manifest_text);
    if (!artifact_step(f)) {
      if (!with_manifest && f.kind != Kind::kNoManifest) fail("no manifest, yet", manifest_text);
      if (with_manifest && !parsed && (f.kind != Kind::kBadManifest || f.detail != parser_message)) {
        fail("a manifest that is no JSON, yet", manifest_text);
      }
      if (f.kind == Kind::kBadManifest && parsed) fail("a manifest that parses refused", manifest_text);
      if (f.kind == Kind::kNoPayload && with_payload) fail("a payload present not found");
    }
    for (const auto reader : {velmarch::ArtifactReader::kInstaller, velmarch::ArtifactReader::kSelfUpdater}) {
      const std::string text = velmarch::describe_refusal(f, reader);
      if (text.empty() || (reader == velmarch::ArtifactReader::kInstaller && text.rfind("install: ", 0) != 0)) {
        fail("a refusal not told", text);
      }
    }
  }
  velmarch::remove_tree(extract);
  return 0;
}
