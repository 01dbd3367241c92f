#include "framework/config/json_config_codec.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "framework/system/status.h"

namespace velmarch::config {

namespace {

using nlohmann::json;

template <typename Variant>
json to_json(const Variant& value) {
  return std::visit(
      [](const auto& v) -> json {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
          return nullptr;
        } else {
          return v;
        }
      },
      value);
}

std::string type_error_text(const std::string& wanted, const json& j) {
  return json::type_error::create(302, "type must be " + wanted + ", but is " + j.type_name(), &j).what();
}

// Reads `j` as the alternative `def` holds into `out`; on failure returns
// the reason, and `out` is untouched. Integers take any JSON number within
// the signed 64-bit range, a fraction cut toward zero; a boolean is not a
// number here.
Status read_value(const json& j, const ConfigDefault& def, ConfigValue& out) {
  return std::visit(
      [&](const auto& d) -> Status {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, long long>) {
          constexpr double K_TWO_TO63 = 9223372036854775808.0;
          if (j.is_number_unsigned()) {
            const auto u = j.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) {
              return Status::error("number " + j.dump() + " is out of the range of a 64-bit integer");
            }
            out = static_cast<long long>(u);
          } else if (j.is_number_integer()) {
            out = j.get<long long>();
          } else if (j.is_number_float()) {
            const double v = j.get<double>();
            if (!(v >= -K_TWO_TO63 && v < K_TWO_TO63)) {
              return Status::error("number " + j.dump() + " is out of the range of a 64-bit integer");
            }
            out = static_cast<long long>(v);
          } else {
            return Status::error(type_error_text("number", j));
          }
        } else if constexpr (std::is_same_v<T, double>) {
          if (!j.is_number()) return Status::error(type_error_text("number", j));
          out = j.get<double>();
        } else {
          try {
            out = j.get<T>();
          } catch (const json::type_error& e) {
            return Status::error(e.what());
          }
        }
        return Status();
      },
      def);
}

}  // namespace

std::string JsonConfigCodec::encode(const Config& table) const {
  json root = json::object();
  table.for_each([&](const ConfigField& f) {
    json member = json::object();
    member["description"] = f.description;
    member["type"] = f.type_name;
    member["value"] = to_json(f.value);
    member["default"] = to_json(f.default_value);
    root[f.name] = std::move(member);
  });
  return root.dump(2, ' ', false, json::error_handler_t::strict);
}

DecodeReport JsonConfigCodec::decode(std::string_view text, Config& table) const {
  table.reset_to_defaults();
  DecodeReport report;
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const json::exception& e) {
    report.issues.push_back({"", "malformed JSON (" + std::string(e.what()) + "), using defaults for every field"});
    return report;
  }
  if (!doc.is_object()) {
    report.issues.push_back({"", "root is not a JSON object, using defaults for every field"});
    return report;
  }
  const Config declared = table;
  declared.for_each([&](const ConfigField& f) {
    const auto member = doc.find(f.name);
    if (member == doc.end()) {
      report.issues.push_back({f.name, "missing from file, using default"});
      return;
    }
    if (!member->is_object()) {
      report.issues.push_back({f.name, "has the wrong type (" + type_error_text("object", *member) + "), using default"});
      return;
    }
    const auto value = member->find("value");
    if (value == member->end() || value->is_null()) return;
    ConfigValue read;
    if (const Status read_as = read_value(*value, f.default_value, read); !read_as.ok()) {
      report.issues.push_back({f.name, "has the wrong type (" + read_as.text() + "), using default"});
      return;
    }
    if (const auto* s = std::get_if<std::string>(&read)) {
      if (const std::string error = detail::text_value_error(*s); !error.empty()) {
        report.issues.push_back({f.name, error + ", using default"});
        return;
      }
    }
    if (const std::string error = f.value_error(read); !error.empty()) {
      report.issues.push_back({f.name, error + ", using default"});
      return;
    }
    std::visit(
        [&](auto& v) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) table.set(f.name, std::move(v));
        },
        read);
  });
  return report;
}

}  // namespace velmarch::config
