// velmarch::ProcessGateway: the process's TCP bus gateway, a HubGateway over
// the frame buffers of DefaultHubGatewayTag. Its two nodes are built in
// process_gateway.cpp alone, so that the node template is compiled once for
// them and the units that hold the gateway never see it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "proto/interface/interface.h"

namespace velmarch {

struct DefaultHubGatewayTag;
template <typename Tag>
class HubGateway;

class ProcessGateway {
 public:
  // Starts the gateway as HubGateway's constructor does (same arguments);
  // throws std::runtime_error when the port cannot be opened.
  ProcessGateway(proto::interface::IInterface& local_interface, uint32_t local_domain,
                 uint32_t local_address, uint16_t tcp_port, uint32_t remote_domain,
                 const std::string& name);
  // Stops the gateway and its nodes.
  ~ProcessGateway();

  ProcessGateway(const ProcessGateway&) = delete;
  ProcessGateway& operator=(const ProcessGateway&) = delete;

  // The TCP port the gateway listens on.
  uint16_t tcp_port() const;

 private:
  std::unique_ptr<HubGateway<DefaultHubGatewayTag>> gateway_;
};

}  // namespace velmarch
