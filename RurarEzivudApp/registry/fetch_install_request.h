// The request of the pkgmgr.fetch_install bus topic: an envelope whose text
// fields "name", "version", "arch", "channel" and "start_after_install"
// name the package to download and install; the payload is not used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rurarezivud {

struct FetchInstallRequest {
  std::string name;
  std::string version;
  std::string arch;
  std::string channel;  // empty stands for "main"
  bool start_after_install = true;

  // Throws std::invalid_argument "Envelope: truncated or malformed" when
  // `bytes` are no envelope. A missing field reads as empty text;
  // start_after_install is false only for the text "0".
  static FetchInstallRequest parse(const std::vector<std::uint8_t>& bytes);

  // The envelope's bytes, every field written ("start_after_install" as
  // "1" or "0").
  std::vector<std::uint8_t> build() const;
};

}  // namespace rurarezivud
