// The stream parser's diagnostics: mismatch reports and the lines of the
// broken-frame dump, written to standard output. Each restores the stream's
// format flags (and fill) it changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <string_view>

namespace proto::detail {

// Saves and restores the format state of a stream.
class StreamFormatGuard {
 public:
  explicit StreamFormatGuard(std::ostream& out) : out_(out), flags_(out.flags()), fill_(out.fill()) {}
  ~StreamFormatGuard() {
    out_.flags(flags_);
    out_.fill(fill_);
  }
  StreamFormatGuard(const StreamFormatGuard&) = delete;
  StreamFormatGuard& operator=(const StreamFormatGuard&) = delete;

 private:
  std::ostream& out_;
  std::ios::fmtflags flags_;
  char fill_;
};

// "  <label>: <dec> (0x<HEX>)" and a line break; `width` 0 means no width.
inline void print_value_line(std::ostream& out, const char* label, uint64_t value, int width) {
  StreamFormatGuard guard(out);
  out << std::dec << label << value << " (0x" << std::hex << std::uppercase;
  if (width > 0) out << std::setw(width) << std::setfill('0') << std::right;
  out << value << ")\n";
}

inline void print_length_field_mismatch(uint32_t expected, uint32_t received) {
  std::cout << "\nMismatch in length field (method SetDataLen):\n";
  print_value_line(std::cout, "  Expected: ", expected, 0);
  print_value_line(std::cout, "  Received: ", received, 0);
}

inline void print_alen_field_mismatch(uint32_t expected, uint32_t received) {
  std::cout << "\nMismatch in ALEN field:\n";
  print_value_line(std::cout, "  Expected: ", expected, 2);
  print_value_line(std::cout, "  Received: ", received, 2);
}

inline void print_crc_field_mismatch(uint64_t expected, uint64_t received, int width) {
  std::cout << "\nMismatch in CRC field:\n";
  print_value_line(std::cout, "  Expected: ", expected, width);
  print_value_line(std::cout, "  Received: ", received, width);
}

inline void print_unknown_type_id(uint64_t id) {
  StreamFormatGuard guard(std::cout);
  std::cout << std::dec << "\n---------------------------\n"
            << "Incorrect type received (method CheckType):\n"
            << "  Received type id: " << id << "\n---------------------------\n";
}

inline void print_data_field_size_mismatch(uint64_t id, uint64_t expected, uint64_t calculated) {
  std::cout << "\n---------------------------\n"
            << "Mismatch in data field size (method CheckType):\n";
  print_value_line(std::cout, "  Received type id: ", id, 16);
  print_value_line(std::cout, "  Expected size:    ", expected, 16);
  print_value_line(std::cout, "  Calculated size:  ", calculated, 16);
  std::cout << "---------------------------\n";
}

// "Field <name> received:" and the bytes as " 0xHH", separated by one more
// blank while within the received count.
inline void print_field_bytes(std::string_view name, const uint8_t* data, size_t count, size_t received) {
  {
    StreamFormatGuard guard(std::cout);
    std::cout << "Field " << name << " received: " << std::hex << std::uppercase << std::setfill('0')
              << std::right;
    for (size_t i = 0; i < count; ++i) {
      std::cout << " 0x" << std::setw(2) << static_cast<unsigned>(data[i]);
      if (i + 1 < received) std::cout << ' ';
    }
  }
  std::cout << '\n';
}

}  // namespace proto::detail
