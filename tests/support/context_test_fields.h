// A minimal settings table for building a real AppContext inside a test
// process: its bus node joins the launcher's loopback multicast, its files
// live under the launcher's private /tmp.
#pragma once

#include "framework/config/config.h"

namespace velmarch::testing {

using config::FieldSpec;
inline constexpr FieldSpec<const char*> kContextName{"app_name", "name", "ctl"};
inline constexpr FieldSpec<const char*> kContextDescription{"app_description", "description", "context test"};
inline constexpr FieldSpec<const char*> kContextDir{"app_dir", "dir", "/tmp"};
inline constexpr FieldSpec<const char*> kContextGroup{"bus_multicast_group", "group", "239.255.19.35"};
inline constexpr FieldSpec<long long> kContextPort{"bus_multicast_port", "port", 47765};
inline constexpr FieldSpec<long long> kContextAddress{"shared_bus_address", "address", 4294967295LL};
inline constexpr FieldSpec<const char*> kContextLogDir{"log_dir", "log dir", "/tmp/"};
inline constexpr FieldSpec<long long> kContextLevel{"log_min_level", "level", 1};
inline constexpr auto kContextFields = config::field_table(kContextName, kContextDescription, kContextDir,
                                                           kContextGroup, kContextPort, kContextAddress,
                                                           kContextLogDir, kContextLevel);

}  // namespace velmarch::testing
