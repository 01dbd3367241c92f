#include "framework/json/json_value.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <iterator>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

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

// The four hexadecimal digits at s[at..at+3] as a number; false when they
// are not all there.
bool read_hex4(const std::string& s, std::size_t at, std::uint32_t& code) {
  if (s.size() < 4 || at > s.size() - 4) return false;
  code = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    std::uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    code = (code << 4) | digit;
  }
  return true;
}

// Appends the UTF-8 form of the code point `code` (no surrogate, at most
// U+10FFFF).
void append_utf8(std::uint32_t code, std::string& out) {
  char buf[4];
  std::size_t n;
  if (code < 0x80) {
    buf[0] = static_cast<char>(code);
    n = 1;
  } else if (code < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (code >> 6));
    buf[1] = static_cast<char>(0x80 | (code & 0x3F));
    n = 2;
  } else if (code < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (code >> 12));
    buf[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (code & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (code >> 18));
    buf[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (code & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

// The length of the well-formed UTF-8 sequence that starts at p[0], a byte
// of 0x80 or above, with `avail` bytes left; 0 when it is ill-formed, and
// then `bad` is the length of its maximal ill-formed part (at least 1), which
// a writer replaces by one U+FFFD.
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t avail, std::size_t& bad) {
  const unsigned char lead = p[0];
  std::size_t need;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;  // no overlong forms
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    const bool in_range = k < avail && p[k] >= (k == 1 ? lo : 0x80) && p[k] <= (k == 1 ? hi : 0xBF);
    if (!in_range) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

// Scratch memory a thread keeps between parses and dumps; above this it is
// given back.
constexpr std::size_t K_MAX_RETAINED_BYTES = 8u << 20;

// Elements of the arrays being parsed on this thread, innermost last: each
// array is built once at its final size instead of growing element by element.
thread_local std::vector<Value> t_pending_elements;

// `d` truncated to a signed 64-bit integer, saturating at its limits.
long long saturating_trunc(double d) {
  constexpr double K_TWO_TO63 = 9223372036854775808.0;
  if (std::isnan(d)) return 0;
  if (d >= K_TWO_TO63) return std::numeric_limits<long long>::max();
  if (d <= -K_TWO_TO63) return std::numeric_limits<long long>::min();
  return static_cast<long long>(d);
}

// The bytes write_string does not copy as they stand: controls, the quote
// and the backslash (escaped), and every byte from 0x80 up (checked as UTF-8).
constexpr auto K_NOT_PLAIN = [] {
  std::array<bool, 256> table{};
  for (int b = 0; b < 0x20; ++b) table[b] = true;
  for (int b = 0x80; b < 0x100; ++b) table[b] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

constexpr char K_REPLACEMENT_CHARACTER[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// For write_string, at s[at], a byte of 0x80 or above: passes a well-formed
// sequence, left for the caller to copy with the bytes from `pos`; or copies
// the bytes from `pos` up to an ill-formed one into `out`, writes U+FFFD in
// its place and moves `pos` past it. Returns where the caller goes on. Kept
// out of line so that the loop over plain bytes stays small.
[[gnu::noinline]] std::size_t pass_utf8_sequence(const std::string& s, std::size_t at, std::size_t& pos,
                                                 std::string& out) {
  std::size_t bad = 0;
  const std::size_t length =
      utf8_sequence_length(reinterpret_cast<const unsigned char*>(s.data()) + at, s.size() - at, bad);
  if (length != 0) return at + length;
  out.append(s, pos, at - pos);
  out.append(K_REPLACEMENT_CHARACTER, sizeof(K_REPLACEMENT_CHARACTER) - 1);
  pos = at + bad;
  return pos;
}

void append_number(double d, std::string& out) {
  // JSON has no form for NaN or an infinity (which the lenient number
  // reading can yield); they are written as JavaScript writes them.
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  char buf[64];
  const long long whole = saturating_trunc(d);
  std::to_chars_result r;
  if (!std::isnan(d) && static_cast<double>(whole) == d) {
    r = std::to_chars(buf, buf + sizeof(buf), whole);
  } else {
    r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::general, 6);
  }
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace

Value Value::parse(const std::string& text) {
  std::vector<Value>& pending = t_pending_elements;
  // Each array takes its elements back out of `pending`; only a failed
  // parse leaves some behind, and they are dropped on the way out.
  struct Release {
    std::vector<Value>& pending;
    ~Release() {
      pending.clear();
      if (pending.capacity() * sizeof(Value) > K_MAX_RETAINED_BYTES) std::vector<Value>().swap(pending);
    }
  } release{pending};
  std::size_t pos = 0;
  Value result;
  parse_value(text, pos, 0, result);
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

void Value::parse_value(const std::string& s, std::size_t& pos, std::size_t depth, Value& out) {
  skip_ws(s, pos);
  if (pos >= s.size()) throw std::invalid_argument("tiny_json: unexpected end of input");
  const char c = s[pos];
  if (c == '"') {
    parse_string_literal(s, pos, out.data_.emplace<std::string>());
    return;
  }
  if (c == '{') {
    if (depth >= K_MAX_DEPTH) fail_at("tiny_json: invalid value at offset ", pos);
    Object& members = out.data_.emplace<Object>();
    ++pos;
    skip_ws(s, pos);
    if (pos < s.size() && s[pos] == '}') {
      ++pos;
      return;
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
        parse_value(s, pos, depth + 1, it->second);
      } else {
        Value dropped;
        parse_value(s, pos, depth + 1, dropped);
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
    return;
  }
  if (c == '[') {
    if (depth >= K_MAX_DEPTH) fail_at("tiny_json: invalid value at offset ", pos);
    ++pos;
    skip_ws(s, pos);
    if (pos < s.size() && s[pos] == ']') {
      ++pos;
      out.data_.emplace<Array>();
      return;
    }
    std::vector<Value>& pending = t_pending_elements;
    const std::size_t first = pending.size();
    for (;;) {
      // Parsed aside: nested arrays grow `pending` meanwhile.
      Value element;
      parse_value(s, pos, depth + 1, element);
      pending.push_back(std::move(element));
      skip_ws(s, pos);
      if (pos >= s.size() || s[pos] != ',') break;
      ++pos;
    }
    skip_ws(s, pos);
    expect(s, pos, ']');
    const auto begin = pending.begin() + static_cast<std::ptrdiff_t>(first);
    out.data_.emplace<Array>(std::make_move_iterator(begin), std::make_move_iterator(pending.end()));
    pending.erase(begin, pending.end());
    return;
  }
  // Only the word's own characters count: "truex" reads as true.
  if (c == 't' && s.compare(pos, 4, "true") == 0) {
    pos += 4;
    out.data_ = true;
    return;
  }
  if (c == 'f' && s.compare(pos, 5, "false") == 0) {
    pos += 5;
    out.data_ = false;
    return;
  }
  if (c == 'n' && s.compare(pos, 4, "null") == 0) {
    pos += 4;
    out.data_ = std::monostate();
    return;
  }
  parse_number(s, pos, out);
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

void Value::parse_unicode_escape(const std::string& s, std::size_t& pos, std::string& out) {
  const std::size_t at = pos - 2;  // the backslash
  std::uint32_t code = 0;
  if (!read_hex4(s, pos, code)) fail_at("tiny_json: invalid value at offset ", at);
  pos += 4;
  if (code >= 0xDC00 && code <= 0xDFFF) fail_at("tiny_json: invalid value at offset ", at);
  if (code >= 0xD800 && code <= 0xDBFF) {
    std::uint32_t low = 0;
    if (!(pos + 1 < s.size() && s[pos] == '\\' && s[pos + 1] == 'u' && read_hex4(s, pos + 2, low) &&
          low >= 0xDC00 && low <= 0xDFFF)) {
      fail_at("tiny_json: invalid value at offset ", at);
    }
    pos += 6;
    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(code, out);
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
      case 'u': parse_unicode_escape(s, pos, out); break;
      default: out.push_back(escaped); break;
    }
  }
  expect(s, pos, '"');
}

std::string Value::dump() const {
  // Written into a buffer kept warm per thread, then copied once at its
  // final size: growing a fresh string step by step costs more than the
  // writing itself on large documents.
  thread_local std::string t_scratch;
  t_scratch.clear();
  write(t_scratch);
  std::string out(t_scratch);
  if (t_scratch.capacity() > K_MAX_RETAINED_BYTES) std::string().swap(t_scratch);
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
          append_number(v, out);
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

void Value::write_number(double d, std::string& out) { append_number(d, out); }

// Flattened: with the string's own appends inlined here the loop over plain
// bytes costs what it did before the UTF-8 check.
[[gnu::flatten]] void Value::write_string(const std::string& s, std::string& out) {
  static constexpr char K_HEX[] = "0123456789abcdef";
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const unsigned char* const end = bytes + n;
  out.push_back('"');
  std::size_t pos = 0;  // start of the bytes not yet copied
  std::size_t run = 0;
  for (;;) {
    const unsigned char* p = bytes + run;
    while (p != end && !K_NOT_PLAIN[*p]) ++p;
    run = static_cast<std::size_t>(p - bytes);
    if (run >= n) break;
    const unsigned char b = bytes[run];
    if (b >= 0x80) {
      run = pass_utf8_sequence(s, run, pos, out);
      continue;
    }
    out.append(s, pos, run - pos);
    switch (b) {
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', K_HEX[b >> 4], K_HEX[b & 0xF]};
        out.append(esc, sizeof(esc));
      }
    }
    pos = ++run;
  }
  out.append(s, pos, n - pos);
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
