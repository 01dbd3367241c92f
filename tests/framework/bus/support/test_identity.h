// The identity the bus tests give their nodes and clients.
#pragma once

#include <cstdint>
#include <string>

#include "framework/bus/wire/node_identity.h"

namespace velmarch::bus::testing {

// The identity of node or client `name` of application `app`, at `version`.
inline proto::bus::NodeIdentity identity(const std::string& name, const std::string& app = "hubtest",
                                         uint32_t version = 1) {
  return proto::bus::make_identity(name, app, version, "", "");
}

}  // namespace velmarch::bus::testing
