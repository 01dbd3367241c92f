#include "framework/app/context/shared_bus_node.h"

#include "framework/app/protocol/app_control_version.h"
#include "framework/bus/node/hub.h"

namespace velmarch {

namespace {

// The frame buffers of the shared node.
uint8_t g_shared_rx[proto::K_FRAME_BUFFER_SIZE];
uint8_t g_shared_tx[proto::K_FRAME_BUFFER_SIZE];
using SharedHub = bus::Hub<g_shared_rx, g_shared_tx>;

}  // namespace

std::unique_ptr<bus::HubCore> make_shared_bus_node(uint32_t address, const std::string& app_name) {
  return std::make_unique<SharedHub>(
      address, proto::bus::make_identity(app_name, app_name, app_control_protocol_version(), "", ""),
      SharedHub::DEFAULT_DISCOVERY_DEBOUNCE, SharedHub::DEFAULT_SUBSCRIPTION_TTL, 0, 0, 0,
      SharedHub::DEFAULT_ADDRESS_PROBE_WINDOW, 0);
}

}  // namespace velmarch
