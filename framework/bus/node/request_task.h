// The node's request records: an inbound request waiting for the node's
// workers, and a reply that a request of the node's own got.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmarch::bus {

// A served handler: topic name, request payload, requester; the reply.
using RequestHandler =
    std::function<std::vector<uint8_t>(const std::string&, const std::vector<uint8_t>&, uint32_t)>;

struct RequestTask {
  std::vector<RequestHandler> handlers;
  std::string topic;
  std::vector<uint8_t> payload;
  uint32_t requester = 0;
  uint32_t reply_to = 0;
  uint32_t msg_id = 0;
  size_t bytes = 0;  // what the task holds, as the queue counts it
};

struct RequestReply {
  uint32_t responder = 0;
  std::vector<uint8_t> payload;
};

}  // namespace velmarch::bus
