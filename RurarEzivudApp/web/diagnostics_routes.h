// The REST routes that look into a managed application over the bus: its
// session and crash histories, the activity of one crash, its log, its
// settings (read and change) and its database (tables, rows, cell edit, row
// delete, table clear). The diagnostics routes go through the diagnostics
// client, the database routes through the database browser; the replies carry
// the JSON forms of json_helpers.
//
// No request waits longer than the sum of the time-outs of the bus calls it
// makes (K_DIAGNOSTICS_CALL_TIMEOUT for an app-control call, the browser's
// budget for a database operation), waiting for another request's call
// included. A reply from the bus that cannot be decoded leaves the handler as
// an exception, which the server answers with 500 and its message.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "RurarEzivudApp/diagnostics/db_browser_client.h"
#include "RurarEzivudApp/diagnostics/diagnostics_client.h"
#include "RurarEzivudApp/web/web_server.h"

namespace rurarezivud {

inline constexpr std::chrono::milliseconds K_DIAGNOSTICS_CALL_TIMEOUT{2000};

// Appends the twelve routes, in this order: GET sessions, GET crashes, GET
// crashes/{pid}/{ts}, GET log/info, GET log, GET config, POST config, GET db,
// GET db/{table}, POST db/{table}/cell, POST db/{table}/delete-row, POST
// db/{table}/clear, each under /api/packages/{name}/. The handlers refer to
// the two clients, which must outlive the server.
void register_diagnostics_routes(WebServer& server, DiagnosticsClient& diagnostics, DbBrowserClient& db_browser);

namespace route_input {

// Optional leading blanks and sign, then decimal digits up to the first
// other character; no digits give 0, a value beyond the range its nearest
// limit.
std::int64_t read_signed(const std::string& text);
// The same digits; a leading minus gives the two's complement of their value
// (held at the largest value first).
std::uint64_t read_unsigned(const std::string& text);
// A query parameter read with read_unsigned, or `fallback` when absent.
std::uint64_t query_number(const HttpRequest& request, const std::string& key, std::uint64_t fallback);

}  // namespace route_input

}  // namespace rurarezivud
