// Settings declarations and their run-time table.
//
// A program declares each setting once as a constant FieldSpec<T> (T is
// `const char*` for a text setting, `long long` for an integer one) and lists
// the constants in a field table made by field_table(). Config turns a field
// table into an ordered table of ConfigField records holding the default and,
// once set, a current value. Nothing here is synchronised; ConfigStore owns
// the process's table and guards it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

namespace velmarch::config {

// Current value of a setting; std::monostate means unset (reads as default).
using ConfigValue = std::variant<std::monostate, bool, long long, double, std::string>;
// A default; the alternative it holds is the setting's value type.
using ConfigDefault = std::variant<bool, long long, double, std::string>;

// A setting's own limit on the values of its type: why `value` is not one it
// takes (such as "out of range 1-65535: 0"), empty when it is.
using ValueCheck = std::string (*)(const ConfigValue& value);

template <typename T>
struct FieldSpec {
  const char* name;
  const char* description;
  T default_value;
  ValueCheck check = nullptr;  // none: every value of the type
};

// A field table: a tuple of const references to FieldSpec constants, whose
// order is the settings' order everywhere.
template <typename... Decls>
constexpr std::tuple<const Decls&...> field_table(const Decls&... decls) {
  return std::tuple<const Decls&...>(decls...);
}

struct ConfigField {
  std::string name;
  std::string description;
  std::string type_name;  // "string" or "int"
  ConfigValue value;
  ConfigDefault default_value;
  ValueCheck check = nullptr;

  // Why `candidate` is not a value of this field (its check's text); empty
  // when it is or the field has no check.
  std::string value_error(const ConfigValue& candidate) const { return check ? check(candidate) : std::string(); }
};

// Listing form of one field, as the bus and the web API show it.
struct ConfigFieldInfo {
  std::string name;
  std::string type_name;
  std::string description;  // at most 40 bytes, see truncate_for_wire
  std::string current_value;
  std::string default_value;
  bool is_default = false;
};

class Config {
 public:
  Config() = default;

  // One unset field per element of `fields`, in table order.
  template <typename... Elements>
  explicit Config(const std::tuple<Elements...>& fields) {
    std::apply([&](const auto&... decl) { (add_one(decl), ...); }, fields);
  }

  // Appends an unset field of type detail::type_name<T> with the given
  // default and check. T is std::string or long long.
  template <typename T>
  Config& add(std::string name, std::string description, T default_value, ValueCheck check = nullptr);

  // The first field named `name`; throws std::out_of_range
  // "Config: no such field: <name>" when there is none.
  const ConfigField& find(std::string_view name) const;
  ConfigField& find_mutable(std::string_view name);

  // The value when it holds T, else the default as T (std::bad_variant_access
  // when the default is of another type). T is std::string or long long.
  template <typename T>
  T get(std::string_view name) const;

  // Replaces the value; the type is not checked against the default.
  // T is bool, long long, double or std::string.
  template <typename T>
  void set(std::string_view name, T value);

  void for_each(const std::function<void(const ConfigField&)>& fn) const;

  // Makes every field unset.
  void reset_to_defaults();

 private:
  void add_one(const FieldSpec<const char*>& decl);
  void add_one(const FieldSpec<long long>& decl);

  std::vector<ConfigField> fields_;
};

// `text` when it is at most `max_bytes` long, else its first max_bytes - 3
// bytes followed by "..." (the cut counts bytes, not characters).
std::string truncate_for_wire(const std::string& text, std::size_t max_bytes);

// The listing record of `field`, its description cut to 40 bytes.
ConfigFieldInfo describe_config_field(const ConfigField& field);

namespace detail {

// "string" for std::string, "int" for long long.
template <typename T>
const char* type_name();

// Text form: "true"/"false", decimal, std::to_string's six decimals, or the
// text itself. T is bool, long long, double or std::string.
template <typename T>
std::string value_to_string(const T& value);

// Text form of whatever `value` holds; empty when unset.
std::string value_to_string(const ConfigValue& value);
std::string value_to_string(const ConfigDefault& value);

// Parses `text` as T: bool takes exactly "true", "1", "false", "0" (else
// std::invalid_argument "not a bool: <text>"); long long takes only a whole
// text of decimal digits with an optional sign, within its range (else
// std::invalid_argument "not a whole number: <text>"); double behaves as
// std::stod; std::string is returned unchanged.
template <typename T>
T parse_value(std::string_view text);

// Why `text` cannot be stored as a setting (it holds a line break or the
// byte 0x1F, which would forge change-history lines, or it is not valid
// UTF-8, which the settings file cannot hold); empty when it can.
std::string text_value_error(std::string_view text);

constexpr bool str_eq(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

template <typename T, typename U>
constexpr void find_default_impl(const FieldSpec<U>& decl, const char* name, T& result, bool& found) {
  if constexpr (std::is_same_v<T, U>) {
    if (!found && str_eq(decl.name, name)) {
      result = decl.default_value;
      found = true;
    }
  }
}

// The compiled-in default of the T-declaration named `name` in `fields`;
// a null pointer or 0 when there is none. Usable at compile time.
template <typename T, typename... Elements>
constexpr T find_default(const std::tuple<Elements...>& fields, const char* name) {
  T result{};
  bool found = false;
  std::apply([&](const auto&... decl) { (find_default_impl(decl, name, result, found), ...); }, fields);
  return result;
}

}  // namespace detail

}  // namespace velmarch::config
