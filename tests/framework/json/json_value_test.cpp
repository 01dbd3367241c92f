#include "framework/json/json_value.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

using velmarch::json::Value;

std::string parse_error(const std::string& text) {
  try {
    Value::parse(text);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(parsed)";
}

std::string nested(std::size_t depth, const std::string& open, const std::string& close) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += "1";
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonValue, SyntaxErrors) {
  const std::string K_END = "tiny_json: unexpected end of input";
  const std::string K_INVALID = "tiny_json: invalid value at offset ";
  const std::string K_TRAILING = "tiny_json: trailing garbage after top-level value at offset ";
  const auto expected = [](char c, int at) {
    return std::string("tiny_json: expected '") + c + "' at offset " + std::to_string(at);
  };
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", K_END},
      {" \t\n\v\f\r", K_END},
      {"[1,2", expected(']', 4)},
      {"[1 2]", expected(']', 3)},
      {"[1,]", K_INVALID + "3"},
      {"[", K_END},
      {"[truex]", expected(']', 5)},
      {"true false", K_TRAILING + "5"},
      {"truex", K_TRAILING + "4"},
      {"tru", K_INVALID + "0"},
      {"-", K_INVALID + "0"},
      {"{a:1}", expected('"', 1)},
      {R"({"a" 1})", expected(':', 5)},
      {R"({"a":1,})", expected('"', 7)},
      {R"({"a":1)", expected('}', 6)},
      {R"({"a":1 "b":2})", expected('}', 7)},
      {R"("abc)", expected('"', 4)},
      {"\"ab\\", expected('"', 4)},
      {"\"ab\\u12", K_INVALID + "3"},  // a cut-off escape
      {R"("ab\u12g4")", K_INVALID + "3"},
      {R"(["x","a\ud83d"])", K_INVALID + "7"},           // a high surrogate alone
      {R"("a\ud83dz")", K_INVALID + "2"},
      {R"("a\ud83d\u0041")", K_INVALID + "2"},          // followed by no low one
      {R"("a\ud83d\ud83d\ude00")", K_INVALID + "2"},   // followed by another high one
      {R"("a\ude00\ud83d")", K_INVALID + "2"},          // a low surrogate first
      {R"({"k\udfff":1})", K_INVALID + "3"},
      {nested(513, "[", "]"), K_INVALID + "512"},
      {nested(513, "{\"k\":", "}"), K_INVALID + "2560"},
      {std::string(100000, '['), K_INVALID + "512"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text.substr(0, 40);
}

TEST(JsonValue, NumbersOutOfRangeThrowOutOfRange) {
  for (const char* text : {"1e999", "-1e999", "[1e999]", "1e-400"}) {
    EXPECT_THROW(Value::parse(text), std::out_of_range) << text;
  }
}

TEST(JsonValue, ParsesScalarsAndLaxNumbers) {
  struct Case {
    const char* text;
    double want;
  };
  const Case cases[] = {
      {"42", 42},     {" 42 ", 42}, {"1e5", 100000}, {"01", 1},       {"+1", 1},       {".5", 0.5},
      {"-.5", -0.5},  {"1.", 1},    {"0x10", 16},    {"-0x1p4", -16}, {"1E+2", 100},   {"-0", 0},
      {"1e-300", 1e-300}, {"123456789012345678901234567890", 1.2345678901234568e29},
  };
  for (const auto& c : cases) EXPECT_EQ(Value::parse(c.text).as_double(-1), c.want) << c.text;
  EXPECT_TRUE(std::isnan(Value::parse("nan").as_double(0)));
  EXPECT_TRUE(std::isnan(Value::parse("NaN").as_double(0)));
  EXPECT_EQ(Value::parse("inf").as_double(0), std::numeric_limits<double>::infinity());
  EXPECT_EQ(Value::parse("-Infinity").as_double(0), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(Value::parse("\"s\"").as_string(""), "s");
  EXPECT_TRUE(Value::parse("true").as_bool(false));
  EXPECT_FALSE(Value::parse("false").as_bool(true));
  EXPECT_TRUE(Value::parse(" null ").is_null());
}

// Numbers are read exactly as strtod reads them: the same value and the same
// characters used, whatever fast path the parser takes.
TEST(JsonValue, NumbersMatchStrtod) {
  std::mt19937 rng(12345);
  const std::string alphabet = "0123456789012345678901234567890123456789.eE+-x";
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const int len = 1 + static_cast<int>(rng() % 24);
    for (int k = 0; k < len; ++k) text.push_back(alphabet[rng() % alphabet.size()]);
    if (rng() % 3 == 0) text = "-" + text;
    errno = 0;
    char* stop = nullptr;
    const double want = std::strtod(text.c_str(), &stop);
    const auto used = static_cast<std::size_t>(stop - text.c_str());
    const bool range_error = errno == ERANGE;
    SCOPED_TRACE(text);
    if (used == 0) {
      EXPECT_EQ(parse_error(text), "tiny_json: invalid value at offset 0");
    } else if (range_error) {
      EXPECT_THROW(Value::parse(text), std::out_of_range);
    } else if (used == text.size()) {
      const double got = Value::parse(text).as_double(-1);
      EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << got << " vs " << want;
    } else {
      EXPECT_EQ(parse_error(text),
                "tiny_json: trailing garbage after top-level value at offset " + std::to_string(used));
    }
  }
}

TEST(JsonValue, Strings) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"("a\u00e9b")", "a\xc3\xa9" "b"},
      {R"("\u0041\u00E9\u20ac\u4E2D")", "A\xc3\xa9\xe2\x82\xac\xe4\xb8\xad"},
      {R"("\ud83d\ude00!")", "\xf0\x9f\x98\x80!"},  // a surrogate pair
      {R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},     // the last code point
      {R"("\u0000\u001f\u007f")", std::string("\0\x1f\x7f", 3)},
      {R"("\q\b\f\/\\\"")", "qbf/\\\""},
      {R"("\n\r\t")", "\n\r\t"},
      {"\"raw\nline\"", "raw\nline"},
      {"\"\xc3\xa9\x01\"", "\xc3\xa9\x01"},
      {R"("")", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Value::parse(c.text).as_string("?"), c.want) << c.text;
}

TEST(JsonValue, ContainersAndDuplicateKeys) {
  EXPECT_EQ(Value::parse(" [ ] ").dump(), "[]");
  EXPECT_EQ(Value::parse(" { } ").dump(), "{}");
  const Value v = Value::parse(R"({"a": 1, "b": [true, null, "x"], "a": 2})");
  EXPECT_EQ(v.at("a").as_double(0), 1);
  EXPECT_EQ(v.as_object().size(), 2u);
  EXPECT_EQ(v.at("b").as_array().size(), 3u);
  EXPECT_TRUE(v.at("b").as_array()[1].is_null());
  EXPECT_EQ(v.dump(), R"({"a":1,"b":[true,null,"x"]})");
}

TEST(JsonValue, DumpNumbers) {
  struct Case {
    double d;
    const char* want;
  };
  const Case cases[] = {
      {3.0, "3"},
      {-0.0, "0"},
      {1e18, "1000000000000000000"},
      {-1e18, "-1000000000000000000"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {3.14159265, "3.14159"},
      {1234567.5, "1.23457e+06"},
      {123456.7, "123457"},
      {1e-7, "1e-07"},
      {1e21, "1e+21"},
      {1e19, "1e+19"},
      {9223372036854775808.0, "9223372036854775807"},  // saturates like the target's conversion
      {-9223372036854775808.0, "-9223372036854775808"},
      // No JSON form: written as null, so that every dump parses anywhere.
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Value(c.d).dump(), c.want) << c.want;
  EXPECT_EQ(Value(7).dump(), "7");
  EXPECT_EQ(Value().dump(), "null");
  EXPECT_EQ(Value(nullptr).dump(), "null");
  EXPECT_EQ(Value(false).dump(), "false");
}

TEST(JsonValue, DumpStrings) {
  struct Case {
    std::string s;
    std::string want;
  };
  const Case cases[] = {
      {"\x01", R"("\u0001")"},
      {"\b\f\x1f", R"("\u0008\u000c\u001f")"},
      {"\t\n\r\"\\", R"("\t\n\r\"\\")"},
      {"a/b\x7f", "\"a/b\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {std::string("a\0b", 3), R"("a\u0000b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Value(c.s).dump(), c.want);
}

// Every ill-formed sequence is written as one U+FFFD per maximal ill-formed
// part, as the Unicode standard recommends; well-formed text stays as it is.
TEST(JsonValue, DumpReplacesBytesThatAreNotUtf8) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string s;
    std::string want;  // between the quotes
  };
  const Case cases[] = {
      {"pkg\xff", "pkg" + r},
      {"\x80\xbf", r + r},                       // continuation bytes alone
      {"\xc3", r},                               // cut off at the end
      {"\xc3(", r + "("},                        // cut off before ASCII
      {"\xe2\x82", r},                           // a three-byte sequence cut off
      {"\xe2\x82\xac\xe2\x82", "\xe2\x82\xac" + r},
      {"\xf0\x9f\x98", r},                       // a four-byte sequence cut off
      {"\xc0\xaf\xc1\xbf", r + r + r + r},          // overlong two-byte forms
      {"\xe0\x80\xaf", r + r + r},                 // overlong three-byte form
      {"\xed\xa0\x80", r + r + r},                 // an encoded surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},          // above U+10FFFF
      {"\xf5\xfe\xff", r + r + r},
      {"a\xff\n\x01", "a" + r + "\\n\\u0001"},
      {"\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf\xf0\x90\x80\x80", "\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf\xf0\x90\x80\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(Value(c.s).dump(), "\"" + c.want + "\"") << c.want;
  EXPECT_EQ(Value(Value::Object{{"k\xfe", Value("v")}}).dump(), "{\"k" + r + "\":\"v\"}");
}

TEST(JsonValue, DumpKeyOrderIsByteWise) {
  Value::Object o;
  o["b"] = 1;
  o["a"] = Value::Array{Value("x"), Value(2.5)};
  o["B"] = Value::Object{{"ab", 1}, {"a", 2}};
  o["\xc3\xa9"] = true;
  EXPECT_EQ(Value(o).dump(), "{\"B\":{\"a\":2,\"ab\":1},\"a\":[\"x\",2.5],\"b\":1,\"\xc3\xa9\":true}");
}

TEST(JsonValue, Accessors) {
  const Value arr = Value::parse("[1]");
  const Value obj = Value::parse(R"({"n": 12, "s": "12"})");
  EXPECT_TRUE(arr.at("n").is_null());
  EXPECT_TRUE(obj.at("missing").is_null());
  EXPECT_EQ(obj.at("n").as_string("fb"), "fb");
  EXPECT_EQ(obj.at("s").as_double(-1), -1);
  EXPECT_EQ(obj.at("n").as_bool(true), true);
  EXPECT_TRUE(obj.as_array().empty());
  EXPECT_TRUE(arr.as_object().empty());
  EXPECT_EQ(&obj.as_array(), &Value(1).as_array());
  EXPECT_EQ(&arr.as_object(), &Value("x").as_object());
  EXPECT_EQ(Value(std::string("t")).as_string(""), "t");
}

TEST(JsonValue, RoundTripAndDepthLimit) {
  const std::string doc =
      R"({"arr":[1,-2.5,"s\n\"",[],{}],"k":{"deep":[[[null]]]},"t":true,"u":"\u0001\u00e9"})";
  const std::string once = Value::parse(doc).dump();
  EXPECT_EQ(once, "{\"arr\":[1,-2.5,\"s\\n\\\"\",[],{}],\"k\":{\"deep\":[[[null]]]},\"t\":true,\"u\":\"\\u0001\xc3\xa9\"}");
  EXPECT_EQ(Value::parse(once).dump(), once);
  const std::string deepest = nested(Value::K_MAX_DEPTH, "[", "]");
  EXPECT_EQ(Value::parse(deepest).dump(), deepest);
  const std::string deepest_objects = nested(Value::K_MAX_DEPTH, "{\"k\":", "}");
  EXPECT_EQ(Value::parse(deepest_objects).dump(), deepest_objects);
}

TEST(JsonValue, ParseAfterAFailedParse) {
  EXPECT_THROW(Value::parse("[[1,2],[3,[4,"), std::invalid_argument);
  EXPECT_THROW(Value::parse("[[1],[2e999]]"), std::out_of_range);
  EXPECT_EQ(Value::parse("[[5],[],[6,[7]]]").dump(), "[[5],[],[6,[7]]]");
  std::string many = "[";
  for (int i = 0; i < 200000; ++i) many += "0,";
  many += "[1]]";
  const Value big = Value::parse(many);
  EXPECT_EQ(big.as_array().size(), 200001u);
  EXPECT_EQ(big.as_array().back().dump(), "[1]");
  EXPECT_EQ(Value::parse("[1,2]").dump(), "[1,2]");
}

// Numbers are read in place: a long array of them parses in linear time.
// Parse cost is measured by bench/json; here a long document only has to come
// back whole.
TEST(JsonValue, LongDocumentParsesWhole) {
  std::string doc = "[";
  for (int i = 0; i < 300000; ++i) doc += "1.5,";
  doc += "2]";
  const Value v = Value::parse(doc);
  const auto items = v.as_array();
  ASSERT_EQ(items.size(), 300001u);
  EXPECT_EQ(items.front().as_double(0), 1.5);
  EXPECT_EQ(items.back().as_double(0), 2.0);
}

// Runs python3 with `script` on the file `input`; its standard output, or
// "(exit N)" when it failed.
std::string run_python(const std::string& script, const std::string& input) {
  test_support::TempDir dir;
  const std::string in_path = dir.path("in.json");
  const std::string script_path = dir.path("check.py");
  test_support::write_file(in_path, input);
  test_support::write_file(script_path, script);
  FILE* p = ::popen((std::string(PYTHON3) + " '" + script_path + "' '" + in_path + "'").c_str(), "r");
  if (p == nullptr) return "(popen failed)";
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  if (status != 0) return "(exit " + std::to_string(status) + ")";
  return out;
}

// Python writes every character beyond ASCII as a \u escape, those beyond
// U+FFFF as surrogate pairs; the values must come back as UTF-8, and dumping
// them must give what Python writes without escaping.
TEST(JsonValue, ReadsWhatPythonWrites) {
  const std::string python_doc = run_python(R"(import json, sys
doc = {"name": "caf\u00e9 \u20ac \U0001F600 \u4e2d\u6587", "k\u00e9y": ["\U0010FFFF", "\x00\x1f\x7f\t"],
       "plain": "ascii"}
out = json.dumps(doc) + "\n" + json.dumps(doc, ensure_ascii=False, sort_keys=True, separators=(",", ":"))
sys.stdout.buffer.write(out.encode("utf-8"))
)",
                                            "");
  const std::size_t split = python_doc.find('\n');
  ASSERT_NE(split, std::string::npos) << python_doc;
  const std::string escaped = python_doc.substr(0, split);
  const std::string unescaped = python_doc.substr(split + 1);
  ASSERT_NE(escaped.find("\\ud83d\\ude00"), std::string::npos) << escaped;

  const Value v = Value::parse(escaped);
  EXPECT_EQ(v.at("name").as_string(""), "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe4\xb8\xad\xe6\x96\x87");
  const Value list = v.at("k\xc3\xa9y");
  const Value::Array& items = list.as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].as_string(""), "\xf4\x8f\xbf\xbf");
  EXPECT_EQ(items[1].as_string(""), std::string("\0\x1f\x7f\t", 4));
  EXPECT_EQ(v.dump(), unescaped);
}

// A reply holding bytes that are not UTF-8 (a name taken from a
// percent-encoded path) must still be JSON that a strict reader accepts.
TEST(JsonValue, DumpOfBytesThatAreNotUtf8IsReadByPython) {
  const Value reply(Value::Object{
      {"error", Value("manifest: \"pkg\xff\xfe\xc3\" is not installed")},
      {"name\x80", Value(Value::Array{Value("\xe2\x82"), Value("caf\xc3\xa9"), Value("\xed\xa0\x80")})},
  });
  const std::string out = run_python(R"(import json, sys
text = open(sys.argv[1], "rb").read().decode("utf-8")
sys.stdout.write(json.dumps(json.loads(text), sort_keys=True))
)",
                                     reply.dump());
  EXPECT_EQ(out,
            R"({"error": "manifest: \"pkg\ufffd\ufffd\ufffd\" is not installed", )"
            R"("name\ufffd": ["\ufffd", "caf\u00e9", "\ufffd\ufffd\ufffd"]})");
}

// The lax number reading takes NaN and infinities, which JSON cannot write:
// a dump holding them must still be read by a strict reader.
TEST(JsonValue, DumpOfNumbersWithoutAJsonFormIsReadByPython) {
  const Value lax = Value::parse(R"([nan,-Infinity,{"x":inf},1.5])");
  const std::string out = run_python(R"(import json, sys
def refuse(word):
    raise ValueError("not JSON: " + word)
text = open(sys.argv[1], "rb").read().decode("utf-8")
sys.stdout.write(json.dumps(json.loads(text, parse_constant=refuse)))
)",
                                     lax.dump());
  EXPECT_EQ(out, R"([null, null, {"x": null}, 1.5])");
}

}  // namespace
