// The bus frame: the one packet layout of every bus transport.
//
//   offset  size   field          in LEN  in CRC
//   0       4      ID_FIELD       no      no      B0 55 B0 55
//   4       1      VERSION_FIELD  yes     yes
//   5       1      TYPE_FIELD     yes     yes     MessageType; selects the DATA kind
//   6       2      CHANNEL_FIELD  yes     yes     little-endian
//   8       2      SOURCE_FIELD   yes     yes     little-endian
//   10      2+m    OPT_FIELD      yes     yes     presence mask and members
//   12+m    4      DEST_FIELD     yes     yes     little-endian
//   16+m    2      LEN_FIELD      no      yes     12 + m + d
//   18+m    d      DATA_FIELD     yes     yes     0..4096 bytes, none for 0x20
//   18+m+d  2      CRC_FIELD      no      no      low 16 bits of the CRC-32 of
//                                                 bytes 4 .. 17+m+d, MSB first
//
// A frame is LEN + 8 bytes: 20 to 4136.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>

#include "libraries/crc/crcSoft/crc_soft.h"
#include "proto/bus/bus_prefix.h"
#include "proto/bus/message_type.h"
#include "proto/bus/origin.h"
#include "proto/data_field_prototype.h"
#include "proto/field_info.h"
#include "proto/field_prototype.h"
#include "proto/opt_field_prototype.h"

namespace proto::bus {

// Largest DATA field either side handles.
inline constexpr size_t K_BUS_DATA_MAX_SIZE = 4096;
// Declared maximum of the optional-members field.
inline constexpr size_t K_BUS_OPT_FIELD_MAX_SIZE = 64;
// Frame bytes other than DATA: the fixed fields (18) and the optional members.
inline constexpr size_t K_BUS_FIXED_FIELDS_SIZE = 18;
inline constexpr size_t K_BUS_MIN_FRAME_SIZE = K_BUS_FIXED_FIELDS_SIZE + 2;
inline constexpr size_t K_BUS_MAX_FRAME_SIZE = K_BUS_FIXED_FIELDS_SIZE + 22 + K_BUS_DATA_MAX_SIZE;

// The DATA kind each message type selects.
using BusPacketList = std::tuple<PacketInfo<0x10, uint8_t*>, PacketInfo<0x11, uint8_t*>, PacketInfo<0x12, uint8_t*>,
                                 PacketInfo<0x20, EmptyDataType>, PacketInfo<0x21, uint8_t*>,
                                 PacketInfo<0x30, uint8_t*>, PacketInfo<0x40, uint8_t*>, PacketInfo<0x41, uint8_t*>>;

inline constexpr FieldFlags K_COUNTED = IN_LEN | IN_CRC;

// Members: topic id, message id, fragment index, flags, origin, time to
// live, uncompressed size (mask bits 0 to 6).
template <uint8_t* BUFFER>
using BusOptField = OptFieldPrototype<OPT_FIELD, BUFFER, K_COUNTED, K_BUS_OPT_FIELD_MAX_SIZE, uint16_t, uint32_t,
                                      uint16_t, uint8_t, Origin, uint8_t, uint32_t>;

// What a sender puts in the optional members: one optional per member.
using BusOptStaging = std::tuple<std::optional<uint16_t>, std::optional<uint32_t>, std::optional<uint16_t>,
                                 std::optional<uint8_t>, std::optional<Origin>, std::optional<uint8_t>,
                                 std::optional<uint32_t>>;

template <uint8_t* BUFFER>
using BusDataField = DataFieldPrototype<BusPacketList, BUFFER, K_COUNTED, K_BUS_DATA_MAX_SIZE>;

// The ten field descriptors of the bus frame over one frame buffer.
template <uint8_t* BUFFER>
using BusFrameFields = std::tuple<FieldPrototype<ID_FIELD, const uint8_t*, BUFFER, NO_FLAGS, 4, 4, BUS_PREFIX>,
                                  FieldPrototype<VERSION_FIELD, uint8_t, BUFFER, K_COUNTED, 4096, 1>,
                                  FieldPrototype<TYPE_FIELD, uint8_t, BUFFER, K_COUNTED, 4096, 1>,
                                  FieldPrototype<CHANNEL_FIELD, uint16_t, BUFFER, K_COUNTED, 4096, 2>,
                                  FieldPrototype<SOURCE_FIELD, uint16_t, BUFFER, K_COUNTED, 4096, 2>,
                                  BusOptField<BUFFER>,
                                  FieldPrototype<DEST_FIELD, uint32_t, BUFFER, K_COUNTED, 4096, 4>,
                                  FieldPrototype<LEN_FIELD, uint16_t, BUFFER, IN_CRC, 4096, 2>,
                                  BusDataField<BUFFER>,
                                  FieldPrototype<CRC_FIELD, uint16_t, BUFFER, REVERSED, 4096, 2>>;

using BusCrc = CrcSoft;

// The values of one bus frame to send as field infos, in the order a bus node
// passes them: TYPE, VERSION, DEST, the optional members and DATA. The
// referenced values must outlive the send.
inline auto bus_frame_infos(const MessageType& type, const uint8_t& version, const uint32_t& dest,
                            const BusOptStaging& staging, const uint8_t* payload, size_t payload_size) {
  return std::make_tuple(make_field_info<TYPE_FIELD>(&type, 1), make_field_info<VERSION_FIELD>(&version, 1),
                         make_field_info<DEST_FIELD>(&dest, 4),
                         make_field_info<OPT_FIELD>(&staging, sizeof(staging)),
                         make_field_info<DATA_FIELD>(payload, payload_size));
}

}  // namespace proto::bus
