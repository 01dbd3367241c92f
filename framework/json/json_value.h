// A small JSON value: null, boolean, number (always a double), byte string,
// array or object (keys in byte-wise ascending order). Parses a whole
// document and writes itself back as compact text that is always valid
// UTF-8. Not synchronised: concurrent readers are safe, a writer needs the
// owner's lock.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace velmarch::json {

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value>;

  // Deepest nesting of arrays and objects that parse accepts.
  static constexpr std::size_t K_MAX_DEPTH = 512;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int n) : data_(static_cast<double>(n)) {}
  Value(double d) : data_(d) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  // The value of the whole document `text`. A \uXXXX escape (a surrogate
  // pair for one character beyond U+FFFF) becomes the character's UTF-8
  // bytes; other bytes of a string are kept as they stand. Throws
  // std::invalid_argument with a "tiny_json: " message on bad input (nesting
  // deeper than K_MAX_DEPTH is an invalid value at the offending bracket; a
  // \u escape without four hexadecimal digits, or a surrogate that is not
  // half of a pair, an invalid value at its backslash), and
  // std::out_of_range for a number beyond the range of a double.
  static Value parse(const std::string& text);

  // Compact text: no blanks, members in key order, whole numbers without a
  // point, others as %g with 6 significant digits, NaN and infinities as
  // null. Strings are written as
  // UTF-8: each ill-formed byte sequence of a string or key (its maximal
  // ill-formed part) is written as U+FFFD, so the text is always valid JSON.
  std::string dump() const;

  // A copy of the member `key`; null when there is none or this is no object.
  Value at(const std::string& key) const;

  // The held string, boolean or number; `fallback` for any other kind.
  std::string as_string(const std::string& fallback) const;
  bool as_bool(bool fallback) const;
  double as_double(double fallback) const;

  // The held array or object; a shared empty one for any other kind.
  const Array& as_array() const;
  const Object& as_object() const;

  bool is_null() const { return std::holds_alternative<std::monostate>(data_); }
  bool is_array() const { return std::holds_alternative<Array>(data_); }

  // Appends `s` to `out` as a quoted JSON string, as dump() writes strings
  // and keys; for text written without building a value.
  static void write_string(const std::string& s, std::string& out);
  // Appends `d` to `out` as dump() writes numbers.
  static void write_number(double d, std::string& out);

 private:
  static void skip_ws(const std::string& s, std::size_t& pos);
  // Reads one value into `out`, which is null on entry.
  static void parse_value(const std::string& s, std::size_t& pos, std::size_t depth, Value& out);
  static void parse_string_literal(const std::string& s, std::size_t& pos, std::string& out);
  // Reads the escape whose `u` lies just before `pos`.
  static void parse_unicode_escape(const std::string& s, std::size_t& pos, std::string& out);
  static void parse_number(const std::string& s, std::size_t& pos, Value& out);
  static void expect(const std::string& s, std::size_t& pos, char due);

  void write(std::string& out) const;

  std::variant<std::monostate, bool, double, std::string, Array, Object> data_;
};

}  // namespace velmarch::json
