// Feeds arbitrary bytes to every decoder of envelope bodies that arrive from
// the bus: the envelope itself and the request and reply records of the
// control, logger, config and package-manager services and the replies of the
// applications' database providers. The first input byte
// chooses the form, the rest is the body. A decoder may only refuse a body
// with the exceptions its contract names. An envelope that decodes encodes
// back to one that decodes to itself; for a record with both directions, a
// body built from what was read reads back to the same body.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/app/protocol/app_control_envelopes.h"
#include "framework/app/protocol/log_envelopes.h"
#include "framework/bus/wire/envelope.h"
#include "framework/config/config_envelopes.h"
#include "framework/services/clients/db_envelopes.h"
#include "framework/services/package_manager_envelopes.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail(const char* what, const Bytes& first = {}, const Bytes& second = {}) {
  std::fprintf(stderr, "%s\n", what);
  for (const Bytes* body : {&first, &second}) {
    std::string shown;
    for (std::uint8_t b : *body) {
      char hex[8];
      std::snprintf(hex, sizeof(hex), b >= 0x20 && b < 0x7F && b != '\\' ? "%c" : "\\x%02x", b);
      shown += hex;
    }
    if (!body->empty()) std::fprintf(stderr, "  %s\n", shown.c_str());
  }
  std::abort();
}

// What a decoder may throw besides std::invalid_argument.
enum class Refusals { kInvalidOnly, kAlsoOutOfRange };

// Runs `read`; true when it returned, false when it refused the body as its
// contract allows. Any other exception ends the run as a crash.
template <class Read>
bool refused_as_allowed(Read read, Refusals refusals) {
  try {
    read();
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  } catch (const std::out_of_range&) {
    if (refusals == Refusals::kAlsoOutOfRange) return false;
    throw;
  }
}

void envelope(const Bytes& body) {
  const auto decoded = velmarch::bus::try_decode_envelope(body);
  const bool thrown = !refused_as_allowed([&] { velmarch::bus::decode_envelope(body); }, Refusals::kInvalidOnly);
  if (thrown == decoded.has_value()) fail("decode_envelope and try_decode_envelope disagree");
  if (!decoded) return;
  const Bytes encoded = velmarch::bus::encode_envelope(*decoded);
  const auto again = velmarch::bus::try_decode_envelope(encoded);
  if (!again || !(*again == *decoded)) fail("an encoded envelope does not decode to itself");
}

template <class Record>
void parse_only(const Bytes& body, Refusals refusals = Refusals::kInvalidOnly) {
  refused_as_allowed([&] { Record::parse(body); }, refusals);
}

// How closely a body built from what was read must match.
enum class Rebuild {
  kExact,    // the first rebuilt body reads back to itself
  kSettles,  // lists: the last line of a list is not written when it is
             // empty, and record values are written as they are (control
             // bytes as blanks), so a value holding blanks reads back as
             // several tokens; one holding "runtime=" then even takes in the
             // fields after it. So rebuilding may shorten a body several
             // times or lengthen it, but it grows within a bound and comes
             // to rest.
};

template <class Record>
void round_trip(const Bytes& body, Refusals refusals = Refusals::kInvalidOnly, Rebuild rebuild = Rebuild::kExact) {
  Bytes first;
  if (!refused_as_allowed([&] { first = Record::parse(body).build(); }, refusals)) return;
  const auto rebuilt = [&](const Bytes& from) {
    Bytes again;
    if (!refused_as_allowed([&] { again = Record::parse(from).build(); }, refusals)) fail("a built body is refused");
    return again;
  };
  if (rebuild == Rebuild::kExact) {
    const Bytes second = rebuilt(first);
    if (second != first) fail("a body built from what was read reads back differently", first, second);
    return;
  }
  const std::size_t largest = 2 * first.size() + 1024;
  for (std::size_t steps = first.size() + 64; steps > 0; --steps) {
    Bytes next = rebuilt(first);
    if (next == first) return;
    if (next.size() > largest) fail("rebuilding a body grows without bound", first, next);
    first = std::move(next);
  }
  fail("rebuilding a body never comes to rest", first);
}

using Form = void (*)(const Bytes&);

constexpr Form K_FORMS[] = {
    envelope,
    [](const Bytes& b) { parse_only<velmarch::RebootRequest>(b); },
    [](const Bytes& b) { parse_only<velmarch::CrashTestRequest>(b); },
    [](const Bytes& b) { round_trip<velmarch::SessionHistoryRequest>(b); },
    [](const Bytes& b) { round_trip<velmarch::CrashHistoryRequest>(b); },
    [](const Bytes& b) { round_trip<velmarch::CrashIncidentRequest>(b); },
    [](const Bytes& b) { parse_only<velmarch::IncidentHistoryRequest>(b); },
    [](const Bytes& b) { parse_only<velmarch::SessionLogRequest>(b); },
    [](const Bytes& b) { round_trip<velmarch::LogReadRequest>(b); },
    [](const Bytes& b) {
      round_trip<velmarch::SessionHistoryReply>(b, Refusals::kInvalidOnly, Rebuild::kSettles);
    },
    [](const Bytes& b) { round_trip<velmarch::CrashHistoryReply>(b, Refusals::kInvalidOnly, Rebuild::kSettles); },
    [](const Bytes& b) { round_trip<velmarch::CrashIncidentReply>(b, Refusals::kInvalidOnly, Rebuild::kSettles); },
    [](const Bytes& b) { round_trip<velmarch::LogInfoReply>(b); },
    [](const Bytes& b) { round_trip<velmarch::LogReadReply>(b, Refusals::kInvalidOnly, Rebuild::kSettles); },
    // "severity" is read with std::stoi, which refuses with out_of_range too.
    [](const Bytes& b) { round_trip<velmarch::LoggerEntry>(b, Refusals::kAlsoOutOfRange); },
    [](const Bytes& b) { round_trip<velmarch::LoggerLineEvent>(b); },
    [](const Bytes& b) { round_trip<velmarch::config::ConfigListReply>(b); },
    [](const Bytes& b) { round_trip<velmarch::config::ConfigSetRequest>(b); },
    [](const Bytes& b) { round_trip<velmarch::config::ConfigSetReply>(b); },
    [](const Bytes& b) { parse_only<velmarch::PackageNameRequest>(b); },
    [](const Bytes& b) { parse_only<velmarch::PackageInstallRequest>(b); },
    // The arguments are JSON, whose numbers may be out of range.
    [](const Bytes& b) { parse_only<velmarch::PackageArgsRequest>(b, Refusals::kAlsoOutOfRange); },
    [](const Bytes& b) { parse_only<velmarch::database::DbInfoReply>(b); },
    [](const Bytes& b) { parse_only<velmarch::database::DbTableReadReply>(b); },
    [](const Bytes& b) { parse_only<velmarch::database::DbWriteReply>(b); },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Bytes body(data + 1, data + size);
  K_FORMS[data[0] % (sizeof(K_FORMS) / sizeof(K_FORMS[0]))](body);
  return 0;
}
