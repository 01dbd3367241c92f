// Topic ids, subscription patterns and the printed names of message types.
//
// A topic id is the 32-bit FNV-1a hash of the topic name folded to 16 bits
// (low half XOR high half); every process computes it alike, so ids agree
// without any exchange. A topic text holding '*' is a pattern: it is never
// hashed for delivery but matched against names.
#pragma once

#include "proto/bus/message_type.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace proto::bus {

inline constexpr uint32_t K_FNV1A_OFFSET_BASIS = 0x811C9DC5u;
inline constexpr uint32_t K_FNV1A_PRIME = 0x01000193u;

// FNV-1a of the NUL-terminated `text`, continued from `hash`.
constexpr uint32_t fnv1a_hash32(const char* text, uint32_t hash) {
  for (; *text != '\0'; ++text) {
    hash = (hash ^ static_cast<uint8_t>(*text)) * K_FNV1A_PRIME;
  }
  return hash;
}

// The 16-bit topic id of the NUL-terminated `name`.
constexpr uint16_t topic_hash(const char* name) {
  const uint32_t h = fnv1a_hash32(name, K_FNV1A_OFFSET_BASIS);
  return static_cast<uint16_t>((h & 0xFFFFu) ^ (h >> 16));
}

// Whether all of `text` matches `pattern` (pattern first). '*' stands for
// any run of bytes, the empty run and dots included; every other byte,
// '?' and '\' among them, matches only itself; no case folding.
bool glob_match(std::string_view pattern, std::string_view text);

// "EVENT(0x30)" and the like; any other value as "UNKNOWN(0x<hex>)", which
// leaves the stream in decimal mode.
std::ostream& operator<<(std::ostream& os, MessageType type);

}  // namespace proto::bus

namespace velmarch::bus {

// True when `topic` holds a '*'.
bool is_glob_pattern(const std::string& topic);

}  // namespace velmarch::bus
