#include "RurarEzivudApp/http/content_coding.h"

#include <utility>

namespace rurarezivud {

namespace {

constexpr int K_FULL_WEIGHT = 1000;

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "0", "0.5", "1.000"...: the weight in thousandths; none when malformed.
std::optional<int> parse_qvalue(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int weight = (text[0] - '0') * K_FULL_WEIGHT;
  if (text.size() == 1) return weight;
  if (text[1] != '.' || text.size() > 5) return std::nullopt;
  int scale = 100;
  for (char c : text.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    weight += (c - '0') * scale;
    scale /= 10;
  }
  if (weight > K_FULL_WEIGHT) return std::nullopt;
  return weight;
}

// One entry of the list, "gzip;q=0.8": the coding in lower case and its
// weight; none when the weight is malformed or the coding empty.
std::optional<std::pair<std::string, int>> parse_entry(std::string_view entry) {
  const auto semicolon = entry.find(';');
  std::string coding = lower_case(trimmed(entry.substr(0, semicolon)));
  if (coding.empty()) return std::nullopt;
  if (coding == "x-gzip") coding = "gzip";
  int weight = K_FULL_WEIGHT;
  std::string_view params = semicolon == std::string_view::npos ? std::string_view() : entry.substr(semicolon + 1);
  while (!params.empty()) {
    const auto next = params.find(';');
    const std::string_view param = params.substr(0, next);
    params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
    const auto equals = param.find('=');
    if (equals == std::string_view::npos || lower_case(trimmed(param.substr(0, equals))) != "q") continue;
    const std::optional<int> q = parse_qvalue(trimmed(param.substr(equals + 1)));
    if (!q) return std::nullopt;
    weight = *q;
  }
  return std::make_pair(std::move(coding), weight);
}

}  // namespace

std::optional<int> listed_weight(std::string_view accept_encoding, std::string_view coding) {
  std::optional<int> own;
  std::optional<int> any;
  while (!own) {
    const auto comma = accept_encoding.find(',');
    if (const auto entry = parse_entry(accept_encoding.substr(0, comma))) {
      if (entry->first == coding) {
        own = entry->second;
      } else if (entry->first == "*" && !any) {
        any = entry->second;
      }
    }
    if (comma == std::string_view::npos) break;
    accept_encoding.remove_prefix(comma + 1);
  }
  return own ? own : any;
}

bool gzip_preferred(const HttpRequest& request) {
  const auto header = request.headers.find("accept-encoding");
  if (header == request.headers.end()) return false;
  const int gzip = listed_weight(header->second, "gzip").value_or(0);
  return gzip > 0 && listed_weight(header->second, "identity").value_or(0) <= gzip;
}

HttpResponse negotiated_response(const HttpRequest& request, std::string_view identity, std::string_view gzip,
                                 std::string content_type) {
  HttpResponse response;
  response.content_type = std::move(content_type);
  if (gzip.empty()) {
    response.body.assign(identity);
    return response;
  }
  response.headers.emplace_back("Vary", "Accept-Encoding");
  if (gzip_preferred(request)) {
    response.headers.emplace_back("Content-Encoding", "gzip");
    response.body.assign(gzip);
  } else {
    response.body.assign(identity);
  }
  return response;
}

}  // namespace rurarezivud
