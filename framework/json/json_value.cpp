#include "framework/json/json_value.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace velmarch::json {

namespace {

// The characters isspace accepts in the POSIX locale.
inline bool is_ws(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void fail_at(const char* message, std::size_t pos) {
  throw std::invalid_argument(std::string(message) + std::to_string(pos));
}

// strtod of the text at `begin`: the characters used, 0 when none; throws
// std::out_of_range as std::stod does when the result is out of range.
std::size_t strtod_at(const char* begin, double& out) {
  errno = 0;
  char* stop = nullptr;
  const double d = std::strtod(begin, &stop);
  if (stop == begin) return 0;
  if (errno == ERANGE) throw std::out_of_range("stod");
  out = d;
  return static_cast<std::size_t>(stop - begin);
}

// The plain decimal form that std::from_chars reads exactly as strtod does:
// optional minus, then a digit or a point, and no hexadecimal prefix.
bool decimal_form(const char* p, const char* end) {
  if (p < end && *p == '-') ++p;
  if (p >= end || !(is_digit(*p) || *p == '.')) return false;
  return !(p[0] == '0' && p + 1 < end && (p[1] == 'x' || p[1] == 'X'));
}

// A zero read from digits that are not all zero: an underflow, which strtod
// reports as out of range.
bool underflowed_to_zero(const char* begin, const char* stop) {
  for (const char* p = begin; p < stop && *p != 'e' && *p != 'E'; ++p) {
    if (*p >= '1' && *p <= '9') return true;
  }
  return false;
}

// `d` truncated to a signed 64-bit integer, saturating at its limits.
long long saturating_trunc(double d) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (std::isnan(d)) return 0;
  if (d >= kTwoTo63) return std::numeric_limits<long long>::max();
  if (d <= -kTwoTo63) return std::numeric_limits<long long>::min();
  return static_cast<long long>(d);
}

void write_number(double d, std::string& out) {
  char buf[64];
  const long long whole = saturating_trunc(d);
  std::to_chars_result r;
  if (!std::isnan(d) && static_cast<double>(whole) == d) {
    r = std::to_chars(buf, buf + sizeof(buf), whole);
  } else {
    r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::general, 6);
  }
  out.append(buf, r.ptr);
}

}  // namespace

Value Value::parse(const std::string& text) {
  std::size_t pos = 0;
  Value result = parse_value(text, pos, 0);
  skip_ws(text, pos);
  if (pos != text.size()) fail_at("tiny_json: trailing garbage after top-level value at offset ", pos);
  return result;
}

void Value::skip_ws(const std::string& s, std::size_t& pos) {
  while (pos < s.size() && is_ws(s[pos])) ++pos;
}

void Value::expect(const std::string& s, std::size_t& pos, char due) {
  if (pos < s.size() && s[pos] == due) {
    ++pos;
    return;
  }
  throw std::invalid_argument(std::string("tiny_json: expected '") + due + "' at offset " + std::to_string(pos));
}

Value Value::parse_value(const std::string& s, std::size_t& pos, std::size_t depth) {
  skip_ws(s, pos);
  if (pos >= s.size()) throw std::invalid_argument("tiny_json: unexpected end of input");
  const char c = s[pos];
  if (c == '"') {
    Value result{std::string()};
    parse_string_literal(s, pos, std::get<std::string>(result.data_));
    return result;
  }
  if (c == '{') {
    if (depth >= kMaxDepth) fail_at("tiny_json: invalid value at offset ", pos);
    Value result{Object()};
    Object& members = std::get<Object>(result.data_);
    ++pos;
    skip_ws(s, pos);
    if (pos < s.size() && s[pos] == '}') {
      ++pos;
      return result;
    }
    for (;;) {
      skip_ws(s, pos);
      std::string key;
      parse_string_literal(s, pos, key);
      skip_ws(s, pos);
      expect(s, pos, ':');
      // Of repeated keys the first stays.
      auto [it, inserted] = members.try_emplace(std::move(key));
      if (inserted) {
        it->second = parse_value(s, pos, depth + 1);
      } else {
        parse_value(s, pos, depth + 1);
      }
      skip_ws(s, pos);
      if (pos < s.size() && s[pos] == ',') {
        ++pos;
        continue;
      }
      break;
    }
    skip_ws(s, pos);
    expect(s, pos, '}');
    return result;
  }
  if (c == '[') {
    if (depth >= kMaxDepth) fail_at("tiny_json: invalid value at offset ", pos);
    Value result{Array()};
    Array& elements = std::get<Array>(result.data_);
    ++pos;
    skip_ws(s, pos);
    if (pos < s.size() && s[pos] == ']') {
      ++pos;
      return result;
    }
    for (;;) {
      elements.push_back(parse_value(s, pos, depth + 1));
      skip_ws(s, pos);
      if (pos >= s.size() || s[pos] != ',') break;
      ++pos;
    }
    skip_ws(s, pos);
    expect(s, pos, ']');
    return result;
  }
  if (s.compare(pos, 4, "true") == 0) {
    pos += 4;
    return Value(true);
  }
  if (s.compare(pos, 5, "false") == 0) {
    pos += 5;
    return Value(false);
  }
  if (s.compare(pos, 4, "null") == 0) {
    pos += 4;
    return Value();
  }
  Value result;
  parse_number(s, pos, result);
  return result;
}

void Value::parse_number(const std::string& s, std::size_t& pos, Value& out) {
  const char* begin = s.data() + pos;
  const char* end = s.data() + s.size();
  double d = 0;
  std::size_t used = 0;
  if (decimal_form(begin, end)) {
    const auto [stop, ec] = std::from_chars(begin, end, d);
    // Leave everything from_chars does not settle as strtod would (range
    // errors, subnormal results, underflow to zero) to strtod itself.
    const bool settled = ec == std::errc() && (std::isnormal(d) || (d == 0 && !underflowed_to_zero(begin, stop)));
    if (settled) used = static_cast<std::size_t>(stop - begin);
  }
  if (used == 0) used = strtod_at(begin, d);
  if (used == 0) fail_at("tiny_json: invalid value at offset ", pos);
  pos += used;
  out.data_ = d;
}

void Value::parse_string_literal(const std::string& s, std::size_t& pos, std::string& out) {
  expect(s, pos, '"');
  const std::size_t n = s.size();
  while (pos < n) {
    std::size_t run = pos;
    while (run < n && s[run] != '"' && s[run] != '\\') ++run;
    out.append(s, pos, run - pos);
    pos = run;
    if (pos >= n || s[pos] == '"') break;
    if (pos + 1 >= n) {  // a backslash that ends the text
      out.push_back('\\');
      ++pos;
      break;
    }
    const char escaped = s[pos + 1];
    pos += 2;
    switch (escaped) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': pos += 4; break;  // the escaped character is dropped unread
      default: out.push_back(escaped); break;
    }
  }
  expect(s, pos, '"');
}

std::string Value::dump() const {
  std::string out;
  write(out);
  return out;
}

void Value::write(std::string& out) const {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.append("null");
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, double>) {
          write_number(v, out);
        } else if constexpr (std::is_same_v<T, std::string>) {
          write_string(v, out);
        } else if constexpr (std::is_same_v<T, Array>) {
          out.push_back('[');
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i != 0) out.push_back(',');
            v[i].write(out);
          }
          out.push_back(']');
        } else {
          out.push_back('{');
          bool first = true;
          for (const auto& [key, member] : v) {
            if (!first) out.push_back(',');
            first = false;
            write_string(key, out);
            out.push_back(':');
            member.write(out);
          }
          out.push_back('}');
        }
      },
      data_);
}

void Value::write_string(const std::string& s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const std::size_t n = s.size();
  std::size_t pos = 0;
  while (pos < n) {
    std::size_t run = pos;
    while (run < n) {
      const auto b = static_cast<unsigned char>(s[run]);
      if (b < 0x20 || b == '"' || b == '\\') break;
      ++run;
    }
    out.append(s, pos, run - pos);
    if (run >= n) break;
    const auto b = static_cast<unsigned char>(s[run]);
    switch (b) {
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
        out.append(esc, sizeof(esc));
      }
    }
    pos = run + 1;
  }
  out.push_back('"');
}

Value Value::at(const std::string& key) const {
  if (const auto* members = std::get_if<Object>(&data_)) {
    const auto it = members->find(key);
    if (it != members->end()) return it->second;
  }
  return Value();
}

std::string Value::as_string(const std::string& fallback) const {
  const auto* s = std::get_if<std::string>(&data_);
  return s != nullptr ? *s : fallback;
}

bool Value::as_bool(bool fallback) const {
  const auto* b = std::get_if<bool>(&data_);
  return b != nullptr ? *b : fallback;
}

double Value::as_double(double fallback) const {
  const auto* d = std::get_if<double>(&data_);
  return d != nullptr ? *d : fallback;
}

const Value::Array& Value::as_array() const {
  static const Array empty;
  const auto* a = std::get_if<Array>(&data_);
  return a != nullptr ? *a : empty;
}

const Value::Object& Value::as_object() const {
  static const Object empty;
  const auto* o = std::get_if<Object>(&data_);
  return o != nullptr ? *o : empty;
}

}  // namespace velmarch::json
