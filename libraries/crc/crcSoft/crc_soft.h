// CrcSoft: CRC-32 (reflected polynomial 0xEDB88320, initial value and final
// complement 0xFFFFFFFF; the CRC-32 of zlib and Ethernet), one byte per step
// through one 256-entry table built by the constructor. Immutable after
// construction, so calc and append may run on any thread at once.
#pragma once

#include <array>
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

 private:
  std::array<uint32_t, 256> table_;
};
