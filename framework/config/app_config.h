// The process configuration: the JSON codec and a store over one field table,
// bound to `config.json` in <app_dir>/<app_name>, both taken from the table's
// compiled-in defaults (nothing at run time moves the file).
#pragma once

#include <string>

#include "framework/config/config.h"
#include "framework/config/config_store.h"
#include "framework/config/json_config_codec.h"
#include "fs_tools/fs_tools.h"

namespace velmarch {

template <const auto& Fields>
class AppConfig {
  static_assert(config::detail::find_default<const char*>(Fields, "app_dir") != nullptr,
                "the field table needs a text field app_dir");
  static_assert(config::detail::find_default<const char*>(Fields, "app_name") != nullptr,
                "the field table needs a text field app_name");

 public:
  // Loads the settings file and writes it back in full (when its directory
  // can be made one level deep).
  AppConfig() : store(Fields, codec, settings_path()) {}

  AppConfig(const AppConfig&) = delete;
  AppConfig& operator=(const AppConfig&) = delete;

  // <app_dir default>/<app_name default>/config.json.
  static std::string settings_path() {
    const std::string dir = config::detail::find_default<const char*>(Fields, "app_dir");
    const std::string name = config::detail::find_default<const char*>(Fields, "app_name");
    return fs_tools::join_path(fs_tools::join_path(dir, name), "config.json");
  }

  config::JsonConfigCodec codec;
  config::ConfigStore<8192> store;
};

}  // namespace velmarch
