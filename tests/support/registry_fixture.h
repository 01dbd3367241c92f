// The registry stand-in of tests/fixtures/registry_fixture.py run as a child
// process on 127.0.0.1 and an ephemeral port: routes set per raw path (status
// and body, a body file, extra headers, slow, stalled, cut short, hung or dropped
// replies, replies held until released) and the request log read back. Control requests go over a plain
// socket, so that no curl of the test shows up beside the daemon's.
#pragma once

#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "framework/json/json_value.h"
#include "tests/support/eventually.h"
#include "tests/support/hex.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

namespace test_support {

// What one raw path answers; the fields mirror the fixture's route object.
struct FixtureRoute {
  int status = 200;
  std::string body{};       // bytes
  std::string body_file{};  // when set, served in place of body
  std::string mode{};       // "", "slow", "stall", "short", "hang", "held" or "drop"
  std::map<std::string, std::string> headers{};
  int chunk = 0;          // slow: bytes per piece (0: the fixture's default)
  double interval = -1;   // slow: seconds between pieces (<0: the default)
  long long length = -1;  // stall, short: Content-Length announced (<0: the default)

  velmarch::json::Value to_json() const {
    velmarch::json::Value::Object o{{"status", status}};
    if (!body_file.empty()) {
      o["body_file"] = body_file;
    } else {
      o["body_hex"] = to_hex(body);
    }
    if (!mode.empty()) o["mode"] = mode;
    if (!headers.empty()) {
      velmarch::json::Value::Object h;
      for (const auto& [k, v] : headers) h[k] = v;
      o["headers"] = h;
    }
    if (chunk > 0) o["chunk"] = chunk;
    if (interval >= 0) o["interval"] = interval;
    if (length >= 0) o["length"] = static_cast<double>(length);
    return o;
  }
};

// One build of a version list: the registry's {"arch","version"} element.
struct FixtureBuild {
  std::string version;
  std::string arch;
};

// The registry's version list of `builds`, in order: {"versions":[...]}.
inline std::string versions_body(const std::vector<FixtureBuild>& builds) {
  velmarch::json::Value::Array list;
  for (const FixtureBuild& b : builds) list.emplace_back(velmarch::json::Value::Object{{"arch", b.arch}, {"version", b.version}});
  return velmarch::json::Value(velmarch::json::Value::Object{{"versions", list}}).dump();
}

// Builds a self-update artifact of `kind` (see make_self_update_artifact.sh)
// around the file `executable` at `out`; false when the script failed.
inline bool make_self_update_artifact(const std::string& out, const std::string& kind, const std::string& executable) {
  const char* dir = std::getenv("VM_SOURCE_DIR");
  const auto word = [](const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  };
  const std::string script = std::string(dir != nullptr ? dir : ".") + "/tests/fixtures/make_self_update_artifact.sh";
  return std::system(("sh " + word(script) + " " + word(out) + " " + word(kind) + " " + word(executable)).c_str()) == 0;
}

// One request the fixture received.
struct LoggedRequest {
  std::string method;
  std::string path;  // raw, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double received = 0;  // monotonic seconds
  double finished = -1;  // -1 while the reply is going on

  // The first header of that name (case-insensitive), or empty text.
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && ::strncasecmp(k.c_str(), name.c_str(), k.size()) == 0) return v;
    }
    return {};
  }
};

class RegistryFixture {
 public:
  // The script from the source tree (VM_SOURCE_DIR, set by the test
  // launcher) unless `script` names it.
  explicit RegistryFixture(std::string script = default_script()) : script_(std::move(script)) { start(); }
  ~RegistryFixture() { stop(); }

  RegistryFixture(const RegistryFixture&) = delete;
  RegistryFixture& operator=(const RegistryFixture&) = delete;

  static std::string default_script() {
    const char* dir = std::getenv("VM_SOURCE_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/tests/fixtures/registry_fixture.py";
  }

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", the base URL of the registry.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool running() const { return process_ != nullptr; }

  void set(const std::string& raw_path, const FixtureRoute& route) {
    control("POST", "routes", velmarch::json::Value(velmarch::json::Value::Object{{raw_path, route.to_json()}}).dump());
  }
  void remove(const std::string& raw_path) {
    control("POST", "routes", velmarch::json::Value(velmarch::json::Value::Object{{raw_path, nullptr}}).dump());
  }
  void reset() { control("POST", "reset", ""); }
  // The held requests of these raw paths, and later ones, are answered
  // (until their route is set again).
  void release(const std::vector<std::string>& raw_paths) {
    velmarch::json::Value::Array paths(raw_paths.begin(), raw_paths.end());
    control("POST", "release", velmarch::json::Value(paths).dump());
  }

  // The version list of `name` in `channel` answers `builds`.
  void serve_versions(const std::string& name, const std::string& channel, const std::vector<FixtureBuild>& builds) {
    set("/api/packages/" + name + "/" + channel, FixtureRoute{.body = versions_body(builds)});
  }
  // The artifact of name, channel, version and arch is the file `artifact`
  // (plain texts only, as they go into the path).
  void serve_artifact_file(const std::string& name, const std::string& channel, const std::string& version,
                           const std::string& arch, const std::string& artifact, FixtureRoute route = {}) {
    route.body_file = artifact;
    set(artifact_path(name, channel, version, arch), route);
  }
  static std::string artifact_path(const std::string& name, const std::string& channel, const std::string& version,
                                   const std::string& arch) {
    return "/api/packages/" + name + "/" + channel + "/" + version + "/" + arch + "/artifact";
  }
  void clear_log() { control("POST", "clear-log", ""); }

  std::vector<LoggedRequest> log() const {
    std::vector<LoggedRequest> out;
    const velmarch::json::Value list = velmarch::json::Value::parse(control("GET", "log", ""));
    for (const velmarch::json::Value& e : list.as_array()) {
      LoggedRequest r;
      r.method = e.at("method").as_string("");
      r.path = from_hex(e.at("path_hex").as_string(""));
      const velmarch::json::Value headers = e.at("headers");
      for (const velmarch::json::Value& h : headers.as_array()) {
        r.headers.emplace_back(h.as_array().at(0).as_string(""), h.as_array().at(1).as_string(""));
      }
      r.body = from_hex(e.at("body_hex").as_string(""));
      r.received = e.at("received").as_double(0);
      r.finished = e.at("finished").as_double(-1);
      out.push_back(std::move(r));
    }
    return out;
  }

  // "METHOD path" of every logged request, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const LoggedRequest& r : log()) out.push_back(r.method + " " + r.path);
    return out;
  }

  // Ends the process: its port refuses connections from then on.
  void stop() { process_.reset(); }

 private:
  void start() {
    const std::string port_file = dir_.path("port");
    // Its "port N" line is for people; tests read the port file.
    process_ = std::make_unique<TestProcess>(std::vector<std::string>{PYTHON3, script_, "--port-file", port_file});
    if (!process_->started()) {
      process_.reset();
      throw std::runtime_error(std::string("cannot start ") + PYTHON3);
    }
    eventually([&] { return !read_file(port_file).empty() || !process_->running(); });
    const std::string text = read_file(port_file);
    if (!text.empty()) {
      port_ = static_cast<std::uint16_t>(std::atoi(text.c_str()));
      return;
    }
    const bool ended = !process_->running();
    process_.reset();
    throw std::runtime_error(ended ? "the registry fixture ended at start" : "the registry fixture did not start listening");
  }

  // One request to a control endpoint; the reply's body.
  std::string control(const std::string& method, const std::string& action, const std::string& body) const {
    const int fd = connect_loopback(port_);
    if (fd < 0) throw std::runtime_error("registry fixture unreachable");
    const std::string request = method + " /_fixture/" + action + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::string reply;
    if (send_all(fd, request)) reply = read_until_closed(fd);
    ::close(fd);
    const std::size_t end = reply.find("\r\n\r\n");
    if (reply.compare(0, 12, "HTTP/1.1 200") != 0 || end == std::string::npos) {
      throw std::runtime_error("registry fixture control " + action + " failed: " + reply.substr(0, 200));
    }
    return reply.substr(end + 4);
  }

  std::string script_;
  TempDir dir_;
  std::unique_ptr<TestProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace test_support
