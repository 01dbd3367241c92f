// CrcSoft: CRC-32 (reflected polynomial 0xEDB88320, initial value and final
// complement 0xFFFFFFFF; the CRC-32 of zlib and Ethernet) in software. Eight
// bytes go per step through eight 256-entry tables (slicing by eight), and
// long runs are cut into four lanes whose checksums run side by side and are
// joined by a table that advances a checksum over a lane's length. The
// tables are built at compile time and shared; a CrcSoft holds no state, so
// calc and append may run on any thread at once.
#pragma once

#include <cstdint>

#include "libraries/crc/crcSoft/icrc.h"

class CrcSoft final : public ICrc {
 public:
  CrcSoft();
  ~CrcSoft() override = default;

  // Does nothing: every run starts from calc or from append(0, ...).
  void reset() override {}
  uint32_t calc(CustomSpan<unsigned char> data) override;
  uint32_t append(uint32_t previous, CustomSpan<unsigned char> data) override;
};
