// libFuzzer target for the decoders of bodies that arrive from the network:
// the discovery-response body, the network-map request and the network map.
// A map that decodes must encode back to a body that decodes to itself. The
// discovery sections read within a byte budget (taken from the body's first
// bytes) hold at most that many bytes by their footprints, and when nothing
// was cut they are those read without a budget.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "framework/bus/wire/discovery_body.h"
#include "framework/bus/wire/network_map.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

size_t footprint_of(const proto::bus::TopicsAndRoles& read) {
  size_t bytes = 0;
  for (const auto& topic : read.publications) bytes += proto::bus::footprint(topic);
  for (const auto& role : read.roles) bytes += proto::bus::footprint(role);
  for (const auto& record : read.records) bytes += proto::bus::footprint(record);
  for (const auto& topic : read.subscriptions) bytes += proto::bus::footprint(topic);
  for (const auto& module : read.hosted_modules) bytes += proto::bus::footprint(module);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> body(data, data + size);

  proto::bus::decode_identity(body);
  const proto::bus::TopicsAndRoles whole = proto::bus::decode_topics_and_roles_after_identity(body);
  if (whole.cut) fail("a reading without a budget was cut");
  const size_t budget = size < 2 ? 0 : (static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8) * 4;
  const proto::bus::TopicsAndRoles bounded = proto::bus::decode_topics_and_roles_after_identity(body, budget);
  if (footprint_of(bounded) > budget) fail("a bounded reading holds more than its budget");
  if (!bounded.cut && !(bounded == whole)) fail("a bounded reading that was not cut differs from the whole one");

  proto::bus::DiscoverNetworkRequest::parse(body);

  const auto map = proto::bus::decode_network_domain(body);
  if (map) {
    const auto again = proto::bus::decode_network_domain(proto::bus::encode_network_domain(*map));
    if (!again || !(*again == *map)) fail("a network map does not decode to itself");
  }
  return 0;
}
