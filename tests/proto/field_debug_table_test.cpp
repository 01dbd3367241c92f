#include <cstdint>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "proto/bus/bus_prefix.h"
#include "proto/bus/origin.h"
#include "proto/data_field_prototype.h"
#include "proto/field_prototype.h"
#include "proto/opt_field_prototype.h"

namespace {

using namespace proto;

uint8_t g_buffer[K_FRAME_BUFFER_SIZE];

using IdField = FieldPrototype<ID_FIELD, const uint8_t*, g_buffer, NO_FLAGS, 4, 4, bus::BUS_PREFIX>;
using VersionField = FieldPrototype<VERSION_FIELD, uint8_t, g_buffer, IN_LEN | IN_CRC, 4096, 1>;
using LenField = FieldPrototype<LEN_FIELD, uint16_t, g_buffer, IN_CRC, 4096, 2>;
using CrcField = FieldPrototype<CRC_FIELD, uint16_t, g_buffer, REVERSED, 4096, 2>;
using OptField = OptFieldPrototype<OPT_FIELD, g_buffer, IN_LEN | IN_CRC, 64, uint16_t, uint32_t, uint16_t, uint8_t,
                                   bus::Origin, uint8_t, uint32_t>;
using DataField = DataFieldPrototype<std::tuple<PacketInfo<0x20, EmptyDataType>, PacketInfo<0x30, uint8_t*>>,
                                     g_buffer, IN_LEN | IN_CRC, 4096>;

const std::string K_RULE = "\n" + std::string(90, '-') + "\n";
const std::string K_HEADER =
    "| FieldName       | Value (Hex)              | Size   | Offset | Is in len  | Is in crc  |\n";

// Captures what the fields print to standard output, with the stream's
// format state restored afterwards.
class FieldDebugTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(g_buffer, 0, sizeof(g_buffer));
    saved_flags_ = std::cout.flags();
    saved_buf_ = std::cout.rdbuf(captured_.rdbuf());
    std::cout.flags(std::ios::dec | std::ios::right);
  }
  void TearDown() override {
    std::cout.rdbuf(saved_buf_);
    std::cout.flags(saved_flags_);
  }
  std::string take() {
    std::string text = captured_.str();
    captured_.str("");
    return text;
  }
  // What `field` prints.
  template <typename Field>
  std::string printed(Field& field) {
    field.print();
    return take();
  }
  // A whole table whose rows are `rows`.
  static std::string table(const std::string& rows) { return K_RULE + K_HEADER + rows; }

  std::ostringstream captured_;
  std::streambuf* saved_buf_ = nullptr;
  std::ios::fmtflags saved_flags_{};
};

TEST_F(FieldDebugTableTest, ExactLayoutOfAPlainField) {
  VersionField version;
  version.set_offset(4);
  version.set(uint8_t{0x01});
  EXPECT_EQ(printed(version), table("| VERSION_FIELD   | 01                       | 1      | 4      | TRUE       | TRUE       |"));
  EXPECT_EQ(K_HEADER.size(), 91u);  // 90 characters and the line break
}

TEST_F(FieldDebugTableTest, PrefixAddsTheConstantRow) {
  IdField id;
  id.apply_const();
  EXPECT_EQ(printed(id), table("| ID_FIELD        | B0 55 B0 55              | 4      | 0      | FALSE      | FALSE      |\n"
                               "| ConstValue      | B0 55 B0 55              |"));
}

TEST_F(FieldDebugTableTest, ValueCellForms) {
  // Small bytes keep their leading zero, hexadecimal letters are upper case.
  LenField len;
  len.set_offset(8);
  len.set(uint16_t{0xAB0A});
  EXPECT_EQ(printed(len), table("| LEN_FIELD       | 0A AB                    | 2      | 8      | FALSE      | TRUE       |"));

  // A reversed field shows the bytes as the buffer holds them.
  CrcField crc;
  crc.set_offset(2);
  crc.set(uint16_t{0x1234});
  EXPECT_EQ(printed(crc), table("| CRC_FIELD       | 12 34                    | 2      | 2      | FALSE      | FALSE      |"));

  // An empty payload prints 24 blanks and size 0.
  DataField data;
  data.reset();
  data.set_offset(12);
  ASSERT_TRUE(data.set_id(0x20));
  EXPECT_EQ(printed(data), table("| DATA_FIELD      |                          | 0      | 12     | TRUE       | TRUE       |"));

  // More than 8 bytes: the cell grows and pushes the rest right.
  ASSERT_TRUE(data.set_id(0x30));
  ASSERT_TRUE(data.set_size<const uint8_t>(9));
  const uint8_t nine[] = {1, 2, 3, 4, 5, 6, 7, 8, 0xFF};
  data.set(nine);
  EXPECT_EQ(printed(data), table("| DATA_FIELD      | 01 02 03 04 05 06 07 08 FF  | 9      | 12     | TRUE       | TRUE       |"));
}

TEST_F(FieldDebugTableTest, OptionalMembersPrintAsUnknown) {
  OptField opt;
  opt.set_offset(10);
  OptField::StagingTuple staging;
  std::get<0>(staging) = uint16_t{0x1234};
  opt.set(&staging);
  EXPECT_EQ(printed(opt), table("| UNKNOWN         | 01 00 34 12              | 4      | 10     | TRUE       | TRUE       |"));
}

TEST_F(FieldDebugTableTest, StreamStaysLeftAdjustedAndDecimal) {
  VersionField version;
  version.print();
  take();
  EXPECT_TRUE(std::cout.flags() & std::ios::left);
  EXPECT_FALSE(std::cout.flags() & std::ios::hex);
  std::cout << std::setw(4) << 7 << 255;
  EXPECT_EQ(take(), "7   255");
}

TEST_F(FieldDebugTableTest, ConsecutiveTablesEachStartOnANewLine) {
  VersionField version;
  version.print();
  version.print();
  const std::string row = "| VERSION_FIELD   | 00                       | 1      | 0      | TRUE       | TRUE       |";
  EXPECT_EQ(take(), K_RULE + K_HEADER + row + K_RULE + K_HEADER + row);
}

}  // namespace
