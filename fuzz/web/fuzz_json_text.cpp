// Feeds arbitrary bytes, as a bus peer's reply, to the JSON texts written
// straight from replies: the session, crash and log lists, text lines,
// settings, "db.info" and table rows. The first input byte chooses the
// reply, the rest is its body. A reply may only be refused with
// std::invalid_argument. What is written must be strict JSON (valid
// UTF-8), as long as its count said, and, where the reply also reads as a
// record, the very text of that record's JSON value dumped.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "RurarEzivudApp/web/json_helpers.h"
#include "RurarEzivudApp/web/json_text.h"
#include "framework/app/protocol/app_control_envelopes.h"
#include "framework/config/config_envelopes.h"
#include "framework/services/clients/db_envelopes.h"
#include "fuzz/support/forms.h"
#include "fuzz/support/strict_json.h"

namespace {

namespace json_text = rurarezivud::json_text;
namespace json_helpers = rurarezivud::json_helpers;
using velmarch::json::Value;
using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail(const char* what, const std::string& text = "") {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size() > 400 ? 400 : text.size()), text.data());
  std::abort();
}

// The record's JSON text, nothing when the record's own parser refuses the
// body.
template <class Make>
std::optional<std::string> record_text(Make make) {
  try {
    return make().dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

template <class Reply, class Make>
void check(const Bytes& body, Make record) {
  std::optional<Reply> reply;
  try {
    reply = Reply::parse(body);
  } catch (const std::invalid_argument&) {
    return;
  }
  const std::string text = json_text::render([&](json_text::Writer& out) { reply->write(out); });
  json_text::Writer counter(nullptr);
  reply->write(counter);
  if (counter.size() != text.size()) fail("the count differs from the text", text);
  if (!fuzz_support::StrictJson(text).document()) fail("not strict JSON", text);
  if (const std::optional<std::string> want = record_text([&] { return record(body); }); want && *want != text) {
    fail("unlike the record's JSON", text + "\n  record: " + *want);
  }
}

using Form = void (*)(const Bytes&);

constexpr Form K_FORMS[] = {
    [](const Bytes& b) {
      check<json_text::SessionList>(b, [](const Bytes& body) {
        return Value(json_helpers::session_records(velmarch::SessionHistoryReply::parse(body).records));
      });
    },
    [](const Bytes& b) {
      check<json_text::CrashList>(b, [](const Bytes& body) {
        return Value(json_helpers::crash_records(velmarch::CrashHistoryReply::parse(body).records));
      });
    },
    [](const Bytes& b) {
      check<json_text::TextLines>(b, [](const Bytes& body) {
        Value::Array lines;
        for (const std::string& line : velmarch::LogReadReply::parse(body).lines) lines.emplace_back(line);
        return Value(std::move(lines));
      });
    },
    [](const Bytes& b) {
      check<json_text::LogLines>(b, [](const Bytes& body) {
        return json_helpers::log_read(velmarch::LogReadReply::parse(body));
      });
    },
    [](const Bytes& b) {
      check<json_text::ConfigList>(b, [](const Bytes& body) {
        return Value(json_helpers::config_fields(velmarch::config::ConfigListReply::parse(body).fields));
      });
    },
    [](const Bytes& b) {
      check<json_text::DatabaseInfo>(b, [](const Bytes& body) {
        return json_helpers::db_info(velmarch::database::DbInfoReply::parse(body));
      });
    },
    [](const Bytes& b) {
      check<json_text::TableRows>(b, [](const Bytes& body) {
        return json_helpers::db_table_read(velmarch::database::DbTableReadReply::parse(body));
      });
    },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_support::run_form(K_FORMS, data, size);
}
