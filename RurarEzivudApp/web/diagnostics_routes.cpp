#include "RurarEzivudApp/web/diagnostics_routes.h"

#include <exception>
#include <limits>
#include <utility>

#include "framework/json/json_value.h"
#include "RurarEzivudApp/web/json_helpers.h"
#include "RurarEzivudApp/web/json_text.h"
#include "RurarEzivudApp/web/request_body.h"

namespace rurarezivud {

namespace route_input {

namespace {

struct Digits {
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool overflow = false;  // the digits exceed the 64-bit unsigned range
};

Digits read_digits(const std::string& text) {
  Digits d;
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) d.negative = text[i++] == '-';
  constexpr std::uint64_t K_MAX = std::numeric_limits<std::uint64_t>::max();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (d.overflow || d.magnitude > (K_MAX - digit) / 10) {
      d.overflow = true;
      d.magnitude = K_MAX;
      continue;
    }
    d.magnitude = d.magnitude * 10 + digit;
  }
  return d;
}

}  // namespace

std::int64_t read_signed(const std::string& text) {
  const Digits d = read_digits(text);
  constexpr auto K_MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!d.negative) return d.magnitude > K_MAX ? std::numeric_limits<std::int64_t>::max()
                                             : static_cast<std::int64_t>(d.magnitude);
  if (d.magnitude > K_MAX) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(d.magnitude);
}

std::uint64_t read_unsigned(const std::string& text) {
  const Digits d = read_digits(text);
  return d.negative ? 0 - d.magnitude : d.magnitude;
}

std::uint64_t query_number(const HttpRequest& request, const std::string& key, std::uint64_t fallback) {
  const auto it = request.query.find(key);
  return it == request.query.end() ? fallback : read_unsigned(it->second);
}

}  // namespace route_input

namespace {

using velmarch::AppControlClient;
using velmarch::json::Value;
using Clock = DiagnosticsClient::Clock;
namespace jh = json_helpers;

constexpr const char* K_NOT_DISCOVERED = "package not discovered on the bus, or it didn't reply";
constexpr const char* K_NO_DB_NODE = "no db bus node identifying as this package answered";

HttpResponse json_reply(const Value& value) { return HttpResponse::json(value.dump()); }

const std::string& package_of(const HttpRequest& request) { return request.params.at("name"); }

// Runs `call` on the package's app-control client with the time left until
// one call's time-out from now.
template <class Call>
auto on_package(DiagnosticsClient& diagnostics, const std::string& package, Call&& call) {
  const Clock::time_point deadline = diagnostics.clock().now() + K_DIAGNOSTICS_CALL_TIMEOUT;
  return diagnostics.with_package(package, deadline, [&](AppControlClient& client) {
    return call(client, diagnostics.time_left(deadline));
  });
}

// 200 with `to_json` of the result, or 404 with `missing`.
template <class Result, class ToJson>
HttpResponse found_or_404(const std::optional<Result>& result, ToJson&& to_json, const char* missing) {
  if (!result) return HttpResponse::error(missing, 404);
  return json_reply(to_json(*result));
}

// The reply when it came and says "ok".
template <class Reply>
std::optional<Reply> if_ok(std::optional<Reply> reply) {
  if (!reply || !reply->ok) return std::nullopt;
  return reply;
}

// The reply's JSON form, or an empty array when there is none.
template <class Reply>
void write_or_empty_array(const std::optional<Reply>& reply, json_text::Writer& out) {
  if (reply) {
    reply->write(out);
  } else {
    out.raw("[]");
  }
}

// 200 with the reply's JSON form between `before` and `after`, or 404 with `missing`.
template <class Reply>
HttpResponse written_or_404(const std::optional<Reply>& reply, std::string_view before, std::string_view after,
                            const char* missing) {
  if (!reply) return HttpResponse::error(missing, 404);
  return HttpResponse::json(json_text::render([&](json_text::Writer& out) {
    out.raw(before);
    reply->write(out);
    out.raw(after);
  }));
}

// A write's reply: 200 with its JSON form, 400 with its error when refused.
HttpResponse write_reply(const std::optional<velmarch::database::DbWriteReply>& reply) {
  if (!reply) return HttpResponse::error(K_NO_DB_NODE, 404);
  if (!reply->ok) return HttpResponse::error(reply->error, 400);
  return json_reply(jh::db_write_result(*reply));
}

}  // namespace

void register_diagnostics_routes(WebServer& server, DiagnosticsClient& diagnostics, DbBrowserClient& db_browser) {
  using Ms = std::chrono::milliseconds;
  DiagnosticsClient& diag = diagnostics;
  DbBrowserClient& db = db_browser;

  server.route("GET", "/api/packages/{name}/sessions", [&diag](const HttpRequest& r) {
    const auto records = on_package(diag, package_of(r), [](AppControlClient& c, Ms left) {
      return if_ok(c.request_typed<velmarch::SessionHistoryRequest, json_text::SessionList>(
          velmarch::SessionHistoryRequest{0}, left, c.control_target()));
    });
    const bool discovered = diag.is_discovered(package_of(r));
    return HttpResponse::json(json_text::render([&](json_text::Writer& out) {
      out.raw("{\"discovered\":");
      out.boolean(discovered);
      out.raw(",\"sessions\":");
      write_or_empty_array(records, out);
      out.raw("}");
    }));
  });
  server.route("GET", "/api/packages/{name}/crashes", [&diag](const HttpRequest& r) {
    const auto records = on_package(diag, package_of(r), [](AppControlClient& c, Ms left) {
      return if_ok(c.request_typed<velmarch::CrashHistoryRequest, json_text::CrashList>(
          velmarch::CrashHistoryRequest{0, 0}, left, c.control_target()));
    });
    const bool discovered = diag.is_discovered(package_of(r));
    return HttpResponse::json(json_text::render([&](json_text::Writer& out) {
      out.raw("{\"crashes\":");
      write_or_empty_array(records, out);
      out.raw(",\"discovered\":");
      out.boolean(discovered);
      out.raw("}");
    }));
  });
  server.route("GET", "/api/packages/{name}/crashes/{pid}/{ts}", [&diag](const HttpRequest& r) {
    const std::int64_t pid = route_input::read_signed(r.params.at("pid"));
    const std::int64_t ts = route_input::read_signed(r.params.at("ts"));
    const auto lines = on_package(diag, package_of(r), [&](AppControlClient& c, Ms left) {
      return if_ok(c.request_typed<velmarch::CrashIncidentRequest, json_text::TextLines>(
          velmarch::CrashIncidentRequest{pid, ts}, left, c.control_target()));
    });
    return written_or_404(lines, "{\"lines\":", "}", K_NOT_DISCOVERED);
  });
  server.route("GET", "/api/packages/{name}/log/info", [&diag](const HttpRequest& r) {
    const auto info = on_package(diag, package_of(r), [](AppControlClient& c, Ms left) { return c.log_info(left); });
    return found_or_404(info, jh::log_info, K_NOT_DISCOVERED);
  });
  server.route("GET", "/api/packages/{name}/log", [&diag](const HttpRequest& r) {
    const std::uint64_t from = route_input::query_number(r, "from", 1);
    const std::uint64_t to = route_input::query_number(r, "to", from);
    const auto lines = on_package(diag, package_of(r), [&](AppControlClient& c, Ms left) {
      return if_ok(c.request_typed<velmarch::LogReadRequest, json_text::LogLines>(
          velmarch::LogReadRequest{from, to, std::nullopt}, left, c.logger_target()));
    });
    return written_or_404(lines, "", "", K_NOT_DISCOVERED);
  });
  server.route("GET", "/api/packages/{name}/config", [&diag](const HttpRequest& r) {
    const auto fields = on_package(diag, package_of(r), [](AppControlClient& c, Ms left) {
      return if_ok(c.request_typed<velmarch::config::ConfigListRequest, json_text::ConfigList>(
          velmarch::config::ConfigListRequest{}, left, c.config_target()));
    });
    return written_or_404(fields, "{\"fields\":", "}", K_NOT_DISCOVERED);
  });
  server.route("POST", "/api/packages/{name}/config", [&diag](const HttpRequest& r) {
    const Value body = parse_body(r.body);
    const std::string field = body_text(body, "name");
    const std::string value = body_text(body, "value");
    if (field.empty()) return HttpResponse::error("\"name\" is required", 400);
    const std::optional<bool> set = on_package(diag, package_of(r), [&](AppControlClient& c, Ms left) {
      return std::optional<bool>(c.config_set(field, value, left));
    });
    if (!set) return HttpResponse::error(K_NOT_DISCOVERED, 404);
    if (!*set) return HttpResponse::error("config_set failed - check the field name/value", 400);
    return HttpResponse::json("{\"ok\":true}");
  });

  server.route("GET", "/api/packages/{name}/db", [&db](const HttpRequest& r) {
    return written_or_404(db.read_info<json_text::DatabaseInfo>(package_of(r)), "", "", K_NO_DB_NODE);
  });
  server.route("GET", "/api/packages/{name}/db/{table}", [&db](const HttpRequest& r) {
    const std::uint64_t from = route_input::query_number(r, "from", 1);
    const std::uint64_t to = route_input::query_number(r, "to", 0);
    return written_or_404(db.read_rows<json_text::TableRows>(package_of(r), r.params.at("table"), from, to), "", "",
                          K_NO_DB_NODE);
  });
  server.route("POST", "/api/packages/{name}/db/{table}/cell", [&db](const HttpRequest& r) {
    Value body;
    try {
      body = Value::parse(r.body);
    } catch (const std::exception& e) {
      return HttpResponse::error(
          std::string("expected {\"row_index\":N,\"column_index\":N,\"value\":\"...\"}: ") + e.what(), 400);
    }
    const std::uint64_t row = body_index(body, "row_index", std::numeric_limits<std::uint64_t>::max());
    const auto column =
        static_cast<std::uint32_t>(body_index(body, "column_index", std::numeric_limits<std::uint32_t>::max()));
    return write_reply(db.edit_cell(package_of(r), r.params.at("table"), row, column,
                                    body.at("value").as_string("")));
  });
  server.route("POST", "/api/packages/{name}/db/{table}/delete-row", [&db](const HttpRequest& r) {
    Value body;
    try {
      body = Value::parse(r.body);
    } catch (const std::exception& e) {
      return HttpResponse::error(std::string("expected {\"row_index\":N}: ") + e.what(), 400);
    }
    const std::uint64_t row = body_index(body, "row_index", std::numeric_limits<std::uint64_t>::max());
    return write_reply(db.delete_row(package_of(r), r.params.at("table"), row));
  });
  server.route("POST", "/api/packages/{name}/db/{table}/clear", [&db](const HttpRequest& r) {
    return write_reply(db.clear_table(package_of(r), r.params.at("table")));
  });
}

}  // namespace rurarezivud
