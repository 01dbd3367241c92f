#include "RurarEzivudApp/registry/fetch_install_request.h"

#include "framework/bus/wire/envelope.h"

namespace rurarezivud {

FetchInstallRequest FetchInstallRequest::parse(const std::vector<std::uint8_t>& bytes) {
  const velmarch::bus::Envelope envelope = velmarch::bus::decode_envelope(bytes);
  FetchInstallRequest request;
  request.name = field_or_empty(envelope, "name");
  request.version = field_or_empty(envelope, "version");
  request.arch = field_or_empty(envelope, "arch");
  request.channel = field_or_empty(envelope, "channel");
  request.start_after_install = field_or_empty(envelope, "start_after_install") != "0";
  return request;
}

std::vector<std::uint8_t> FetchInstallRequest::build() const {
  velmarch::bus::Envelope envelope;
  envelope.fields = {{"name", name},
                     {"version", version},
                     {"arch", arch},
                     {"channel", channel},
                     {"start_after_install", start_after_install ? "1" : "0"}};
  return velmarch::bus::encode_envelope(envelope);
}

}  // namespace rurarezivud
