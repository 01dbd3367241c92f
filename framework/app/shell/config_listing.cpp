#include "framework/app/shell/config_listing.h"

#include <variant>

#include "framework/text/table_formatter.h"

namespace velmarch::app_shell_detail {

FieldValue current_field_value(const config::ConfigField& field) {
  FieldValue value;
  const std::string default_text = config::detail::value_to_string(field.default_value);
  if (std::holds_alternative<std::monostate>(field.value)) {
    value.text = default_text;
    value.is_default = true;
  } else {
    value.text = config::detail::value_to_string(field.value);
    value.is_default = value.text == default_text;
  }
  return value;
}

const char* ansi_color_for_type(const std::string& type_name) {
  if (type_name == "string") return "\033[32m";
  if (type_name == "int") return "\033[34m";
  if (type_name == "double") return "\033[36m";
  if (type_name == "bool") return "\033[35m";
  return "\033[0m";
}

void print_config_fields(const config::ConfigStoreBase& store, std::ostream& out, bool colour) {
  TableFormatter table({{"NAME", 0}, {"TYPE", 0}, {"VALUE", 32}, {"DESCRIPTION", 60}});
  store.snapshot().for_each([&](const config::ConfigField& field) {
    const FieldValue value = current_field_value(field);
    table.add_row({{field.name, "\033[1;36m"},
                   {field.type_name, ansi_color_for_type(field.type_name)},
                   {value.is_default ? value.text + " [default]" : value.text, value.is_default ? "\033[2m" : "\033[1m"},
                   {field.description, ""}});
  });
  table.print(out, colour);
  out.flush();
}

}  // namespace velmarch::app_shell_detail
