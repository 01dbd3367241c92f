#include "framework/services/package_manager_envelopes.h"

#include <charconv>
#include <utility>

#include "framework/bus/wire/envelope.h"

namespace velmarch {

PackageManagerReply PackageManagerReply::success(json::Value data) {
  return PackageManagerReply{true, std::string(), std::move(data)};
}

PackageManagerReply PackageManagerReply::failure(std::string error) {
  return PackageManagerReply{false, std::move(error), json::Value()};
}

std::vector<std::uint8_t> PackageManagerReply::build() const {
  bus::Envelope envelope;
  envelope.fields["status"] = ok ? "ok" : "error";
  if (!error.empty()) envelope.fields["error"] = error;
  if (!data.is_null()) {
    const std::string text = data.dump();
    envelope.payload.assign(text.begin(), text.end());
  }
  return bus::encode_envelope(envelope);
}

void append_package_list_json(const std::vector<PackageSummary>& packages, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < packages.size(); ++i) {
    const PackageSummary& p = packages[i];
    if (i != 0) out.push_back(',');
    out.append("{\"arch\":");
    json::Value::write_string(p.arch, out);
    out.append(",\"launch_args\":[");
    for (std::size_t a = 0; a < p.launch_args.size(); ++a) {
      if (a != 0) out.push_back(',');
      json::Value::write_string(p.launch_args[a], out);
    }
    out.append("],\"name\":");
    json::Value::write_string(p.name, out);
    if (!p.reason.empty()) {
      out.append(",\"reason\":");
      json::Value::write_string(p.reason, out);
    }
    out.append(",\"started_at\":");
    char number[24];
    out.append(number, std::to_chars(number, number + sizeof(number), p.started_at).ptr);
    out.append(",\"status\":");
    json::Value::write_string(p.status, out);
    out.append(",\"version\":");
    json::Value::write_string(p.version, out);
    out.push_back('}');
  }
  out.push_back(']');
}

PackageNameRequest PackageNameRequest::parse(const std::vector<std::uint8_t>& bytes) {
  return PackageNameRequest{field_or_empty(bus::decode_envelope(bytes), "name")};
}

PackageInstallRequest PackageInstallRequest::parse(const std::vector<std::uint8_t>& bytes) {
  const bus::Envelope envelope = bus::decode_envelope(bytes);
  PackageInstallRequest request;
  request.name = field_or_empty(envelope, "name");
  request.version = field_or_empty(envelope, "version");
  request.arch = field_or_empty(envelope, "arch");
  request.artifact_path = field_or_empty(envelope, "artifact_path");
  request.start_after_install = field_or_empty(envelope, "start_after_install") != "0";
  return request;
}

PackageArgsRequest PackageArgsRequest::parse(const std::vector<std::uint8_t>& bytes) {
  const bus::Envelope envelope = bus::decode_envelope(bytes);
  PackageArgsRequest request;
  request.name = field_or_empty(envelope, "name");
  if (!envelope.payload.empty()) {
    const json::Value list = json::Value::parse(std::string(envelope.payload.begin(), envelope.payload.end()));
    for (const json::Value& arg : list.as_array()) request.args.push_back(arg.as_string(""));
  }
  return request;
}

}  // namespace velmarch
