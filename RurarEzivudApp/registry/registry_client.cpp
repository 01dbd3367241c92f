#include "RurarEzivudApp/registry/registry_client.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

#include "framework/json/json_value.h"
#include "framework/system/files.h"
#include "framework/system/process.h"
#include "framework/system/shell_command.h"
#include "RurarEzivudApp/registry/environment_seconds.h"
#include "platform/mutex.h"

namespace rurarezivud {

namespace {

// What curl writes to its standard output after the body: a line feed and
// the reply's three-digit status ("000" when none came).
constexpr const char* K_STATUS_TRAILER = "\n%{http_code}";
constexpr std::size_t K_STATUS_TRAILER_BYTES = 4;

// The start of every curl command: silent (its messages would reach the
// daemon's standard error without context), no URL globbing, http and
// https only, the bounds, and the status after the body.
std::vector<std::string> curl_command(int stall_seconds, int max_seconds) {
  return {"curl", "-s", "-g", "--proto", "=http,https", "--connect-timeout",
          std::to_string(RegistryClient::K_CONNECT_TIMEOUT_SECONDS), "--speed-limit", "1", "--speed-time",
          std::to_string(stall_seconds), "--max-time", std::to_string(max_seconds), "-w", K_STATUS_TRAILER};
}

// Takes the status trailer off curl's output; the status, 0 when the output
// ends in none.
int take_status(std::string& output) {
  const std::size_t newline = output.rfind('\n');
  if (newline == std::string::npos || output.size() - newline != K_STATUS_TRAILER_BYTES) return 0;
  int status = 0;
  for (std::size_t i = newline + 1; i < output.size(); ++i) {
    if (output[i] < '0' || output[i] > '9') return 0;
    status = status * 10 + (output[i] - '0');
  }
  output.resize(newline);
  return status;
}

// A registry's error body is read for its text only this far.
constexpr std::size_t K_MAX_ANSWER_BODY_BYTES = 64 * 1024;

// The start of the downloaded `file`, as far as its text is read.
std::string file_start(const std::string& file) {
  const velmarch::UniqueFd fd = velmarch::open_regular_for_reading(file);
  return fd ? velmarch::read_head(fd.get(), K_MAX_ANSWER_BODY_BYTES) : std::string();
}

}  // namespace

bool RegistryClient::run_command(const std::vector<std::string>& args, std::string* body, Transfers* transfers,
                                 bool* too_large, int caller_socket) {
  const std::optional<std::string> program = velmarch::find_program(args.front());
  if (!program) return false;
  velmarch::ChildLaunch launch;
  launch.program = *program;
  launch.args = args;
  launch.env = velmarch::environment_without({});
  launch.new_session = true;
  velmarch::RunOptions options;
  options.capture_output = body != nullptr;
  options.output_cap = K_MAX_BODY_BYTES + K_STATUS_TRAILER_BYTES;
  options.kill_at_cap = true;
  options.hangup_fd = body != nullptr ? caller_socket : -1;
  options.groups = transfers;
  const velmarch::RunResult ran = velmarch::run(launch, options);
  if (body != nullptr) body->append(ran.output);
  if (too_large != nullptr) *too_large = ran.truncated;
  return ran.exit_status == 0 && !ran.truncated && !ran.hung_up;
}

namespace {

// Holds one destination path for a download; a second holder waits.
class DestinationLock {
 public:
  explicit DestinationLock(std::string path) : path_(std::move(path)) {
    Table& t = table();
    platform::MutexLock lock(t.mutex);
    t.released.wait(lock, [&]() REQUIRES(t.mutex) { return t.busy.count(path_) == 0; });
    t.busy.insert(path_);
  }
  ~DestinationLock() {
    Table& t = table();
    {
      platform::MutexLock lock(t.mutex);
      t.busy.erase(path_);
    }
    t.released.notify_all();
  }
  DestinationLock(const DestinationLock&) = delete;
  DestinationLock& operator=(const DestinationLock&) = delete;

 private:
  struct Table {
    platform::Mutex mutex;
    platform::CondVar released;
    std::set<std::string> busy GUARDED_BY(mutex);
  };
  // Never destroyed: a download may still be running while the process exits.
  static Table& table() {
    static Table* const t = new Table;
    return *t;
  }

  std::string path_;
};

}  // namespace

RegistryClient::RegistryClient(std::string base_url)
    : base_url_(std::move(base_url)),
      stall_seconds_(seconds_from_environment(K_STALL_SECONDS_ENV, K_STALL_SECONDS)),
      max_download_seconds_(seconds_from_environment(K_MAX_DOWNLOAD_SECONDS_ENV, K_MAX_DOWNLOAD_SECONDS)) {}

std::string RegistryClient::base_url() const {
  platform::MutexLock lock(base_url_mutex_);
  return base_url_;
}

void RegistryClient::set_base_url(std::string url) {
  platform::MutexLock lock(base_url_mutex_);
  base_url_ = std::move(url);
}

std::string RegistryClient::describe(const ListingFailure& failure) {
  switch (failure.kind) {
    case ListingFailure::Kind::kTooLarge:
      return "the registry's reply is larger than " + std::to_string(K_MAX_BODY_BYTES / (1024 * 1024)) + " MiB";
    case ListingFailure::Kind::kAnswered:
      return answered(failure.status, failure.registry_text);
    case ListingFailure::Kind::kUnreachable:
      break;
  }
  return "couldn't reach the registry";
}

std::string RegistryClient::answered(int status, const std::string& text) {
  return "the registry answered " + std::to_string(status) + (text.empty() ? "" : ": " + text);
}

std::string RegistryClient::answer_text(const std::string& body) {
  std::string said = body.substr(0, K_MAX_ANSWER_BODY_BYTES);
  try {
    const std::string error = velmarch::json::Value::parse(said).at("error").as_string("");
    if (!error.empty()) said = error;
  } catch (const std::exception&) {
    // Not JSON: the body is the text.
  }
  std::string text;
  bool blank = false;
  for (const char c : said) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || c == ' ') {
      blank = !text.empty();
      continue;
    }
    if (blank) text += ' ';
    blank = false;
    text += c;
  }
  if (text.size() <= K_MAX_ANSWER_BYTES) return text;
  std::size_t end = K_MAX_ANSWER_BYTES;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::optional<std::string> RegistryClient::list_packages(ListingFailure* failure, int caller_socket) const {
  return fetch_body(base_url() + "/api/packages", stall_seconds_, &requests_, failure, caller_socket);
}

std::optional<std::string> RegistryClient::list_channels(const std::string& name, ListingFailure* failure,
                                                         int caller_socket) const {
  return fetch_body(base_url() + "/api/packages/" + path_segment(name) + "/channels", stall_seconds_, &requests_,
                    failure, caller_socket);
}

std::optional<std::string> RegistryClient::list_versions(const std::string& name, const std::string& channel,
                                                         ListingFailure* failure, int caller_socket) const {
  return fetch_body(base_url() + "/api/packages/" + path_segment(name) + "/" + path_segment(channel), stall_seconds_,
                    &requests_, failure, caller_socket);
}

std::string RegistryClient::package_url(const std::string& name, const std::string& channel,
                                        const std::string& version, const std::string& arch) const {
  return base_url() + "/api/packages/" + path_segment(name) + "/" + path_segment(channel) + "/" +
         path_segment(version) + "/" + path_segment(arch);
}

std::string RegistryClient::artifact_url(const std::string& name, const std::string& channel,
                                         const std::string& version, const std::string& arch) const {
  return package_url(name, channel, version, arch) + "/artifact";
}

std::optional<std::string> RegistryClient::fetch_artifact(const std::string& name, const std::string& channel,
                                                          const std::string& version, const std::string& arch,
                                                          const std::string& destination,
                                                          Transfers* transfers) const {
  return download(artifact_url(name, channel, version, arch), destination, stall_seconds_,
                  transfers != nullptr ? transfers : &requests_, max_download_seconds_);
}

std::optional<std::string> RegistryClient::fetch_body(const std::string& url, int stall_seconds,
                                                      Transfers* transfers, ListingFailure* failure,
                                                      int caller_socket) {
  std::string body;
  std::vector<std::string> command = curl_command(stall_seconds, K_MAX_LISTING_SECONDS);
  command.insert(command.end(), {"--url", url});
  bool too_large = false;
  const bool ran = run_command(command, &body, transfers, &too_large, caller_socket);
  const int status = take_status(body);
  too_large = too_large || body.size() > K_MAX_BODY_BYTES;
  if (ran && !too_large && status > 0 && status < 400) return body;
  if (failure != nullptr) {
    *failure = ListingFailure{};
    if (too_large) {
      failure->kind = ListingFailure::Kind::kTooLarge;
    } else if (ran && status >= 400) {
      *failure = ListingFailure{ListingFailure::Kind::kAnswered, status, answer_text(body)};
    }
  }
  return std::nullopt;
}

std::optional<std::string> RegistryClient::download(const std::string& url, const std::string& destination,
                                                    int stall_seconds, Transfers* transfers, int max_seconds) {
  const DestinationLock held(destination);
  const std::string temporary = destination + ".tmp";
  std::vector<std::string> command = curl_command(stall_seconds, max_seconds);
  command.insert(command.end(), {"-o", temporary, "--url", url});
  std::string trailer;
  const bool ran = run_command(command, &trailer, transfers);
  const int status = take_status(trailer);
  if (!ran || status <= 0 || status >= 400) {
    const std::string failed = "download failed: " + without_credentials(url);
    const std::string said = ran && status >= 400 ? ": " + answered(status, answer_text(file_start(temporary))) : "";
    ::unlink(temporary.c_str());
    return failed + said;
  }
  if (std::rename(temporary.c_str(), destination.c_str()) != 0) {
    return "download succeeded but couldn't move into place: " + destination;
  }
  return std::nullopt;
}

std::string RegistryClient::shell_quote(std::string_view text) { return velmarch::shell_quote(text); }

std::string RegistryClient::path_segment(std::string_view text) {
  // curl would remove a dot segment and so ask for another resource.
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  static constexpr std::string_view K_KEPT = "-._~!$&'()*+,;=:@";
  static constexpr char K_HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    const bool alnum = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
    if (alnum || K_KEPT.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += K_HEX[b >> 4];
      out += K_HEX[b & 0xF];
    }
  }
  return out;
}

std::string RegistryClient::without_credentials(std::string_view url) {
  std::size_t start = url.find("://");
  start = (start == std::string_view::npos || url.substr(0, start).find('/') != std::string_view::npos) ? 0 : start + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

}  // namespace rurarezivud
