#include "framework/config/config.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

using velmarch::config::Config;
using velmarch::config::ConfigField;
using velmarch::config::FieldSpec;
namespace detail = velmarch::config::detail;

constexpr FieldSpec<const char*> K_NAME_SPEC{"name", "the name", "box"};
constexpr FieldSpec<long long> K_PORT_SPEC{"port", "the port", 7080};
constexpr FieldSpec<const char*> K_LABEL_SPEC{"label", "", ""};
constexpr auto K_FIELD_TABLE = velmarch::config::field_table(K_NAME_SPEC, K_PORT_SPEC, K_LABEL_SPEC);

static_assert(detail::str_eq(detail::find_default<const char*>(K_FIELD_TABLE, "name"), "box"));
static_assert(detail::find_default<long long>(K_FIELD_TABLE, "port") == 7080);
static_assert(detail::find_default<const char*>(K_FIELD_TABLE, "port") == nullptr);
static_assert(detail::find_default<long long>(K_FIELD_TABLE, "name") == 0);
static_assert(detail::find_default<long long>(K_FIELD_TABLE, "nope") == 0);

TEST(ConfigValues, ParseBool) {
  struct Case {
    const char* text;
    bool ok;
    bool want;
  };
  const Case cases[] = {
      {"true", true, true}, {"1", true, true},   {"false", true, false}, {"0", true, false},
      {"TRUE", false, {}},  {"yes", false, {}},  {" true", false, {}},   {"", false, {}},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_EQ(detail::parse_value<bool>(c.text), c.want) << c.text;
    } else {
      try {
        detail::parse_value<bool>(c.text);
        ADD_FAILURE() << "accepted '" << c.text << "'";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), std::string("not a bool: ") + c.text);
      }
    }
  }
}

TEST(ConfigValues, ParseIntegerAndDouble) {
  EXPECT_EQ(detail::parse_value<long long>("-17"), -17);
  EXPECT_EQ(detail::parse_value<long long>("08080"), 8080);
  EXPECT_EQ(detail::parse_value<long long>("+5"), 5);
  EXPECT_EQ(detail::parse_value<long long>("-9223372036854775808"), INT64_MIN);
  // Only the whole text counts.
  for (const char* text : {"x1", "", "  -17x", "70x", " 7", "7 ", "+", "-", "+-5", "7.0", "1e3", "9223372036854775808"}) {
    EXPECT_THROW(detail::parse_value<long long>(text), std::invalid_argument) << text;
  }
  EXPECT_DOUBLE_EQ(detail::parse_value<double>(" 2.5e1z"), 25.0);
  EXPECT_THROW(detail::parse_value<double>("z"), std::invalid_argument);
  EXPECT_EQ(detail::parse_value<std::string>(" any\ttext "), " any\ttext ");
}

TEST(ConfigValues, TextForms) {
  EXPECT_EQ(detail::value_to_string(false), "false");
  EXPECT_EQ(detail::value_to_string(true), "true");
  EXPECT_EQ(detail::value_to_string(-42LL), "-42");
  EXPECT_EQ(detail::value_to_string(0.1), "0.100000");
  EXPECT_EQ(detail::value_to_string(2.5), "2.500000");
  EXPECT_EQ(detail::value_to_string(std::string("as is")), "as is");
  EXPECT_EQ(detail::value_to_string(velmarch::config::ConfigValue{}), "");
}

TEST(ConfigValues, TruncateForWire) {
  const std::string forty(40, 'a');
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {forty, forty},
      {forty + "b", std::string(37, 'a') + "..."},
      {"", ""},
      // The cut counts bytes: a two-byte character may be split.
      {std::string(36, 'a') + "\xc3\xa9xyz", std::string(36, 'a') + "\xc3..."},
  };
  for (const auto& c : cases) EXPECT_EQ(velmarch::config::truncate_for_wire(c.text, 40), c.want) << c.text;
}

TEST(ConfigValues, TextValueError) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "http://host:7080/x?y=1 z", true},
      {"two-byte", "caf\xc3\xa9", true},
      {"three-byte", "\xe2\x82\xac", true},
      {"four-byte", "\xf0\x9d\x84\x9e", true},
      {"largest code point", "\xf4\x8f\xbf\xbf", true},
      {"tab", "a\tb", true},
      {"line feed", "a\nb", false},
      {"carriage return", "a\rb", false},
      {"unit separator", "a\x1f" "b", false},
      {"lone continuation", "\x80", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three-byte", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"cut sequence", "\xe2\x82", false},
      {"invalid lead", "\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::text_value_error(c.text).empty(), c.ok) << c.name;
}

TEST(ConfigTable, BuiltFromFieldTable) {
  const Config config(K_FIELD_TABLE);
  std::vector<std::string> names;
  config.for_each([&](const ConfigField& f) { names.push_back(f.name + ":" + f.type_name); });
  EXPECT_EQ(names, (std::vector<std::string>{"name:string", "port:int", "label:string"}));
  EXPECT_EQ(config.get<std::string>("name"), "box");
  EXPECT_EQ(config.get<long long>("port"), 7080);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(config.find("port").value));
}

TEST(ConfigTable, LookupFailures) {
  Config config(K_FIELD_TABLE);
  try {
    config.get<std::string>("nope");
    ADD_FAILURE() << "no throw";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Config: no such field: nope");
  }
  EXPECT_THROW(config.set<long long>("Port", 1), std::out_of_range);
  EXPECT_THROW(config.find_mutable(""), std::out_of_range);
  EXPECT_THROW(config.get<long long>("name"), std::bad_variant_access);
}

TEST(ConfigTable, SetGetAndReset) {
  Config config(K_FIELD_TABLE);
  config.set<long long>("port", 8080);
  config.set<std::string>("name", "other");
  EXPECT_EQ(config.get<long long>("port"), 8080);
  EXPECT_EQ(config.get<std::string>("name"), "other");
  // set does not check the type; a value of another type reads as default.
  config.set<bool>("label", true);
  EXPECT_EQ(config.get<std::string>("label"), "");
  config.reset_to_defaults();
  EXPECT_EQ(config.get<long long>("port"), 7080);
  EXPECT_EQ(config.get<std::string>("name"), "box");
}

TEST(ConfigTable, FirstFieldOfANameWins) {
  Config config;
  config.add<long long>("dup", "first", 1).add<long long>("dup", "second", 2);
  EXPECT_EQ(config.get<long long>("dup"), 1);
  config.set<long long>("dup", 5);
  EXPECT_EQ(config.find("dup").description, "first");
  EXPECT_EQ(config.get<long long>("dup"), 5);
}

TEST(ConfigTable, Describe) {
  Config config;
  config.add<long long>("web_port", std::string(41, 'd'), 7080).add<std::string>("host", "h", "x");
  struct Case {
    const char* name;
    const char* set_to;  // null: leave unset
    const char* current;
    bool is_default;
  };
  const Case cases[] = {
      {"web_port", nullptr, "7080", true},
      {"web_port", "7080", "7080", true},
      {"web_port", "8080", "8080", false},
      {"host", "", "", false},
      {"host", "x", "x", true},
  };
  for (const auto& c : cases) {
    config.reset_to_defaults();
    if (c.set_to != nullptr) {
      if (std::string(c.name) == "web_port") {
        config.set<long long>(c.name, detail::parse_value<long long>(c.set_to));
      } else {
        config.set<std::string>(c.name, c.set_to);
      }
    }
    const auto info = velmarch::config::describe_config_field(config.find(c.name));
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.current_value, c.current) << c.name << "=" << (c.set_to ? c.set_to : "(unset)");
    EXPECT_EQ(info.is_default, c.is_default) << c.name << "=" << (c.set_to ? c.set_to : "(unset)");
  }
  const auto port = velmarch::config::describe_config_field(config.find("web_port"));
  EXPECT_EQ(port.type_name, "int");
  EXPECT_EQ(port.default_value, "7080");
  EXPECT_EQ(port.description, std::string(37, 'd') + "...");
  const velmarch::config::ConfigFieldInfo blank;
  EXPECT_FALSE(blank.is_default);
  EXPECT_TRUE(blank.name.empty() && blank.current_value.empty() && blank.default_value.empty());
}

}  // namespace
