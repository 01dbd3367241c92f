// A package artifact, as the package manager installs it and the
// self-updater takes a new build from it: a gzip-compressed tar holding
// manifest.json (any JSON document) and payload.tar (a tar of the package's
// files). Both come from outside, so unpacking one refuses what could be
// written or read through later: a symbolic link or a file of several names,
// and a device node, FIFO or socket, in the artifact and again in the
// payload. The manifest's text "sha256" (lower-case hexadecimal, compared
// exactly), when present and not empty, is the digest of payload.tar.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "framework/json/json_value.h"
#include "framework/services/package_files.h"

namespace velmarch {

// The largest manifest.json read.
inline constexpr std::size_t K_MAX_MANIFEST_BYTES = 16 * 1024 * 1024;

// Why an artifact was refused, for the caller to tell in its own words.
struct ArtifactFailure {
  enum class Kind {
    kNoArtifact,    // the artifact is no regular file that can be read
    kUnpack,        // tar could not unpack it (or the payload); `tar` says why
    kLink,          // a symbolic link or a file of several names came out; detail: its path
    kSpecialFile,   // a device node, FIFO or socket came out; detail: "<path> (a FIFO)" and the like
    kNoManifest,    // no regular manifest.json of at most K_MAX_MANIFEST_BYTES
    kBadManifest,   // manifest.json is no JSON; detail: the parser's message
    kNoPayload,     // no regular payload.tar
    kChecksum,      // payload.tar's digest is not the manifest's "sha256", or none could be had
  };
  Kind kind = Kind::kNoArtifact;
  // For kUnpack, kLink and kSpecialFile: it was the payload, not the artifact.
  bool in_payload = false;
  std::string detail;  // paths relative to the directory
  ToolResult tar;      // for kUnpack
};

// Unpacks the artifact at `artifact` (a link to a regular file counts) into
// the existing directory `dir`, reads and parses its manifest.json into
// *manifest, checks payload.tar against the manifest's "sha256", and unpacks
// payload.tar into `dir` too, so that a payload file of an artifact member's
// name replaces it on disk. The failure, in that order of steps; nothing
// when the artifact was unpacked whole. What was unpacked stays in `dir`
// either way. `groups` as for extract_tar: tar and the checksum tool run in
// that set.
std::optional<ArtifactFailure> unpack_artifact(const std::string& artifact, const std::string& dir,
                                               json::Value* manifest, ChildGroups* groups = nullptr);

// Why the install directory `dir`, unpacked from an artifact whose manifest
// was recorded as `recorded`, no longer holds that artifact as the install
// left it, found without reading payload.tar: "install directory <dir> is
// missing", "... is a link, not a directory of the store - the install is
// damaged", "... is not a directory - ...", "<dir>/manifest.json is missing
// - ...", "... is not a file - ...", "... is not JSON (<parser's message>) -
// ...", "... names version <v>, not <recorded> - ..." (or name: where it
// names one, the recorded one's), "<dir>/payload.tar is missing - ...", "...
// is not a file - ...". Links are never followed. Nothing when none is so.
std::optional<std::string> installed_artifact_defect(const std::string& dir, const json::Value& recorded);

// The text installed_artifact_defect's caller tells when `dir`'s
// payload.tar does not have the digest its manifest names.
std::string payload_digest_defect(const std::string& dir);

// Whose words a refusal is told in.
enum class ArtifactReader {
  kInstaller,    // "install: " and the installer's texts
  kSelfUpdater,  // the self-updater's texts, which read a missing manifest as an empty one
};

// The text `reader` answers for `failure`:
//   failure                     installer ("install: " + ...)        self-updater
//   no artifact, artifact        "tar extraction failed"              "tar extraction failed"
//     unpack or link
//   payload unpack or link       "payload.tar extraction failed"      "payload.tar extraction failed"
//   (an unpack failure: either text, then ": " and tar_reason of `tar`, when tar said why)
//   special file                 "the package holds <detail> - only   as an unpack failure of its archive
//                                regular files and directories are
//                                installed"
//   no manifest                  "archive has no manifest.json"       "malformed manifest: <parser's message
//                                                                     for an empty text>"
//   bad manifest                 "malformed manifest: <detail>"       "malformed manifest: <detail>"
//   no payload                   "archive has no payload.tar"         "archive has no payload.tar"
//   checksum                     "checksum mismatch - refusing to     "checksum mismatch - refusing to
//                                install a corrupt/tampered artifact" install a corrupt/tampered update"
std::string describe_refusal(const ArtifactFailure& failure, ArtifactReader reader);

}  // namespace velmarch
