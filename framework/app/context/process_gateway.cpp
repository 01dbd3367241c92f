#include "framework/app/context/process_gateway.h"

#include "framework/bus/gateway/hub_gateway.h"

namespace velmarch {

ProcessGateway::ProcessGateway(proto::interface::IInterface& local_interface, uint32_t local_domain,
                               uint32_t local_address, uint16_t tcp_port, uint32_t remote_domain,
                               const std::string& name)
    : gateway_(std::make_unique<HubGateway<DefaultHubGatewayTag>>(
          local_interface, local_domain, local_address, tcp_port, remote_domain, name)) {}

ProcessGateway::~ProcessGateway() = default;

uint16_t ProcessGateway::tcp_port() const { return gateway_->tcp_port(); }

}  // namespace velmarch
