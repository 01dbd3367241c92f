// RegistryClient: the daemon's one client of the package registry server.
// Every request is one run of curl through /bin/sh: three listings whose
// reply bodies it returns, and the download of a package artifact to a file.
//
// Registry API as used here (appended to the base URL exactly as configured;
// a trailing "/" in it gives "//api"):
//   GET /api/packages                                          package list
//   GET /api/packages/<name>/channels                          channel list
//   GET /api/packages/<name>/<channel>                         version list
//   GET /api/packages/<name>/<channel>/<version>/<arch>/artifact
// Each inserted text is percent-encoded (path_segment), so that no name can
// add a path segment, a query or a curl URL pattern; plain names go as they
// are. A request succeeds when curl exits 0 and the reply's status, which
// curl writes after the body with its exit code and its own message, is
// 2xx. Redirects are not followed: a 3xx is the registry's answer, told
// with where it points ("moved to <Location>"), and nothing of its body is
// kept or installed. A registry that answered 400 or above is told apart
// from one that could not be reached: its status and what it said (its
// JSON "error" member, else its body) are kept, the text cut to
// K_MAX_ANSWER_BYTES. A reply that ended before its announced length is
// told as cut short. Every other failure carries curl's own reason (its
// message, and for a download that could not be written, why the
// destination takes no more bytes, such as "No space left on device").
//
// Every curl run is bounded in its wait and in its length: it gives up on a
// connection that is not made within K_CONNECT_TIMEOUT_SECONDS, on a
// transfer that moves less than K_MIN_BYTES_PER_SECOND on average over the
// stall window (K_STALL_SECONDS), so a silent or trickling registry cannot
// hold a caller for long while a large artifact still downloads at any
// useful speed, and on a whole transfer that takes longer than
// K_MAX_LISTING_SECONDS (a listing) or K_MAX_DOWNLOAD_SECONDS (a download).
// Tests shorten the window and the download bound with the environment
// variables K_STALL_SECONDS_ENV and K_MAX_DOWNLOAD_SECONDS_ENV (whole
// seconds, at least 1), read when a client is constructed. A client given a
// logger logs each failed download of its own (not one it was told to end)
// as a WARNING with the text it returns.
//
// A client's own requests can be ended all at once (abort_requests), so
// that none outlives a daemon that stops; a listing asked for by a web
// client also ends when that client goes away.
//
// Messages name a URL without its user part ("user:password@").
//
// Thread safety: the base URL is read and replaced under a mutex; a request
// in flight keeps the value it read at its start. Everything else is free
// of shared state, except that two downloads to one destination run one
// after the other.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/services/package_request.h"
#include "framework/system/process.h"
#include "framework/system/status.h"
#include "logger/ilogger.h"
#include "platform/mutex.h"

namespace rurarezivud {

class RegistryClient {
 public:
  static constexpr int K_CONNECT_TIMEOUT_SECONDS = 10;
  static constexpr int K_STALL_SECONDS = 60;
  static constexpr int K_MIN_BYTES_PER_SECOND = 1024;
  static constexpr const char* K_STALL_SECONDS_ENV = "RURAREZIVUD_REGISTRY_STALL_SECONDS";
  static constexpr int K_MAX_LISTING_SECONDS = 60;
  static constexpr int K_MAX_DOWNLOAD_SECONDS = 30 * 60;
  static constexpr const char* K_MAX_DOWNLOAD_SECONDS_ENV = "RURAREZIVUD_REGISTRY_MAX_DOWNLOAD_SECONDS";
  // Largest listing body kept in memory; a larger one is a failure.
  static constexpr std::size_t K_MAX_BODY_BYTES = 16 * 1024 * 1024;

  // Longest text of a registry's error reply, or of curl's reason, that a
  // message repeats.
  static constexpr std::size_t K_MAX_ANSWER_BYTES = 200;

  // Why a request has no body.
  struct ListingFailure {
    enum class Kind { kUnreachable, kTooLarge, kAnswered, kIncomplete };
    Kind kind = Kind::kUnreachable;
    int status = 0;            // kAnswered: the registry's HTTP status
    std::string registry_text{};  // kAnswered: what it said, see answer_text; "moved to <url>" for a 3xx
    int curl_exit = 0;           // kUnreachable, kIncomplete: curl's exit code (0 when unknown)
    std::string reason{};        // kUnreachable, kIncomplete: curl's reason; empty when it told none
  };
  // "couldn't reach the registry" (with ": " and curl's reason when there
  // is one); "the registry's reply is larger than 16 MiB" for a reply past
  // K_MAX_BODY_BYTES; answered(status, text) for a registry that answered
  // an error or a redirect; incomplete(failure) for a reply that began and
  // did not end.
  static std::string describe(const ListingFailure& failure);
  // "the registry's reply was cut short: <reason>" for a reply shorter than
  // its announced length, else "the registry's reply did not complete:
  // <reason>" (without ": " when there is no reason).
  static std::string incomplete(const ListingFailure& failure);
  // "the registry answered <status>: <text>", or without ": <text>" when
  // the text is empty.
  static std::string answered(int status, const std::string& text);
  // What an error reply's body says: the string member "error" of a JSON
  // object, else the body itself; control bytes and runs of white space as
  // one blank, cut to K_MAX_ANSWER_BYTES at a UTF-8 character boundary, and
  // trimmed.
  static std::string answer_text(const std::string& body);

  // What curl reported of one run: the line of JSON it writes after the
  // body (every control byte in it escaped), with the reply's status,
  // curl's exit code and message and where a redirect points.
  struct CurlOutcome {
    bool reported = false;  // a report was read
    int status = 0;         // the reply's status; 0 when none came
    int exit_code = 0;
    std::string message{};   // curl's own message
    std::string redirect{};  // where a redirect points, resolved against the URL
  };
  // Takes the report off the end of curl's `output`, the text after its
  // last line feed, together with that line feed; `output` is left whole
  // when there is no report that reads. A status or exit code that is no
  // number within the range of an int reads as 0.
  static CurlOutcome take_outcome(std::string& output);
  // The failure that `outcome` and the reply's `body` (as far as it was
  // read) tell, for a run that did not succeed.
  static ListingFailure failure_of(const CurlOutcome& outcome, const std::string& body);

  // Downloads that another thread can end: a daemon that stops ends those
  // it no longer waits for (abort_all), so that no curl outlives it.
  using Transfers = velmarch::ChildGroups;

  // The base URL as configured; the stall guard from K_STALL_SECONDS_ENV
  // when it holds a whole number of at least 1, else K_STALL_SECONDS; the
  // download bound likewise from K_MAX_DOWNLOAD_SECONDS_ENV. `log`, when
  // given, must outlive the client.
  explicit RegistryClient(std::string base_url, ILogger* log = nullptr);

  RegistryClient(const RegistryClient&) = delete;
  RegistryClient& operator=(const RegistryClient&) = delete;

  std::string base_url() const;
  // Every later request goes to `url`.
  void set_base_url(std::string url);
  int stall_seconds() const { return stall_seconds_; }
  int max_download_seconds() const { return max_download_seconds_; }

  // Ends every listing and download of this client running now and each
  // one started later: they fail at once.
  void abort_requests() { requests_.abort_all(); }
  // Whether abort_requests has been called.
  bool requests_aborted() const { return requests_.aborted(); }

  // The reply bodies of the listings (possibly empty); nothing on any
  // failure, whose kind goes to `failure` when given. With a `caller_socket`
  // (a connected socket of whoever asked for the listing, -1 for none), the
  // listing ends at once, failing, when that socket's peer closes or shuts
  // down its sending side.
  std::optional<std::string> list_packages(ListingFailure* failure = nullptr, int caller_socket = -1) const;
  std::optional<std::string> list_channels(const std::string& name, ListingFailure* failure = nullptr,
                                           int caller_socket = -1) const;
  // The channel goes as given (an empty one is not replaced here).
  std::optional<std::string> list_versions(const std::string& name, const std::string& channel,
                                           ListingFailure* failure = nullptr, int caller_socket = -1) const;

  // base URL + "/api/packages/<name>/<channel>/<version>/<arch>".
  std::string package_url(const std::string& name, const std::string& channel, const std::string& version,
                          const std::string& arch) const;
  // package_url + "/artifact".
  std::string artifact_url(const std::string& name, const std::string& channel, const std::string& version,
                           const std::string& arch) const;

  // download() of the artifact_url of `request` into `destination`, under
  // this client's bounds, entered into `transfers` (this client's own
  // requests when none).
  velmarch::Status fetch_artifact(const velmarch::PackageRequest& request, const std::string& destination,
                                  Transfers* transfers = nullptr) const;

  // The body of a GET of `url` (at most K_MAX_BODY_BYTES); nothing on
  // failure. With `transfers`, the request can be ended through it; with a
  // `caller_socket`, it ends as the listings above do.
  static std::optional<std::string> fetch_body(const std::string& url, int stall_seconds = K_STALL_SECONDS,
                                               Transfers* transfers = nullptr, ListingFailure* failure = nullptr,
                                               int caller_socket = -1);

  // Downloads `url` into destination + ".tmp", then renames it over
  // `destination`. Errors: "download failed: <url>" (the temporary file is
  // removed and `destination` left as it was), followed by ": " and
  // answered(status, text) when the registry answered an error or a
  // redirect, incomplete() for a reply that did not end, or curl's reason
  // otherwise (nothing for a curl that was killed); "download succeeded but
  // couldn't move into place: <destination>" (the temporary file stays).
  // A second download to the same destination waits for the first. With
  // `transfers`, the download can be ended through it (it then fails).
  // Failures are of the generic kind: no caller tells them apart.
  static velmarch::Status download(const std::string& url, const std::string& destination,
                                   int stall_seconds = K_STALL_SECONDS, Transfers* transfers = nullptr,
                                   int max_seconds = K_MAX_DOWNLOAD_SECONDS);

  // Runs the program args[0], found on PATH, with `args` (no shell between)
  // in a process group of its own and waits for it; false when there is no
  // such program. With `body`, its standard output is appended there, up to
  // K_MAX_BODY_BYTES and the status curl writes after it: beyond that the
  // group is killed and the run fails (and `too_large`, when given, is set).
  // With `transfers`, the group is entered there while it runs. With `body`
  // and a `caller_socket`, the group is killed and the run fails once that
  // socket reports its peer's hang-up. True when the command exited 0.
  // `extra_cap` bytes of output are kept beyond K_MAX_BODY_BYTES (for what
  // curl writes after the body).
  static bool run_command(const std::vector<std::string>& args, std::string* body, Transfers* transfers,
                          bool* too_large = nullptr, int caller_socket = -1, std::size_t extra_cap = 0);

  // The text with each single quote written as '\''; meant for between
  // single quotes.
  static std::string shell_quote(std::string_view text);

  // The text percent-encoded for one path segment: every byte but letters,
  // digits and - . _ ~ ! $ & ' ( ) * + , ; = : @ as %XX, so "%", "/", "?",
  // "#", brackets, braces, blanks, control and non-ASCII bytes included; a
  // text that is exactly "." or ".." as "%2E" or "%2E%2E", so that it stays
  // a segment of its own.
  static std::string path_segment(std::string_view text);

  // The URL without the user part of its authority ("user:password@").
  static std::string without_credentials(std::string_view url);

 private:
  std::string base_url_ GUARDED_BY(base_url_mutex_);
  mutable platform::Mutex base_url_mutex_;
  const int stall_seconds_;
  const int max_download_seconds_;
  mutable Transfers requests_;  // this client's own listings and downloads
  ILogger* const log_;
};

}  // namespace rurarezivud
