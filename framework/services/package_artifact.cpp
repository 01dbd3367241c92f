#include "framework/services/package_artifact.h"

#include <exception>
#include <utility>

#include "framework/system/files.h"
#include "fs_tools/fs_tools.h"

namespace velmarch {

namespace {

using Kind = ArtifactFailure::Kind;

// Unpacks one archive into `dir` and looks at everything below it.
std::optional<ArtifactFailure> unpack(const std::string& archive, const std::string& dir, bool payload) {
  ToolResult tar = extract_tar(archive, dir, !payload);
  if (!tar.ok()) return ArtifactFailure{Kind::kUnpack, payload, "", std::move(tar)};
  if (std::optional<std::string> linked = find_linked_file(dir)) {
    return ArtifactFailure{Kind::kLink, payload, std::move(*linked), {}};
  }
  if (std::optional<std::string> special = find_special_file(dir)) {
    return ArtifactFailure{Kind::kSpecialFile, payload, std::move(*special), {}};
  }
  return std::nullopt;
}

ArtifactFailure failure(Kind kind, std::string detail = "") { return ArtifactFailure{kind, false, std::move(detail), {}}; }

}  // namespace

std::optional<ArtifactFailure> unpack_artifact(const std::string& artifact, const std::string& dir,
                                               json::Value* manifest) {
  if (!open_regular_for_reading(artifact)) return failure(Kind::kNoArtifact);
  if (std::optional<ArtifactFailure> refused = unpack(artifact, dir, false)) return refused;

  const std::string manifest_path = fs_tools::join_path(dir, "manifest.json");
  if (!fs_tools::is_reg(manifest_path)) return failure(Kind::kNoManifest);
  const Result<std::string> text = read_file(manifest_path, K_MAX_MANIFEST_BYTES);
  if (!text.ok()) return failure(Kind::kNoManifest);
  try {
    *manifest = json::Value::parse(*text);
  } catch (const std::exception& e) {
    return failure(Kind::kBadManifest, e.what());
  }

  const std::string payload = fs_tools::join_path(dir, "payload.tar");
  if (!fs_tools::is_reg(payload) || !open_regular_for_reading(payload)) return failure(Kind::kNoPayload);
  const std::string want_digest = manifest->at("sha256").as_string("");
  if (!want_digest.empty()) {
    const std::optional<std::string> digest = sha256_of_file(payload);
    if (!digest || *digest != want_digest) return failure(Kind::kChecksum);
  }
  return unpack(payload, dir, true);
}

std::string describe_refusal(const ArtifactFailure& failure, ArtifactReader reader) {
  const bool installer = reader == ArtifactReader::kInstaller;
  const std::string prefix = installer ? "install: " : "";
  switch (failure.kind) {
    case Kind::kNoArtifact:
      break;
    case Kind::kSpecialFile:
      if (installer) {
        return prefix + "the package holds " + failure.detail + " - only regular files and directories are installed";
      }
      [[fallthrough]];
    case Kind::kUnpack:
    case Kind::kLink: {
      const std::string text = prefix + (failure.in_payload ? "payload.tar extraction failed" : "tar extraction failed");
      const std::string reason = failure.kind == Kind::kUnpack ? tar_reason(failure.tar) : std::string();
      return reason.empty() ? text : text + ": " + reason;
    }
    case Kind::kNoManifest:
      if (installer) return prefix + "archive has no manifest.json";
      try {
        json::Value::parse("");
      } catch (const std::exception& e) {
        return std::string("malformed manifest: ") + e.what();
      }
      break;
    case Kind::kBadManifest:
      return prefix + "malformed manifest: " + failure.detail;
    case Kind::kNoPayload:
      return prefix + "archive has no payload.tar";
    case Kind::kChecksum:
      return prefix + "checksum mismatch - refusing to install a corrupt/tampered " + (installer ? "artifact" : "update");
  }
  return prefix + "tar extraction failed";
}

}  // namespace velmarch
