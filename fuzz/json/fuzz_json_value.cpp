// Feeds arbitrary text to the JSON value's parser. Bad text may only be
// refused with the parser's own two exceptions. What parses must dump to
// strict JSON (RFC 8259, valid UTF-8) that parses again, and the dump of a
// dump's value must parse and dump to itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "framework/json/json_value.h"
#include "fuzz/support/strict_json.h"

namespace {

using velmarch::json::Value;

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size() > 400 ? 400 : text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Value value;
  try {
    value = Value::parse(text);
  } catch (const std::invalid_argument& e) {
    if (std::string_view(e.what()).substr(0, 11) != "tiny_json: ") fail("refusal without the parser's prefix", e.what());
    return 0;
  } catch (const std::out_of_range&) {
    return 0;
  }
  const std::string dumped = value.dump();
  if (!fuzz_support::StrictJson(dumped).document()) fail("dump is not strict JSON", dumped);
  // Numbers are written with at most six significant digits, so the first
  // dump may round them; from then on the text must stay as it is.
  std::string again;
  try {
    again = Value::parse(dumped).dump();
    if (Value::parse(again).dump() != again) fail("the dump of a dump's value differs", again);
  } catch (const std::exception& e) {
    fail("a dump does not parse again", dumped);
  }
  return 0;
}
