// Package artifacts built with the real tar, gzip and sha256sum, unpacked
// and refused, and each refusal in the installer's and the self-updater's
// words.
#include "framework/services/package_artifact.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/system/files.h"
#include "framework/system/shell_command.h"
#include "tests/support/temp_dir.h"

namespace velmarch {
namespace {

using Kind = ArtifactFailure::Kind;

class PackageArtifact : public ::testing::Test {
 protected:
  // An artifact whose payload holds bin/run and data/file.txt; `change`
  // runs in the work directory (art/ the artifact's members, payload/ the
  // payload's files) before payload.tar is packed, `manifest` is written
  // with "@SUM@" replaced by payload.tar's digest, and `after` runs before
  // the artifact is packed.
  std::string make(const std::string& change, const std::string& manifest, const std::string& after = "") {
    const std::string work = dir_.path("work-" + std::to_string(++made_));
    const std::string out = work + ".tar.gz";
    const std::string script =
        "set -e; mkdir -p " + shell_word(work) + " && cd " + shell_word(work) +
        " && mkdir -p art payload/bin payload/data && echo run > payload/bin/run && echo data > payload/data/file.txt; " +
        change + "\ntar -cf art/payload.tar -C payload .; sum=$(sha256sum < art/payload.tar | cut -d' ' -f1); printf '%s' " +
        shell_word(manifest) + " | sed \"s/@SUM@/$sum/\" > art/manifest.json; " + after +
        "\ntar -czf " + shell_word(out) + " -C art .";
    EXPECT_TRUE(run_shell(script).ok()) << script;
    return out;
  }

  std::string unpacked() const { return dir_.path("unpacked-" + std::to_string(made_)); }

  test_support::TempDir dir_;
  int made_ = 0;
};

TEST_F(PackageArtifact, UnpacksBothArchivesAndReturnsTheArtifactsManifest) {
  const std::string artifact =
      make("echo '{\"from\":\"payload\"}' > payload/manifest.json", R"({"executable":"bin/run","sha256":"@SUM@"})");
  ASSERT_TRUE(mkdir_recursive(unpacked()));
  json::Value manifest;
  const std::optional<ArtifactFailure> refused = unpack_artifact(artifact, unpacked(), &manifest);
  ASSERT_FALSE(refused) << describe_refusal(*refused, ArtifactReader::kInstaller);
  EXPECT_EQ(manifest.at("executable").as_string(""), "bin/run");
  EXPECT_EQ(read_file(unpacked() + "/bin/run", 100).value_or(""), "run\n");
  EXPECT_EQ(read_file(unpacked() + "/data/file.txt", 100).value_or(""), "data\n");
  // The payload's own manifest.json replaced the artifact's on disk only.
  EXPECT_EQ(read_file(unpacked() + "/manifest.json", 100).value_or(""), "{\"from\":\"payload\"}\n");
}

TEST_F(PackageArtifact, EachRefusalInBothReadersWords) {
  const std::string good = R"({"executable":"bin/run","sha256":"@SUM@"})";
  const std::string only = " - only regular files and directories are installed";
  struct Case {
    const char* what;
    std::string change;
    std::string manifest;
    std::string after;
    Kind kind;
    bool in_payload;
    std::string installer;
    std::string self_updater;
  };
  const Case cases[] = {
      {"a link beside the manifest", "ln -s /etc art/etc", good, "", Kind::kLink, false,
       "install: tar extraction failed", "tar extraction failed"},
      {"a file of two names", "echo x > art/one && ln art/one art/two", good, "", Kind::kLink, false,
       "install: tar extraction failed", "tar extraction failed"},
      {"a link in the payload", "ln -s /etc payload/bin/etc", good, "", Kind::kLink, true,
       "install: payload.tar extraction failed", "payload.tar extraction failed"},
      {"a FIFO beside the manifest", "mkfifo art/pipe", good, "", Kind::kSpecialFile, false,
       "install: the package holds pipe (a FIFO)" + only, "tar extraction failed"},
      {"a FIFO in the payload", "mkfifo payload/data/pipe", good, "", Kind::kSpecialFile, true,
       "install: the package holds data/pipe (a FIFO)" + only, "payload.tar extraction failed"},
      {"no manifest", "", good, "rm art/manifest.json", Kind::kNoManifest, false,
       "install: archive has no manifest.json", "malformed manifest: tiny_json: unexpected end of input"},
      {"a manifest that is no JSON", "", R"({"name":)", "", Kind::kBadManifest, false,
       "install: malformed manifest: tiny_json: unexpected end of input",
       "malformed manifest: tiny_json: unexpected end of input"},
      {"no payload", "", good, "rm art/payload.tar", Kind::kNoPayload, false, "install: archive has no payload.tar",
       "archive has no payload.tar"},
      {"another digest", "", R"({"sha256":"0000000000000000000000000000000000000000000000000000000000000000"})", "",
       Kind::kChecksum, false, "install: checksum mismatch - refusing to install a corrupt/tampered artifact",
       "checksum mismatch - refusing to install a corrupt/tampered update"},
      {"the digest in upper case", "", good, "sed -i 's/\\(\"sha256\":\"\\)\\([0-9a-f]*\\)/\\1\\U\\2/' art/manifest.json",
       Kind::kChecksum, false, "install: checksum mismatch - refusing to install a corrupt/tampered artifact",
       "checksum mismatch - refusing to install a corrupt/tampered update"},
      {"a payload that is no tar", "", R"({"executable":"bin/run"})", "echo text > art/payload.tar", Kind::kUnpack,
       true, "install: payload.tar extraction failed: tar: This does not look like a tar archive",
       "payload.tar extraction failed: tar: This does not look like a tar archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string artifact = make(c.change, c.manifest, c.after);
    ASSERT_TRUE(mkdir_recursive(unpacked()));
    json::Value manifest;
    const std::optional<ArtifactFailure> refused = unpack_artifact(artifact, unpacked(), &manifest);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, c.kind);
    EXPECT_EQ(refused->in_payload, c.in_payload);
    EXPECT_EQ(describe_refusal(*refused, ArtifactReader::kInstaller), c.installer);
    EXPECT_EQ(describe_refusal(*refused, ArtifactReader::kSelfUpdater), c.self_updater);
  }
  // An artifact that is no gzip tar, and none at all.
  test_support::write_file(dir_.path("plain.tar.gz"), "not an archive");
  json::Value manifest;
  const std::optional<ArtifactFailure> plain = unpack_artifact(dir_.path("plain.tar.gz"), dir_.path(""), &manifest);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->kind, Kind::kUnpack);
  EXPECT_FALSE(plain->in_payload);
  EXPECT_NE(plain->tar.status, 0);
  EXPECT_EQ(describe_refusal(*plain, ArtifactReader::kInstaller),
            "install: tar extraction failed: gzip: stdin: not in gzip format");
  const std::optional<ArtifactFailure> missing = unpack_artifact(dir_.path("missing.tar.gz"), dir_.path(""), &manifest);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, Kind::kNoArtifact);
  EXPECT_EQ(describe_refusal(*missing, ArtifactReader::kSelfUpdater), "tar extraction failed");
}

}  // namespace
}  // namespace velmarch
