// The tunnel server stand-in (tests/fixtures/tunnel_server.py) run as a
// child process, and its control channel: JSON requests and replies, one a
// line. Its front ports turn each TCP connection into a tunnelled stream.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "framework/json/json_value.h"
#include "tests/support/hex.h"
#include "tests/support/loopback.h"
#include "tests/support/test_process.h"

namespace tunnel_test {

using test_support::connect_loopback;
using test_support::from_hex;
using test_support::read_exact;
using test_support::read_until_closed;
using test_support::read_until_text;
using test_support::send_all;
using test_support::to_hex;
using velmarch::json::Value;

// One whole HTTP exchange on a fresh connection to `port`: the request as
// given, the reply as received until the server closed.
inline std::string http_exchange(std::uint16_t port, const std::string& request) {
  const int fd = connect_loopback(port);
  if (fd < 0) return "";
  std::string reply;
  if (send_all(fd, request)) reply = read_until_closed(fd);
  ::close(fd);
  return reply;
}

class TunnelServer {
 public:
  TunnelServer() : process_(PYTHON3, {TUNNEL_SERVER}, {.error = test_support::ErrorStream::kWithOutput}) {
    if (!process_.out_gets("}\n")) return;
    const std::string out = process_.out();
    ports_ = Value::parse(out.substr(0, out.find('\n')));
    control_ = connect_loopback(port("control"));
  }
  ~TunnelServer() {
    if (control_ >= 0) ::close(control_);
  }
  TunnelServer(const TunnelServer&) = delete;
  TunnelServer& operator=(const TunnelServer&) = delete;

  bool ready() const { return control_ >= 0; }
  std::string log() const { return process_.out(); }
  std::uint16_t port(const std::string& name) const {
    return static_cast<std::uint16_t>(ports_.at(name).as_double(0));
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port("tunnel")); }

  // One request; null when the channel failed.
  Value request(Value::Object fields) {
    if (!send_all(control_, Value(std::move(fields)).dump() + "\n")) return {};
    while (pending_.find('\n') == std::string::npos) {
      char buffer[65536];
      const ssize_t n = ::recv(control_, buffer, sizeof(buffer), 0);
      if (n < 1) return {};
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t end = pending_.find('\n');
    const std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return Value::parse(line);
  }

  // The registrations seen once there are `count` of them (or after the patience).
  Value::Array registrations(int count) {
    return request({{"op", "wait_registrations"}, {"count", count}}).at("registrations").as_array();
  }
  bool connected() { return request({{"op", "state"}}).at("connected").as_bool(false); }
  // Opens a stream of `target`; its id, or -1 when not connected.
  int open(const std::string& target, int id = -1) {
    Value::Object fields{{"op", "open"}, {"target", target}};
    if (id >= 0) fields["id"] = id;
    return static_cast<int>(request(std::move(fields)).at("id").as_double(-1));
  }
  bool data(int id, const std::string& bytes) {
    return request({{"op", "data"}, {"id", id}, {"hex", to_hex(bytes)}}).at("ok").as_bool(false);
  }
  bool close(int id) { return request({{"op", "close"}, {"id", id}}).at("ok").as_bool(false); }
  bool raw(const std::string& bytes) { return request({{"op", "raw"}, {"hex", to_hex(bytes)}}).at("ok").as_bool(false); }
  bool fill(int id, double bytes) { return request({{"op", "fill"}, {"id", id}, {"bytes", bytes}}).at("ok").as_bool(false); }
  bool drop() { return request({{"op", "drop"}}).at("ok").as_bool(false); }

  // What the daemon sent on stream `id` once `condition` ("bytes", "contains"
  // or "closed", with its value) is met or the patience has passed.
  struct StreamState {
    std::string data;      // DATA payloads, unwrapped
    std::string terminal;  // of a console stream: the shell's output
    bool closed = false;
    int closes = 0;
    std::size_t largest_data = 0;  // the longest DATA payload
    bool met = false;
  };
  StreamState read(int id, Value::Object condition = {}) {
    condition["op"] = "read";
    condition["id"] = id;
    const Value reply = request(std::move(condition));
    return {from_hex(reply.at("data").as_string("")), from_hex(reply.at("terminal").as_string("")),
            reply.at("closed").as_bool(false), static_cast<int>(reply.at("closes").as_double(0)),
            static_cast<std::size_t>(reply.at("largest_data").as_double(0)), reply.at("met").as_bool(false)};
  }
  StreamState read_terminal_until(int id, const std::string& text) { return read(id, {{"contains", to_hex(text)}}); }
  StreamState read_until_closed(int id) { return read(id, {{"closed", true}}); }

 private:
  test_support::TestProcess process_;
  Value ports_;
  int control_ = -1;
  std::string pending_;
};

// A terminal sub-frame.
inline std::string sub_frame(std::uint8_t type, const std::string& data) {
  std::string out(5, '\0');
  out[0] = static_cast<char>(type);
  const auto n = static_cast<std::uint32_t>(data.size());
  out[1] = static_cast<char>(n >> 24);
  out[2] = static_cast<char>(n >> 16);
  out[3] = static_cast<char>(n >> 8);
  out[4] = static_cast<char>(n);
  return out + data;
}

inline std::string keys(const std::string& text) { return sub_frame(1, text); }

}  // namespace tunnel_test
