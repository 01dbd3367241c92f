// The thread-safe home of a process's settings: a Config bound to one
// settings file through a codec. The file is read once at construction,
// repaired where it cannot be used and written back in full; fields change
// one at a time from text with set_field, which saves the file and appends
// to the change history beside it. Configuration problems never throw: they
// become notes of the load report and the field keeps its default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "framework/bus/node/ihub.h"
#include "framework/bus/wire/node_identity.h"
#include "framework/config/config.h"
#include "framework/config/config_codec.h"
#include "framework/config/config_envelopes.h"
#include "framework/system/status.h"
#include "platform/mutex.h"

namespace velmarch::config {

enum class LoadStatus : std::uint32_t {
  no_path = 0,  // the store has no file; nothing was read
  missing = 1,  // the file could not be opened for reading
  loaded = 2,   // read and decoded without a note
  healed = 3,   // read with notes; each field named in one keeps its default
};

struct LoadReport {
  LoadStatus status = LoadStatus::no_path;
  std::string path;
  std::vector<DecodeIssue> issues;
  std::string save_error;  // why the file could not be written after the load; empty when it was
};

// Everything of the store but its size parameter; see ConfigStore.
class ConfigStoreBase {
 public:
  ConfigStoreBase(const ConfigStoreBase&) = delete;
  ConfigStoreBase& operator=(const ConfigStoreBase&) = delete;

  // Binds the store to `path`, removes the temporary files of saves that a
  // process ended inside, loads the file and writes it back in full.
  void set_path(std::string path);

  // Writes the whole table to the file, replacing it atomically (a temporary
  // file beside it, flushed, then renamed over it). A file that cannot be
  // written leaves the old one as it was, without a report.
  void save() const;

  // The named field's value, or its default while unset. Throws
  // std::out_of_range "Config: no such field: <name>" for an unknown name.
  // T is std::string or long long.
  template <typename T>
  T get(const std::string& name) const;

  std::string as_str(const FieldSpec<const char*>& decl) const { return get<std::string>(decl.name); }
  long long as_int(const FieldSpec<long long>& decl) const { return get<long long>(decl.name); }

  // A copy of the whole table.
  Config snapshot() const;

  LoadReport last_load_report() const;

  // Parses `text` by the field's type and stores it, saves the file and, when
  // `text` differs from the field's previous text, appends a history line.
  // Fails, changing nothing, for an unknown name ("unknown config field:
  // <name>"), a text the type cannot parse (the parser's message), a value
  // the field's check refuses ("<name>: " + the check's text), a text
  // holding a line break, the byte 0x1F or invalid UTF-8, or a file that
  // cannot be written ("could not save <path>: <reason>"; the field keeps
  // its previous value, so memory matches the file).
  ConfigSetReply set_field(const std::string& name, const std::string& text);

  // config_history.log in the settings file's directory; empty without a file.
  std::string config_history_path() const;

  // Creates the store's `config` node at `address` on `bus` (a second call
  // replaces it) and serves "list" and "set" there: the field listing, and
  // set_field by name. The node must be released with stop_listening_on_bus
  // before `bus` goes away.
  void listen_on_bus(bus::IHub& bus, const proto::bus::NodeIdentity& identity, std::uint32_t address);
  void stop_listening_on_bus();

  // The "list" and "set" handlers: request body in, reply body out. "set"
  // answers a body that is no envelope with an error reply.
  std::vector<std::uint8_t> handle_list_request() const;
  std::vector<std::uint8_t> handle_set_request(const std::vector<std::uint8_t>& body);

 protected:
  ConfigStoreBase(Config table, const IConfigCodec& codec, std::string path);
  // Saves once more; never throws.
  ~ConfigStoreBase();

 private:
  void load_locked() REQUIRES(mutex_);
  // Writes the file; why it could not ("could not save <path>: <reason>"),
  // ok when it was or the store has no file.
  Status save_locked() const REQUIRES(mutex_);

  const IConfigCodec& codec_;

  mutable platform::Mutex mutex_;
  Config table_ GUARDED_BY(mutex_);
  std::string path_ GUARDED_BY(mutex_);  // empty: not bound to a file
  LoadReport report_ GUARDED_BY(mutex_);

  platform::Mutex bus_node_mutex_;
  std::shared_ptr<bus::LocalClient> bus_node_ GUARDED_BY(bus_node_mutex_);  // last: released before the table
};

// A store over a field table. N is the frame-buffer size of the store's own
// bus node; the node shares its process's bus node and uses no buffer of its
// own.
template <std::size_t N>
class ConfigStore final : public ConfigStoreBase {
 public:
  // Builds the table from `fields` and, when `path` is not empty, loads and
  // rewrites that file. `codec` must outlive the store.
  template <typename... Elements>
  ConfigStore(const std::tuple<Elements...>& fields, const IConfigCodec& codec, std::string path)
      : ConfigStoreBase(Config(fields), codec, std::move(path)) {}
};

}  // namespace velmarch::config
