// Feeds arbitrary text, as a browser's request body or WebSocket text, to
// what the REST handlers and the browser terminal read from it. The first
// input byte chooses the reading, the rest is the text:
//   0  launch-args: {"args":[...]}, one text per element;
//   1  a cell edit: "row_index" within 64 bits, "column_index" within 32;
//   2  a row's deletion: "row_index";
//   3  a console command: the text member "command";
//   4  a terminal's resize: {"cols":C,"rows":R}.
// Bad text may only be refused with the JSON parser's two exceptions, and
// what is read must be what a plain reading of the parsed value gives.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "RurarEzivudApp/console/console_ws.h"
#include "RurarEzivudApp/web/request_body.h"
#include "framework/json/json_value.h"
#include "fuzz/support/forms.h"

namespace {

using velmarch::json::Value;

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size() > 400 ? 400 : text.size()), text.data());
  std::abort();
}

// The parsed body; nothing when the parser refuses it as its contract allows.
std::optional<Value> parsed(const std::string& body) {
  try {
    return Value::parse(body);
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return std::nullopt;
}

// What an index member should read as: its number cut toward zero, held
// within 0..max.
bool index_is(const Value& body, const char* key, std::uint64_t max, std::uint64_t got) {
  const double number = body.at(key).as_double(0);
  if (!(number >= 1)) return got == 0;
  if (number >= std::ldexp(1.0, 64) || static_cast<std::uint64_t>(number) >= max) return got == max;
  return got == static_cast<std::uint64_t>(number);
}

void launch_args(const std::string& body) {
  const std::optional<Value> value = parsed(body);
  std::vector<std::string> args;
  try {
    args = rurarezivud::parse_body_args(body);
  } catch (const std::invalid_argument&) {
    if (value) fail("args of a JSON body refused", body);
    return;
  } catch (const std::out_of_range&) {
    if (value) fail("args of a JSON body refused", body);
    return;
  }
  if (!value) fail("args read from a body that is not JSON", body);
  const Value list = value->at("args");
  if (args.size() != list.as_array().size()) fail("not one text per element", body);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != list.as_array()[i].as_string("")) fail("an element's text differs", body);
  }
}

void cell(const std::string& body) {
  const std::optional<Value> value = parsed(body);
  if (!value) return;
  const std::uint64_t row = rurarezivud::body_index(*value, "row_index", std::numeric_limits<std::uint64_t>::max());
  const std::uint64_t column =
      rurarezivud::body_index(*value, "column_index", std::numeric_limits<std::uint32_t>::max());
  if (!index_is(*value, "row_index", std::numeric_limits<std::uint64_t>::max(), row)) fail("a row index", body);
  if (!index_is(*value, "column_index", std::numeric_limits<std::uint32_t>::max(), column)) {
    fail("a column index", body);
  }
}

void delete_row(const std::string& body) {
  const std::optional<Value> value = parsed(body);
  if (!value) return;
  const std::uint64_t row = rurarezivud::body_index(*value, "row_index", std::numeric_limits<std::uint64_t>::max());
  if (!index_is(*value, "row_index", std::numeric_limits<std::uint64_t>::max(), row)) fail("a row index", body);
}

void command(const std::string& body) {
  const std::string read = rurarezivud::body_text(rurarezivud::parse_body(body), "command");
  const std::optional<Value> value = parsed(body);
  if (read != (value ? value->at("command").as_string("") : "")) fail("the command differs", body);
}

void resize(const std::string& text) {
  const auto size = rurarezivud::resize_of(text);
  const std::optional<Value> value = parsed(text);
  if (size.has_value() != value.has_value()) fail("a resize read from no JSON, or none from JSON", text);
  if (!value) return;
  for (const auto& [key, got] : {std::pair{"cols", size->first}, std::pair{"rows", size->second}}) {
    const double number = value->at(key).as_double(0);
    const std::uint16_t want =
        !(number >= 1) ? 0
                       : (number >= std::ldexp(1.0, 64) ? 0xFFFF : static_cast<std::uint16_t>(
                                                                        static_cast<std::uint64_t>(number) & 0xFFFF));
    if (got != want) fail("a dimension differs", text);
  }
}

using Form = void (*)(const std::string&);

constexpr Form K_FORMS[] = {launch_args, cell, delete_row, command, resize};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_support::run_form(K_FORMS, data, size);
}
