#include "tests/support/app_process_support.h"

#include "framework/bus/node/hub.h"

namespace app_test {

namespace {
std::uint8_t g_probe_rx[proto::K_FRAME_BUFFER_SIZE];
std::uint8_t g_probe_tx[proto::K_FRAME_BUFFER_SIZE];
using ProbeHub = velmarch::bus::Hub<g_probe_rx, g_probe_tx>;
}  // namespace

BusProbe::BusProbe() : hub_(std::make_unique<ProbeHub>(900, proto::bus::make_identity("probe", "probe", 1, "", ""))) {
  open_ = multicast_.open_multicast("239.255.19.35", 47765, "0.0.0.0");
  if (!open_) return;
  hub_->set_interfaces(multicast_, multicast_);
  client_ = hub_->connect(901, proto::bus::make_identity("probe.client", "probe", 1, "", ""));
}

BusProbe::~BusProbe() {
  client_.reset();
  multicast_.close();
}

}  // namespace app_test
