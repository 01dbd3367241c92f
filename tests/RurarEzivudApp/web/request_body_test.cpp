// Members of a REST request body read from one parse of it.
#include "RurarEzivudApp/web/request_body.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using velmarch::json::Value;

// How a member used to be read: the whole body parsed again for each one.
std::string parsed_for_each_member(const std::string& body, const std::string& key) {
  if (body.empty()) return {};
  try {
    return Value::parse(body).at(key).as_string("");
  } catch (...) {
    return {};
  }
}

TEST(RequestBody, OneParseReadsWhatAParsePerMemberRead) {
  struct Case {
    const char* body;
    const char* version;
    const char* arch;
  };
  const Case cases[] = {
      {"", "", ""},
      {R"({"version":"1.2.3","arch":"arm64"})", "1.2.3", "arm64"},
      {R"({"arch":"arm64"})", "", "arm64"},
      {R"({"version":1,"arch":true})", "", ""},
      {R"({"version":null,"arch":["arm64"]})", "", ""},
      {R"({"version":{"v":"1"},"arch":"x"})", "", "x"},
      {R"({"version":"1.2.3","arch":"arm64")", "", ""},
      {R"({"version":"1.2.3"} trailing)", "", ""},
      {"not json", "", ""},
      {R"({"version":1e999,"arch":"arm64"})", "", ""},
      {R"({"version":"first","version":"second","arch":"a"})", "first", "a"},
      {R"({"version":"first","arch":"a","version":2})", "first", "a"},
      {R"(["version","arch"])", "", ""},
      {R"("version")", "", ""},
      {"42", "", ""},
      {"null", "", ""},
      {R"({"version":"\u0031.0","arch":"\u00e9"})", "1.0", "\xc3\xa9"},
      {R"(  {"version" : "1" , "arch" : "" }  )", "1", ""},
  };
  for (const Case& c : cases) {
    const Value body = rurarezivud::parse_body(c.body);
    for (const auto& [key, want] : {std::pair{"version", c.version}, std::pair{"arch", c.arch}}) {
      const std::string read = rurarezivud::body_text(body, key);
      EXPECT_EQ(read, parsed_for_each_member(c.body, key)) << c.body << " " << key;
      EXPECT_EQ(read, want) << c.body << " " << key;
    }
    EXPECT_EQ(rurarezivud::body_text(body, "absent"), "") << c.body;
  }
}

}  // namespace
