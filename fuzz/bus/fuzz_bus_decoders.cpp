// libFuzzer target for the decoders of bodies that arrive from the network:
// the discovery-response body, the network-map request and the network map.
// A map that decodes must encode back to a body that decodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "framework/bus/wire/discovery_body.h"
#include "framework/bus/wire/network_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> body(data, data + size);

  proto::bus::decode_identity(body);
  proto::bus::decode_topics_and_roles_after_identity(body);

  proto::bus::DiscoverNetworkRequest::parse(body);

  const auto map = proto::bus::decode_network_domain(body);
  if (map) {
    const auto again = proto::bus::decode_network_domain(proto::bus::encode_network_domain(*map));
    if (!again || !(*again == *map)) std::abort();
  }
  return 0;
}
