#include "framework/config/config.h"

#include <charconv>
#include <stdexcept>
#include <utility>

namespace velmarch::config {

namespace {

constexpr std::size_t K_WIRE_DESCRIPTION_BYTES = 40;

// Length of the well-formed UTF-8 sequence at the start of `s` (RFC 3629:
// no overlong forms, no surrogates, nothing above U+10FFFF); 0 when it is
// not one.
std::size_t utf8_sequence_length(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return len;
}

}  // namespace

template <typename T>
Config& Config::add(std::string name, std::string description, T default_value, ValueCheck check) {
  fields_.push_back(ConfigField{std::move(name), std::move(description), detail::type_name<T>(),
                                std::monostate{}, std::move(default_value), check});
  return *this;
}

template Config& Config::add<std::string>(std::string, std::string, std::string, ValueCheck);
template Config& Config::add<long long>(std::string, std::string, long long, ValueCheck);

void Config::add_one(const FieldSpec<const char*>& decl) {
  add<std::string>(decl.name, decl.description, decl.default_value, decl.check);
}

void Config::add_one(const FieldSpec<long long>& decl) {
  add<long long>(decl.name, decl.description, decl.default_value, decl.check);
}

const ConfigField& Config::find(std::string_view name) const {
  for (const ConfigField& f : fields_) {
    if (f.name == name) return f;
  }
  throw std::out_of_range("Config: no such field: " + std::string(name));
}

ConfigField& Config::find_mutable(std::string_view name) {
  return const_cast<ConfigField&>(std::as_const(*this).find(name));
}

template <typename T>
T Config::get(std::string_view name) const {
  const ConfigField& f = find(name);
  if (const T* v = std::get_if<T>(&f.value)) return *v;
  return std::get<T>(f.default_value);
}

template std::string Config::get<std::string>(std::string_view) const;
template long long Config::get<long long>(std::string_view) const;

template <typename T>
void Config::set(std::string_view name, T value) {
  find_mutable(name).value = std::move(value);
}

template void Config::set<bool>(std::string_view, bool);
template void Config::set<long long>(std::string_view, long long);
template void Config::set<double>(std::string_view, double);
template void Config::set<std::string>(std::string_view, std::string);

void Config::for_each(const std::function<void(const ConfigField&)>& fn) const {
  for (const ConfigField& f : fields_) fn(f);
}

void Config::reset_to_defaults() {
  for (ConfigField& f : fields_) f.value = std::monostate{};
}

std::string truncate_for_wire(const std::string& text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  if (max_bytes < 3) return text.substr(0, max_bytes);
  return text.substr(0, max_bytes - 3) + "...";
}

ConfigFieldInfo describe_config_field(const ConfigField& field) {
  ConfigFieldInfo info;
  const std::string default_text = detail::value_to_string(field.default_value);
  info.name = field.name;
  info.type_name = field.type_name;
  info.description = truncate_for_wire(field.description, K_WIRE_DESCRIPTION_BYTES);
  info.default_value = default_text;
  if (std::holds_alternative<std::monostate>(field.value)) {
    info.current_value = default_text;
    info.is_default = true;
  } else {
    info.current_value = detail::value_to_string(field.value);
    info.is_default = info.current_value == default_text;
  }
  return info;
}

namespace detail {

template <typename T>
const char* type_name() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else {
    static_assert(std::is_same_v<T, long long>);
    return "int";
  }
}

template const char* type_name<std::string>();
template const char* type_name<long long>();

template <typename T>
std::string value_to_string(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return value;
  } else {
    return std::to_string(value);
  }
}

template std::string value_to_string<bool>(const bool&);
template std::string value_to_string<long long>(const long long&);
template std::string value_to_string<double>(const double&);
template std::string value_to_string<std::string>(const std::string&);

std::string value_to_string(const ConfigValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else {
          return value_to_string<T>(v);
        }
      },
      value);
}

std::string value_to_string(const ConfigDefault& value) {
  return std::visit([](const auto& v) { return value_to_string<std::decay_t<decltype(v)>>(v); }, value);
}

template <typename T>
T parse_value(std::string_view text) {
  if constexpr (std::is_same_v<T, bool>) {
    if (text == "true" || text == "1") return true;
    if (text == "false" || text == "0") return false;
    throw std::invalid_argument("not a bool: " + std::string(text));
  } else if constexpr (std::is_same_v<T, long long>) {
    long long value = 0;
    const std::string_view digits = text.substr(!text.empty() && text.front() == '+' ? 1 : 0);
    const char* end = digits.data() + digits.size();
    const std::from_chars_result read = std::from_chars(digits.data(), end, value, 10);
    if (digits.empty() || (digits.front() == '-' && text.front() == '+') || read.ec != std::errc() || read.ptr != end) {
      throw std::invalid_argument("not a whole number: " + std::string(text));
    }
    return value;
  } else if constexpr (std::is_same_v<T, double>) {
    return std::stod(std::string(text));
  } else {
    return std::string(text);
  }
}

template bool parse_value<bool>(std::string_view);
template long long parse_value<long long>(std::string_view);
template double parse_value<double>(std::string_view);
template std::string parse_value<std::string>(std::string_view);

std::string text_value_error(std::string_view text) {
  if (text.find_first_of(std::string_view("\n\r\x1f", 3)) != std::string_view::npos) {
    return "value holds a line feed, a carriage return or the byte 0x1F";
  }
  while (!text.empty()) {
    const std::size_t n = utf8_sequence_length(text);
    if (n == 0) return "value is not valid UTF-8";
    text.remove_prefix(n);
  }
  return {};
}

}  // namespace detail

}  // namespace velmarch::config
