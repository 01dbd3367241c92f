#include "framework/config/config_store.h"

#include <chrono>
#include <exception>
#include <optional>

#include "framework/bus/node/local_client.h"
#include "framework/bus/node/release_last_reference.h"
#include "framework/config/config_history.h"
#include "platform/monotonic_clock.h"
#include "framework/system/files.h"
#include "fs_tools/fs_tools.h"
#include "platform/mutex.h"

namespace velmarch::config {

namespace {

constexpr unsigned short K_DIR_MODE = 0755;

// The largest settings file read; a larger one counts as missing.
constexpr std::size_t K_MAX_FILE_BYTES = 16 * 1024 * 1024;

}  // namespace

ConfigStoreBase::ConfigStoreBase(Config table, const IConfigCodec& codec, std::string path)
    : codec_(codec), table_(std::move(table)) {
  report_.status = LoadStatus::no_path;
  if (!path.empty()) set_path(std::move(path));
}

ConfigStoreBase::~ConfigStoreBase() {
  stop_listening_on_bus();
  save();
}

void ConfigStoreBase::set_path(std::string path) {
  platform::MutexLock lock(mutex_);
  path_ = std::move(path);
  // What a process killed inside a save left beside the file.
  if (!path_.empty()) remove_stale_temporaries(path_);
  load_locked();
  report_.save_error = save_locked().text();
}

void ConfigStoreBase::save() const {
  platform::MutexLock lock(mutex_);
  save_locked();
}

template <typename T>
T ConfigStoreBase::get(const std::string& name) const {
  platform::MutexLock lock(mutex_);
  return table_.get<T>(name);
}

template std::string ConfigStoreBase::get<std::string>(const std::string&) const;
template long long ConfigStoreBase::get<long long>(const std::string&) const;

Config ConfigStoreBase::snapshot() const {
  platform::MutexLock lock(mutex_);
  return table_;
}

LoadReport ConfigStoreBase::last_load_report() const {
  platform::MutexLock lock(mutex_);
  return report_;
}

ConfigSetReply ConfigStoreBase::set_field(const std::string& name, const std::string& text) {
  const Config table = snapshot();
  const ConfigField* field = nullptr;
  table.for_each([&](const ConfigField& f) {
    if (field == nullptr && f.name == name) field = &f;
  });
  if (field == nullptr) return {false, "unknown config field: " + name};
  if (const std::string error = detail::text_value_error(text); !error.empty()) {
    return {false, "invalid value for " + name + ": " + error};
  }
  const std::string old_text = describe_config_field(*field).current_value;
  Status saved;
  try {
    std::visit(
        [&](const auto& def) {
          using T = std::decay_t<decltype(def)>;
          T value{};
          try {
            value = detail::parse_value<T>(text);
          } catch (const std::invalid_argument& e) {
            if constexpr (std::is_same_v<T, long long>) throw std::invalid_argument(name + ": " + e.what());
            throw;
          }
          if (const std::string refused = field->value_error(ConfigValue(value)); !refused.empty()) {
            throw std::invalid_argument(name + ": " + refused);
          }
          // Set and saved under one lock, so that a failed save can put the
          // field back before anyone sees it: memory never holds a change
          // that the file does not.
          platform::MutexLock lock(mutex_);
          const ConfigValue previous = table_.find(name).value;
          table_.set<T>(name, std::move(value));
          saved = save_locked();
          if (!saved.ok()) table_.find_mutable(name).value = previous;
        },
        field->default_value);
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
  if (!saved.ok()) return {false, saved.text()};

  const std::string history = config_history_path();
  if (!history.empty() && old_text != text) {
    fs_tools::make_dir_once(fs_tools::dir_name(history), K_DIR_MODE);
    const auto now = velmarch::MonotonicClock::process().wall_now();
    append_config_change_line(history, format_config_change_line(now, name, old_text, text));
  }
  return {true, ""};
}

std::string ConfigStoreBase::config_history_path() const {
  platform::MutexLock lock(mutex_);
  if (path_.empty()) return {};
  return fs_tools::join_path(fs_tools::dir_name(path_), "config_history.log");
}

void ConfigStoreBase::listen_on_bus(bus::IHub& bus, const proto::bus::NodeIdentity& identity,
                                    std::uint32_t address) {
  std::shared_ptr<bus::LocalClient> node = bus.connect(address, identity);
  node->serve(
      "list", [this](const std::vector<std::uint8_t>&) { return handle_list_request(); },
      "Lists every config field: name/type/current value/default value/description (see config_envelopes's "
      "ConfigListReply) - the same schema --list-config shows locally");
  node->serve(
      "set", [this](const std::vector<std::uint8_t>& body) { return handle_set_request(body); },
      "Sets one config field, by name, to a new value given as plain text - persisted to disk on success (see "
      "config_envelopes's ConfigSetRequest)");
  std::shared_ptr<bus::LocalClient> previous;
  {
    platform::MutexLock lock(bus_node_mutex_);
    previous = std::exchange(bus_node_, std::move(node));
  }
  velmarch::detail::release_last_reference(std::move(previous));
}

void ConfigStoreBase::stop_listening_on_bus() {
  std::shared_ptr<bus::LocalClient> node;
  {
    platform::MutexLock lock(bus_node_mutex_);
    node = std::move(bus_node_);
  }
  velmarch::detail::release_last_reference(std::move(node));
}

std::vector<std::uint8_t> ConfigStoreBase::handle_list_request() const {
  ConfigListReply reply{true, "", {}};
  snapshot().for_each([&](const ConfigField& field) { reply.fields.push_back(describe_config_field(field)); });
  return reply.build();
}

std::vector<std::uint8_t> ConfigStoreBase::handle_set_request(const std::vector<std::uint8_t>& body) {
  try {
    const ConfigSetRequest request = ConfigSetRequest::parse(body);
    return set_field(request.name, request.value).build();
  } catch (const std::exception& e) {
    return ConfigSetReply{false, e.what()}.build();
  }
}

void ConfigStoreBase::load_locked() {
  report_ = LoadReport{};
  report_.path = path_;
  if (path_.empty()) {
    report_.status = LoadStatus::no_path;
    return;
  }
  const Result<std::string> text = read_file(path_, K_MAX_FILE_BYTES);
  if (!text) {
    report_.status = LoadStatus::missing;
    return;
  }
  DecodeReport decoded = codec_.decode(*text, table_);
  report_.status = decoded.healed() ? LoadStatus::healed : LoadStatus::loaded;
  report_.issues = std::move(decoded.issues);
}

Status ConfigStoreBase::save_locked() const {
  if (path_.empty()) return Status();
  mkdir_recursive(fs_tools::dir_name(path_), K_DIR_MODE);
  std::string text;
  try {
    text = codec_.encode(table_);
  } catch (const std::exception& e) {
    return Status::error("could not save " + path_ + ": " + e.what());  // the old file stays whole
  }
  return replace_file(path_, text, ReplaceOptions{true, true}).with_prefix("could not save " + path_ + ": ");
}

}  // namespace velmarch::config
