#include "framework/services/package_registry.h"

#include <exception>

#include "framework/services/package_request.h"
#include "framework/system/files.h"
#include "fs_tools/fs_tools.h"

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

namespace {

// decode_registry; `*array` tells whether the text is a JSON array.
PackageRegistry decode_registry(const std::string& text, bool* array) {
  PackageRegistry registry;
  json::Value doc;
  try {
    doc = json::Value::parse(text);
  } catch (const std::exception&) {
    *array = false;
    return registry;
  }
  *array = doc.is_array();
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

}  // namespace

PackageRegistry decode_registry(const std::string& text) {
  bool array = false;
  return decode_registry(text, &array);
}

PackageRegistry read_registry_file(const std::string& path, bool* whole) {
  const Result<std::string> text = read_file(path, K_MAX_REGISTRY_FILE_BYTES);
  bool array = false;
  PackageRegistry registry = text ? decode_registry(*text, &array) : PackageRegistry();
  if (whole != nullptr) *whole = text ? array : !fs_tools::path_exists(path);
  return registry;
}

std::string install_path_of(const std::string& packages_dir, const std::string& name, const std::string& version) {
  return fs_tools::join_path(fs_tools::join_path(packages_dir, name), version);
}

RegistryLoad load_registry_file(const std::string& path, const std::string& packages_dir) {
  RegistryLoad load;
  const Result<std::string> text = read_file(path, K_MAX_REGISTRY_FILE_BYTES);
  if (!text) {
    load.problem = fs_tools::path_exists(path) ? "cannot be read" : "is missing";
    return load;
  }
  bool array = false;
  const PackageRegistry read = decode_registry(*text, &array);
  for (const auto& [name, e] : read) {
    const bool name_usable = PackageRequest::install_refusal(e.name, "0", "").ok();
    const bool usable = name_usable && PackageRequest::install_refusal(e.name, e.version, e.arch).ok();
    const std::string own_path = usable ? install_path_of(packages_dir, e.name, e.version) : std::string();
    if (!usable && load.problem.empty()) load.problem = "holds an entry the installer would refuse";
    if (usable && e.install_path != own_path && load.problem.empty()) {
      load.problem = "names " + e.name + "'s directory as " + e.install_path + ", not " + own_path;
    }
    if (!usable && !e.install_path.empty()) load.unloaded_paths.push_back(e.install_path);
    // An entry without a usable version keeps its record, with no directory.
    if (!name_usable) continue;
    PackageEntry& loaded = load.registry[name];
    loaded = e;
    loaded.install_path = own_path;
  }
  if (load.problem.empty() && encode_registry(read) != *text) {
    load.problem = array ? "is not in the form this daemon writes" : "is not a JSON array";
  }
  load.own_form = load.problem.empty();
  return load;
}

Status write_registry_file(const std::string& path, const PackageRegistry& registry) {
  return replace_file(path, encode_registry(registry), ReplaceOptions{true, false});
}

}  // namespace velmarch
