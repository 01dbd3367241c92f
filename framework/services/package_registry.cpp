#include "framework/services/package_registry.h"

#include <exception>

#include "framework/system/files.h"

namespace velmarch {

namespace {

json::Value string_array(const std::vector<std::string>& items) {
  std::vector<json::Value> out;
  out.reserve(items.size());
  for (const std::string& s : items) out.emplace_back(s);
  return json::Value(std::move(out));
}

}  // namespace

std::string encode_registry(const PackageRegistry& registry) {
  std::vector<json::Value> items;
  items.reserve(registry.size());
  for (const auto& [name, e] : registry) {
    items.emplace_back(std::map<std::string, json::Value>{
        {"administratively_stopped", json::Value(e.administratively_stopped)},
        {"arch", json::Value(e.arch)},
        {"install_path", json::Value(e.install_path)},
        {"launch_args", string_array(e.launch_args)},
        {"manifest", e.manifest},
        {"name", json::Value(e.name)},
        {"version", json::Value(e.version)},
    });
  }
  return json::Value(std::move(items)).dump();
}

PackageRegistry decode_registry(const std::string& text) {
  PackageRegistry registry;
  json::Value doc;
  try {
    doc = json::Value::parse(text);
  } catch (const std::exception&) {
    return registry;
  }
  for (const json::Value& item : doc.as_array()) {
    PackageEntry e;
    e.name = item.at("name").as_string("");
    e.version = item.at("version").as_string("");
    e.arch = item.at("arch").as_string("");
    e.install_path = item.at("install_path").as_string("");
    e.manifest = item.at("manifest");
    e.administratively_stopped = item.at("administratively_stopped").as_bool(false);
    const json::Value args = item.at("launch_args");
    for (const json::Value& arg : args.as_array()) {
      e.launch_args.push_back(arg.as_string(""));
    }
    std::string key = e.name;
    registry.insert_or_assign(std::move(key), std::move(e));
  }
  return registry;
}

PackageRegistry read_registry_file(const std::string& path) {
  const std::optional<std::string> text = read_file(path, K_MAX_REGISTRY_FILE_BYTES);
  return text ? decode_registry(*text) : PackageRegistry();
}

Status write_registry_file(const std::string& path, const PackageRegistry& registry) {
  return replace_file(path, encode_registry(registry), ReplaceOptions{true, false});
}

}  // namespace velmarch
