#include "framework/services/package_registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <fstream>
#include <sstream>

#include "fs_tools/fs_tools.h"

namespace velmarch {

namespace {

json::Value string_array(const std::vector<std::string>& items) {
  std::vector<json::Value> out;
  out.reserve(items.size());
  for (const std::string& s : items) out.emplace_back(s);
  return json::Value(std::move(out));
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void sync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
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
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return decode_registry(text.str());
}

bool write_registry_file(const std::string& path, const PackageRegistry& registry) {
  const std::string tmp = path + ".tmp";
  const std::string text = encode_registry(registry);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  sync_directory(fs_tools::dir_name(path));
  return true;
}

}  // namespace velmarch
