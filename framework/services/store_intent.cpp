#include "framework/services/store_intent.h"

#include <exception>

#include "framework/json/json_value.h"
#include "framework/services/package_request.h"
#include "framework/system/file_layer.h"
#include "framework/system/files.h"

namespace velmarch {

namespace {

constexpr std::size_t K_MAX_INTENT_BYTES = 1024 * 1024;

// `record` followed by blanks up to the file's size.
std::string padded_record(std::string record) {
  record.resize(K_STORE_INTENT_BYTES, ' ');
  return record;
}

const char* op_text(StoreIntent::Op op) { return op == StoreIntent::Op::kInstall ? "install" : "uninstall"; }

bool usable_version(const std::string& name, const std::string& version) {
  return PackageRequest::install_refusal(name, version, "").ok();
}

}  // namespace

std::string encode_store_intent(const StoreIntent& intent) {
  std::vector<json::Value> removes;
  for (const std::string& v : intent.removes) removes.emplace_back(v);
  return json::Value(json::Value::Object{
                         {"creates_install_dir", json::Value(intent.creates_install_dir)},
                         {"creates_package_dir", json::Value(intent.creates_package_dir)},
                         {"name", json::Value(intent.name)},
                         {"op", json::Value(op_text(intent.op))},
                         {"removes", json::Value(std::move(removes))},
                         {"version", json::Value(intent.version)},
                     })
      .dump();
}

std::optional<StoreIntent> decode_store_intent(const std::string& text) {
  json::Value doc;
  try {
    doc = json::Value::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  StoreIntent intent;
  const std::string op = doc.at("op").as_string("");
  if (op != op_text(StoreIntent::Op::kInstall) && op != op_text(StoreIntent::Op::kUninstall)) return std::nullopt;
  intent.op = op == "install" ? StoreIntent::Op::kInstall : StoreIntent::Op::kUninstall;
  intent.name = doc.at("name").as_string("");
  intent.version = doc.at("version").as_string("");
  if (!usable_version(intent.name, intent.version)) return std::nullopt;
  intent.creates_install_dir = doc.at("creates_install_dir").as_bool(false);
  intent.creates_package_dir = doc.at("creates_package_dir").as_bool(false);
  const json::Value removes = doc.at("removes");
  for (const json::Value& v : removes.as_array()) {
    intent.removes.push_back(v.as_string(""));
    if (!usable_version(intent.name, intent.removes.back())) return std::nullopt;
  }
  return intent;
}

std::optional<StoreIntent> read_store_intent(const std::string& path) {
  const Result<std::string> text = read_file(path, K_MAX_INTENT_BYTES);
  if (!text || text->find_first_not_of(' ') == std::string::npos) return std::nullopt;
  return decode_store_intent(*text);
}

Status StoreIntentFile::open() {
  opened_ = false;
  if (Status made = replace_file(path_, padded_record("{}"), ReplaceOptions{.durable = true});
      !made.ok()) {
    return made;
  }
  opened_ = true;
  return Status();
}

Status StoreIntentFile::record(const StoreIntent& intent) {
  if (!opened_) {
    if (Status opened = open(); !opened.ok()) return opened;
  }
  const std::string text = encode_store_intent(intent);
  if (text.size() > K_STORE_INTENT_BYTES) return Status::error("the record is longer than its file");
  FileLayer& files = file_layer();
  if (Status written = files.write_at_start(path_, padded_record(text)); !written.ok()) return written;
  return files.sync_file(path_);
}

void StoreIntentFile::clear() {
  if (!opened_) return;
  FileLayer& files = file_layer();
  if (files.write_at_start(path_, padded_record("{}")).ok()) files.sync_file(path_);
}

}  // namespace velmarch
