// A minimal settings table for building a real AppContext inside a test
// process: its bus node joins the launcher's loopback multicast, its files
// live under the launcher's private /tmp.
#pragma once

#include "framework/config/config.h"

namespace velmarch::testing {

using config::FieldSpec;
inline constexpr FieldSpec<const char*> K_CONTEXT_NAME{"app_name", "name", "ctl"};
inline constexpr FieldSpec<const char*> K_CONTEXT_DESCRIPTION{"app_description", "description", "context test"};
inline constexpr FieldSpec<const char*> K_CONTEXT_DIR{"app_dir", "dir", "/tmp"};
inline constexpr FieldSpec<const char*> K_CONTEXT_GROUP{"bus_multicast_group", "group", "239.255.19.35"};
inline constexpr FieldSpec<long long> K_CONTEXT_PORT{"bus_multicast_port", "port", 47765};
inline constexpr FieldSpec<long long> K_CONTEXT_ADDRESS{"shared_bus_address", "address", 4294967295LL};
inline constexpr FieldSpec<const char*> K_CONTEXT_LOG_DIR{"log_dir", "log dir", "/tmp/"};
inline constexpr FieldSpec<long long> K_CONTEXT_LEVEL{"log_min_level", "level", 1};
inline constexpr auto K_CONTEXT_FIELDS = config::field_table(K_CONTEXT_NAME, K_CONTEXT_DESCRIPTION, K_CONTEXT_DIR,
                                                           K_CONTEXT_GROUP, K_CONTEXT_PORT, K_CONTEXT_ADDRESS,
                                                           K_CONTEXT_LOG_DIR, K_CONTEXT_LEVEL);

}  // namespace velmarch::testing
