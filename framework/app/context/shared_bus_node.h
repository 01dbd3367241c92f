// The process's one shared bus node: a Hub over frame buffers of its own,
// built in shared_bus_node.cpp alone, so that the node template is compiled
// once for it and the units that hold the node see only HubCore.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/bus/node/hub_core.h"

namespace velmarch {

// The shared node at `address`, named like the application, with the bus's
// default timings. Nothing flows until set_interfaces.
std::unique_ptr<bus::HubCore> make_shared_bus_node(uint32_t address, const std::string& app_name);

}  // namespace velmarch
