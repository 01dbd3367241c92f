// A strict reader of RFC 8259 text for the fuzz targets' checks: it only
// says whether a text is one well-formed JSON document in valid UTF-8.
#pragma once

#include <cctype>
#include <cstddef>
#include <string_view>

namespace fuzz_support {

class StrictJson {
 public:
  explicit StrictJson(std::string_view text) : s_(text) {}

  bool document() {
    skip_ws();
    if (!value(0)) return false;
    skip_ws();
    return at_ == s_.size();
  }

 private:
  bool value(int depth) {
    if (depth > 1000 || at_ >= s_.size()) return false;
    switch (s_[at_]) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  bool object(int depth) {
    ++at_;
    skip_ws();
    if (peek('}')) return ++at_, true;
    for (;;) {
      skip_ws();
      if (!string()) return false;
      skip_ws();
      if (!peek(':')) return false;
      ++at_;
      skip_ws();
      if (!value(depth + 1)) return false;
      skip_ws();
      if (peek(',')) {
        ++at_;
        continue;
      }
      if (!peek('}')) return false;
      ++at_;
      return true;
    }
  }

  bool array(int depth) {
    ++at_;
    skip_ws();
    if (peek(']')) return ++at_, true;
    for (;;) {
      skip_ws();
      if (!value(depth + 1)) return false;
      skip_ws();
      if (peek(',')) {
        ++at_;
        continue;
      }
      if (!peek(']')) return false;
      ++at_;
      return true;
    }
  }

  bool string() {
    if (!peek('"')) return false;
    ++at_;
    while (at_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') return ++at_, true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++at_ >= s_.size()) return false;
        const char e = s_[at_++];
        if (e == 'u') {
          for (int i = 0; i < 4; ++i, ++at_) {
            if (at_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[at_]))) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
        continue;
      }
      if (c >= 0x80 && !utf8_sequence()) return false;
      if (c < 0x80) ++at_;
    }
    return false;
  }

  // One well-formed UTF-8 sequence of two bytes or more at `at_`.
  bool utf8_sequence() {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s_[at_ + k]); };
    const unsigned char lead = b(0);
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (at_ + need >= s_.size()) return false;
    for (std::size_t k = 1; k <= need; ++k) {
      if (b(k) < (k == 1 ? lo : 0x80) || b(k) > (k == 1 ? hi : 0xBF)) return false;
    }
    at_ += need + 1;
    return true;
  }

  bool number() {
    if (peek('-')) ++at_;
    if (peek('0')) {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    if (peek('.')) {
      ++at_;
      if (!digits()) return false;
    }
    if (peek('e') || peek('E')) {
      ++at_;
      if (peek('+') || peek('-')) ++at_;
      if (!digits()) return false;
    }
    return true;
  }

  bool digits() {
    const std::size_t from = at_;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    return at_ > from;
  }

  bool word(std::string_view w) {
    if (s_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  bool peek(char c) const { return at_ < s_.size() && s_[at_] == c; }

  void skip_ws() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

}  // namespace fuzz_support
