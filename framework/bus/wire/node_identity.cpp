#include "framework/bus/wire/node_identity.h"

#include <algorithm>
#include <cstring>

namespace proto::bus {

namespace {

void copy_text(char (&field)[K_IDENTITY_TEXT_SIZE], std::string_view text) {
  const size_t n = std::min(text.size(), K_IDENTITY_TEXT_SIZE - 1);
  std::memcpy(field, text.data(), n);
}

}  // namespace

NodeIdentity make_identity(std::string_view name, std::string_view binary, uint32_t version,
                           std::string_view group, std::string_view fourth) {
  NodeIdentity identity;
  copy_text(identity.name, name);
  copy_text(identity.binary, binary);
  copy_text(identity.group, group);
  copy_text(identity.fourth, fourth);
  identity.version = version;
  return identity;
}

}  // namespace proto::bus

namespace velmarch::bus {

std::string identity_field_to_string(const char* field, size_t max) {
  const void* nul = std::memchr(field, '\0', max);
  const size_t n = nul == nullptr ? max : static_cast<size_t>(static_cast<const char*>(nul) - field);
  return std::string(field, n);
}

}  // namespace velmarch::bus
