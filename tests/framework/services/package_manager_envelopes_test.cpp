// The pkgmgr request and reply envelopes: what each request reads from its
// fields and payload, and the exact reply a PackageManagerReply becomes; the
// listing's text against the value form of the same members.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/bus/wire/envelope.h"
#include "framework/services/package_manager_envelopes.h"

namespace velmarch {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Fields = std::unordered_map<std::string, std::string>;

Bytes envelope(const Fields& fields, const std::string& payload = "") {
  return bus::encode_envelope(bus::Envelope{fields, Bytes(payload.begin(), payload.end())});
}

TEST(PackageManagerReplyEnvelope, CarriesStatusErrorOnlyWhenSetAndDataAsCompactJson) {
  struct Case {
    const char* label;
    PackageManagerReply reply;
    Fields fields;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"success without data", PackageManagerReply::success(), {{"status", "ok"}}, ""},
      {"success with an empty list", PackageManagerReply::success(json::Value(json::Value::Array{})),
       {{"status", "ok"}}, "[]"},
      {"success with an object",
       PackageManagerReply::success(json::Value(json::Value::Object{{"z", 1}, {"a", "b c"}})),
       {{"status", "ok"}}, R"({"a":"b c","z":1})"},
      {"failure", PackageManagerReply::failure("start: \"x\" is not installed"),
       {{"status", "error"}, {"error", "start: \"x\" is not installed"}}, ""},
      {"failure without text", PackageManagerReply{}, {{"status", "error"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const bus::Envelope got = bus::decode_envelope(c.reply.build());
    EXPECT_EQ(got.fields, c.fields);
    EXPECT_EQ(std::string(got.payload.begin(), got.payload.end()), c.payload);
  }
}

// The same members as a value; "reason" only where there is one.
json::Value as_value(const PackageSummary& p) {
  json::Value::Array args(p.launch_args.begin(), p.launch_args.end());
  json::Value::Object members{{"name", p.name},
                              {"version", p.version},
                              {"arch", p.arch},
                              {"status", p.status},
                              {"launch_args", std::move(args)},
                              {"started_at", static_cast<double>(p.started_at)}};
  if (!p.reason.empty()) members.emplace("reason", p.reason);
  return json::Value(std::move(members));
}

TEST(PackageListJson, IsTheTextTheValueFormDumps) {
  const std::vector<std::vector<PackageSummary>> cases = {
      {},
      {{"alpha", "1.0", "x86_64-linux", "stopped", {"-v", "two words"}, 0, ""}},
      {{"alpha", "1.0", "x86_64-linux", "down", {}, 0, "start: /s/alpha/1.0/bin/run is \"empty\"\n"},
       {"beta", "2.5", "", "running", {"a\"quote", "back\\slash", "tab\tnew\nline\x01"}, 1767225600, ""},
       {"gamma", "3", "aarch64-linux", "running", {"caf\xc3\xa9", "bad \xff\xc3 bytes", ""}, 9007199254740992, ""}},
  };
  for (const auto& packages : cases) {
    json::Value::Array values;
    for (const PackageSummary& p : packages) values.push_back(as_value(p));
    std::string text = "prefix ";
    append_package_list_json(packages, text);
    EXPECT_EQ(text, "prefix " + json::Value(std::move(values)).dump());
  }
}

TEST(PackageManagerRequestEnvelopes, NameRequestReadsOnlyTheName) {
  EXPECT_EQ(PackageNameRequest::parse(envelope({{"name", "web"}, {"other", "x"}}, "ignored")).name, "web");
  EXPECT_EQ(PackageNameRequest::parse(envelope({})).name, "");
}

TEST(PackageManagerRequestEnvelopes, InstallRequestStartsAfterInstallUnlessTheFieldIsExactlyZero) {
  struct Case {
    std::optional<std::string> field;
    bool start;
  };
  const std::vector<Case> cases = {{std::nullopt, true}, {"0", false}, {"1", true},
                                   {"false", true},      {"", true},   {"00", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field.value_or("(absent)"));
    Fields fields{{"name", "web"}, {"version", "1.2"}, {"arch", "x86_64-linux"}, {"artifact_path", "/a b/c.tgz"}};
    if (c.field) fields["start_after_install"] = *c.field;
    const PackageInstallRequest request = PackageInstallRequest::parse(envelope(fields));
    EXPECT_EQ(request.name, "web");
    EXPECT_EQ(request.version, "1.2");
    EXPECT_EQ(request.arch, "x86_64-linux");
    EXPECT_EQ(request.artifact_path, "/a b/c.tgz");
    EXPECT_EQ(request.start_after_install, c.start);
  }
  const PackageInstallRequest empty = PackageInstallRequest::parse(envelope({}));
  EXPECT_EQ(empty.name + empty.version + empty.arch + empty.artifact_path, "");
  EXPECT_TRUE(empty.start_after_install);
}

TEST(PackageManagerRequestEnvelopes, ArgsRequestReadsTheJsonArrayOfThePayload) {
  struct Case {
    std::string payload;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {R"(["--port","9000"])", {"--port", "9000"}},
      {R"([])", {}},
      {R"({"args":["x"]})", {}},
      {R"("text")", {}},
      {R"(["a",7,null,"b"])", {"a", "", "", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const PackageArgsRequest request = PackageArgsRequest::parse(envelope({{"name", "web"}}, c.payload));
    EXPECT_EQ(request.name, "web");
    EXPECT_EQ(request.args, c.args);
  }
}

TEST(PackageManagerRequestEnvelopes, MalformedBodiesThrow) {
  const Bytes not_an_envelope{1, 2, 3};
  EXPECT_THROW(PackageNameRequest::parse(Bytes{}), std::invalid_argument);
  EXPECT_THROW(PackageNameRequest::parse(not_an_envelope), std::invalid_argument);
  EXPECT_THROW(PackageInstallRequest::parse(not_an_envelope), std::invalid_argument);
  EXPECT_THROW(PackageArgsRequest::parse(not_an_envelope), std::invalid_argument);
  EXPECT_THROW(PackageArgsRequest::parse(envelope({{"name", "web"}}, "[\"a\"")), std::invalid_argument);
}

}  // namespace
}  // namespace velmarch
