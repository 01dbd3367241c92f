#include "framework/bus/tables/local_client_registry.h"

#include "platform/mutex.h"

namespace velmarch::bus {

void LocalClientRegistry::register_client(uint32_t address, std::weak_ptr<LocalClient> client) {
  platform::MutexLock lock(mutex_);
  local_clients_.insert_or_assign(address, std::move(client));
}

bool LocalClientRegistry::has(uint32_t address) const {
  platform::MutexLock lock(mutex_);
  return local_clients_.count(address) != 0;
}

std::vector<std::pair<uint32_t, std::shared_ptr<LocalClient>>> LocalClientRegistry::live_snapshot() {
  std::vector<std::pair<uint32_t, std::shared_ptr<LocalClient>>> live;
  platform::MutexLock lock(mutex_);
  for (auto it = local_clients_.begin(); it != local_clients_.end();) {
    if (auto client = it->second.lock()) {
      live.emplace_back(it->first, std::move(client));
      ++it;
    } else {
      it = local_clients_.erase(it);
    }
  }
  return live;
}

}  // namespace velmarch::bus
