// A node's in-process clients by bus address, held weakly: the client's
// owner decides its life, and an entry whose client is gone stays until the
// next live_snapshot erases it.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/mutex.h"

namespace velmarch::bus {

class LocalClient;

class LocalClientRegistry {
 public:
  LocalClientRegistry() = default;
  LocalClientRegistry(const LocalClientRegistry&) = delete;
  LocalClientRegistry& operator=(const LocalClientRegistry&) = delete;

  // Stores `client` under `address`, replacing any earlier entry.
  void register_client(uint32_t address, std::weak_ptr<LocalClient> client);

  // True when an entry exists, whether or not its client still lives.
  bool has(uint32_t address) const;

  // (address, strong pointer) of every live client; erases the entries of
  // destroyed ones. The result keeps the listed clients alive.
  std::vector<std::pair<uint32_t, std::shared_ptr<LocalClient>>> live_snapshot();

 private:
  mutable platform::Mutex mutex_{platform::LockOrder::kLeaf};  // a leaf: nothing else is locked under it
  std::unordered_map<uint32_t, std::weak_ptr<LocalClient>> local_clients_ GUARDED_BY(mutex_);
};

}  // namespace velmarch::bus
