// Request and reply records of the `config` bus service of every application.
#pragma once

#include <string>

namespace velmarch::config {

// Reply of the `config` topic "set" and result of ConfigStore::set_field:
// `ok` tells whether the value was taken; `error` says why it was not.
struct ConfigSetReply {
  bool ok = false;
  std::string error;
};

}  // namespace velmarch::config
