// The HTTP reply factories and the JSON escape of their error bodies.
#include "RurarEzivudApp/http/http_message.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "framework/json/json_value.h"

namespace {

using rurarezivud::HttpResponse;

TEST(HttpResponse, Factories) {
  auto j = HttpResponse::json("[1]");
  EXPECT_EQ(j.status, 200);
  EXPECT_EQ(j.content_type, "application/json");
  EXPECT_EQ(j.body, "[1]");
  auto h = HttpResponse::html("<p>", 404);
  EXPECT_EQ(h.status, 404);
  EXPECT_EQ(h.content_type, "text/html; charset=utf-8");
  auto nf = HttpResponse::not_found();
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, R"({"error":"not found"})");
  auto e = HttpResponse::error("manifest: \"x\" is not installed", 404);
  EXPECT_EQ(e.content_type, "application/json");
  EXPECT_EQ(e.body, R"({"error":"manifest: \"x\" is not installed"})");
}

TEST(HttpResponse, JsonEscapeGivesValidJson) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"line\nfeed", "line\\nfeed"},
      {"tab\there", "tab\\there"},
      {"cr\r", "cr\\r"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"\x1f", "\\u001f"},
      {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
      {"/ \x7f", "/ \x7f"},
      // A name decoded from a percent-encoded path need not be UTF-8.
      {"pkg\xff\xfe", "pkg\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"caf\xC3", "caf\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(HttpResponse::json_escape(in), out);
    EXPECT_NO_THROW(velmarch::json::Value::parse(HttpResponse::error(in, 500).body)) << out;
  }
}

}  // namespace
