#include "RurarEzivudApp/registry/registry_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

#include "framework/json/json_value.h"
#include "framework/system/errno_text.h"
#include "framework/system/files.h"
#include "framework/system/process.h"
#include "framework/system/shell_command.h"
#include "RurarEzivudApp/registry/environment_seconds.h"
#include "platform/mutex.h"

namespace rurarezivud {

namespace {

// What curl writes to its standard output after the body: a line feed and
// its report of the transfer as one line of JSON (every control byte in it
// escaped), with the reply's status, curl's exit code and message and where
// a redirect points.
constexpr const char* K_TRAILER = "\n%{json}";
// Room for the trailer beyond a body, URLs included.
constexpr std::size_t K_MAX_TRAILER_BYTES = 64 * 1024;

// curl's exit code for a reply that ended before its announced length, and
// for output it could not write.
constexpr int K_CURL_PARTIAL_FILE = 18;
constexpr int K_CURL_WRITE_ERROR = 23;

// The start of every curl command: silent (its messages would reach the
// daemon's standard error without context; the trailer carries them), no
// URL globbing, http and https only, the bounds, and the trailer.
std::vector<std::string> curl_command(int stall_seconds, int max_seconds) {
  return {"curl", "-s", "-g", "--proto", "=http,https", "--connect-timeout",
          std::to_string(RegistryClient::K_CONNECT_TIMEOUT_SECONDS), "--speed-limit",
          std::to_string(RegistryClient::K_MIN_BYTES_PER_SECOND), "--speed-time", std::to_string(stall_seconds),
          "--max-time", std::to_string(max_seconds), "-w", K_TRAILER};
}

// A registry's error body is read for its text only this far.
constexpr std::size_t K_MAX_ANSWER_BODY_BYTES = 64 * 1024;

// The start of the downloaded `file`, as far as its text is read.
std::string file_start(const std::string& file) {
  const velmarch::UniqueFd fd = velmarch::open_regular_for_reading(file);
  return fd ? velmarch::read_head(fd.get(), K_MAX_ANSWER_BODY_BYTES) : std::string();
}

// Why `file` takes no more bytes: the system's description of what an
// appending write of a few blocks fails with; empty when it does not fail
// (or the file cannot be opened).
std::string why_unwritable(const std::string& file) {
  const velmarch::UniqueFd fd = velmarch::open_cloexec(file, O_WRONLY | O_APPEND);
  if (!fd) return "";
  static const std::string K_PROBE(64 * 1024, '\0');
  for (std::size_t written = 0; written < K_PROBE.size();) {
    const ssize_t n = ::write(fd.get(), K_PROBE.data() + written, K_PROBE.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return velmarch::errno_text(errno);
    if (n == 0) return "";
    written += static_cast<std::size_t>(n);
  }
  return "";
}

// The number member `key` of curl's report as an int, its fraction dropped;
// 0 for one that is missing, not a number or beyond the range of an int.
int int_member(const velmarch::json::Value& report, const char* key) {
  const double number = report.at(key).as_double(0);
  if (!(number > INT_MIN - 1.0 && number < INT_MAX + 1.0)) return 0;
  return static_cast<int>(number);
}

bool succeeded(const RegistryClient::CurlOutcome& outcome) {
  return outcome.exit_code == 0 && outcome.status >= 200 && outcome.status < 300;
}

}  // namespace

bool RegistryClient::run_command(const std::vector<std::string>& args, std::string* body, Transfers* transfers,
                                 bool* too_large, int caller_socket, std::size_t extra_cap) {
  const std::optional<std::string> program = velmarch::find_program(args.front());
  if (!program) return false;
  velmarch::ChildLaunch launch;
  launch.program = *program;
  launch.args = args;
  launch.env = velmarch::environment_without({});
  launch.new_session = true;
  velmarch::RunOptions options;
  options.capture_output = body != nullptr;
  options.output_cap = K_MAX_BODY_BYTES + extra_cap;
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

RegistryClient::RegistryClient(std::string base_url, ILogger* log)
    : base_url_(std::move(base_url)),
      stall_seconds_(seconds_from_environment(K_STALL_SECONDS_ENV, K_STALL_SECONDS)),
      max_download_seconds_(seconds_from_environment(K_MAX_DOWNLOAD_SECONDS_ENV, K_MAX_DOWNLOAD_SECONDS)),
      log_(log) {}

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
    case ListingFailure::Kind::kIncomplete:
      return incomplete(failure);
    case ListingFailure::Kind::kUnreachable:
      break;
  }
  return "couldn't reach the registry" + (failure.reason.empty() ? "" : ": " + failure.reason);
}

std::string RegistryClient::incomplete(const ListingFailure& failure) {
  const std::string what = failure.curl_exit == K_CURL_PARTIAL_FILE ? "the registry's reply was cut short"
                                                                    : "the registry's reply did not complete";
  return what + (failure.reason.empty() ? "" : ": " + failure.reason);
}

std::string RegistryClient::answered(int status, const std::string& text) {
  return "the registry answered " + std::to_string(status) + (text.empty() ? "" : ": " + text);
}

RegistryClient::CurlOutcome RegistryClient::take_outcome(std::string& output) {
  CurlOutcome outcome;
  const std::size_t newline = output.rfind('\n');
  if (newline == std::string::npos) return outcome;
  try {
    const velmarch::json::Value report = velmarch::json::Value::parse(output.substr(newline + 1));
    outcome.status = int_member(report, "http_code");
    outcome.exit_code = int_member(report, "exitcode");
    outcome.message = report.at("errormsg").as_string("");
    outcome.redirect = report.at("redirect_url").as_string("");
    outcome.reported = true;
  } catch (const std::exception&) {
    return outcome;
  }
  output.resize(newline);
  return outcome;
}

RegistryClient::ListingFailure RegistryClient::failure_of(const CurlOutcome& outcome, const std::string& body) {
  using Failure = RegistryClient::ListingFailure;
  Failure failure;
  failure.curl_exit = outcome.exit_code;
  failure.reason = RegistryClient::answer_text(outcome.message);
  if (outcome.exit_code == 0 && outcome.status > 0) {
    const bool redirect = outcome.status >= 300 && outcome.status < 400 && !outcome.redirect.empty();
    failure.kind = Failure::Kind::kAnswered;
    failure.status = outcome.status;
    failure.registry_text = redirect ? RegistryClient::answer_text(
                                           "moved to " + RegistryClient::without_credentials(outcome.redirect))
                                     : RegistryClient::answer_text(body);
    failure.reason.clear();
  } else if ((outcome.status > 0 && outcome.exit_code != K_CURL_WRITE_ERROR) ||
             outcome.exit_code == K_CURL_PARTIAL_FILE) {
    // A reply that began and did not end; not one this side could not write.
    failure.kind = Failure::Kind::kIncomplete;
  }
  return failure;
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
  // The cut may come right after a blank.
  if (end > 0 && text[end - 1] == ' ') --end;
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

velmarch::Status RegistryClient::fetch_artifact(const velmarch::PackageRequest& request, const std::string& destination,
                                                Transfers* transfers) const {
  Transfers* const group = transfers != nullptr ? transfers : &requests_;
  velmarch::Status downloaded =
      download(artifact_url(request.name(), request.channel(), request.version(), request.arch()), destination,
               stall_seconds_, group, max_download_seconds_);
  if (!downloaded.ok() && log_ != nullptr && !group->aborted()) log_->log(LogLevel::WARNING, downloaded.text());
  return downloaded;
}

std::optional<std::string> RegistryClient::fetch_body(const std::string& url, int stall_seconds,
                                                      Transfers* transfers, ListingFailure* failure,
                                                      int caller_socket) {
  std::string body;
  std::vector<std::string> command = curl_command(stall_seconds, K_MAX_LISTING_SECONDS);
  command.insert(command.end(), {"--url", url});
  bool too_large = false;
  run_command(command, &body, transfers, &too_large, caller_socket, K_MAX_TRAILER_BYTES);
  const CurlOutcome outcome = take_outcome(body);
  too_large = too_large || body.size() > K_MAX_BODY_BYTES;
  if (outcome.reported && succeeded(outcome) && !too_large) return body;
  if (failure != nullptr) {
    if (too_large) {
      *failure = ListingFailure{.kind = ListingFailure::Kind::kTooLarge};
    } else if (outcome.reported) {
      *failure = failure_of(outcome, body);
    } else {
      *failure = ListingFailure{};
    }
  }
  return std::nullopt;
}

velmarch::Status RegistryClient::download(const std::string& url, const std::string& destination, int stall_seconds,
                                          Transfers* transfers, int max_seconds) {
  const DestinationLock held(destination);
  const std::string temporary = destination + ".tmp";
  std::vector<std::string> command = curl_command(stall_seconds, max_seconds);
  command.insert(command.end(), {"-o", temporary, "--url", url});
  std::string trailer;
  run_command(command, &trailer, transfers, nullptr, -1, K_MAX_TRAILER_BYTES);
  const CurlOutcome outcome = take_outcome(trailer);
  if (!outcome.reported || !succeeded(outcome)) {
    std::string said;
    if (outcome.reported) {
      const ListingFailure failure = failure_of(outcome, file_start(temporary));
      switch (failure.kind) {
        case ListingFailure::Kind::kAnswered:
          said = answered(failure.status, failure.registry_text);
          break;
        case ListingFailure::Kind::kIncomplete:
          said = incomplete(failure);
          break;
        case ListingFailure::Kind::kUnreachable:
        case ListingFailure::Kind::kTooLarge:
          said = failure.reason;
          break;
      }
      const std::string unwritable =
          outcome.exit_code == K_CURL_WRITE_ERROR ? why_unwritable(temporary) : std::string();
      if (!unwritable.empty()) said += (said.empty() ? "" : " (") + unwritable + (said.empty() ? "" : ")");
    }
    ::unlink(temporary.c_str());
    return velmarch::Status::error("download failed: " + without_credentials(url) + (said.empty() ? "" : ": " + said));
  }
  if (std::rename(temporary.c_str(), destination.c_str()) != 0) {
    return velmarch::Status::error("download succeeded but couldn't move into place: " + destination);
  }
  return velmarch::Status();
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
