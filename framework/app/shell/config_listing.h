// The --list-config table: one row per setting of the store, in field-table
// order, with its name, type, value (" [default]" when it holds its default)
// and full description.
#pragma once

#include <ostream>
#include <string>

#include "framework/config/config.h"
#include "framework/config/config_store.h"

namespace velmarch::app_shell_detail {

struct FieldValue {
  std::string text;
  bool is_default = false;
};

// The value's text, or the default's when unset; `is_default` when the field
// is unset or its text equals the default's.
FieldValue current_field_value(const config::ConfigField& field);

// "string" green, "int" blue, "double" cyan, "bool" magenta, others reset.
const char* ansi_color_for_type(const std::string& type_name);

// Prints the table of `store`'s fields; colours only when `colour`.
void print_config_fields(const config::ConfigStoreBase& store, std::ostream& out, bool colour);

}  // namespace velmarch::app_shell_detail
