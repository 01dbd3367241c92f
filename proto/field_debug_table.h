// The debug table a field descriptor prints of itself: a rule, a header line
// and a row with the field's name, bytes, size, offset and LEN/CRC flags,
// plus a row with the constant for a field that has one. Written to standard
// output, which is left-adjusted from the first table on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

namespace proto::detail {

// The bytes as two uppercase hexadecimal digits each, each followed by a
// blank; the formatting never reaches `out` itself.
inline void append_hex_byte(std::ostringstream& out, uint8_t byte) {
  out << std::hex << std::uppercase << std::setfill('0') << std::setw(2) << static_cast<unsigned>(byte) << ' ';
}

inline std::string hex_bytes(const uint8_t* bytes, size_t count) {
  std::ostringstream text;
  for (size_t i = 0; i < count; ++i) append_hex_byte(text, bytes[i]);
  return text.str();
}

// Writes the table whose value cell is `value_hex`; `const_hex` is the
// constant row's text, or null for a field without a constant. The row is
// left without a line break.
inline void print_field_table(std::ostream& out, std::string_view name, const std::string& value_hex, size_t size,
                              size_t offset, bool in_len, bool in_crc, const std::string* const_hex) {
  out << '\n' << std::string(90, '-') << '\n';
  out << std::left;
  out << "| " << std::setw(15) << "FieldName" << " | " << std::setw(24) << "Value (Hex)" << " | " << std::setw(6)
      << "Size" << " | " << std::setw(6) << "Offset" << " | " << std::setw(10) << "Is in len" << " | "
      << std::setw(10) << "Is in crc" << " |\n";
  out << "| " << std::setw(15) << name << " | " << std::setw(24) << value_hex << " | " << std::setw(6) << size
      << " | " << std::setw(6) << offset << " | " << std::setw(10) << (in_len ? "TRUE" : "FALSE") << " | "
      << std::setw(10) << (in_crc ? "TRUE" : "FALSE") << " |";
  if (const_hex != nullptr) out << "\n| " << std::setw(15) << "ConstValue" << " | " << std::setw(24) << *const_hex << " |";
}

}  // namespace proto::detail
