// Request parsing, decoding, route patterns and matching, the status line.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RurarEzivudApp/http/http_message.h"
#include "RurarEzivudApp/web/web_server.h"

namespace {

using rurarezivud::HttpRequest;
using rurarezivud::HttpResponse;
using rurarezivud::WebServer;
using Params = std::map<std::string, std::string>;

TEST(WebServerParse, UrlDecode) {
  const std::pair<std::string, std::string> cases[] = {
      {"%41", "A"},      {"%4", "%4"},         {"%zz", "%zz"},  {"a+b", "a+b"},
      {"%2f%2F", "//"},  {"%", "%"},           {"a%4", "a%4"},  {"%41%", "A%"},
      {"% 4", "% 4"},    {"%+4", "%+4"},       {"%-1", "%-1"},  {"%0x", "%0x"},
      {"%00", std::string(1, '\0')}, {"100%25", "100%"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(WebServer::url_decode(in), out) << in;
}

TEST(WebServerParse, QueryString) {
  std::map<std::string, std::string> q;
  WebServer::parse_query_string("a=1&&b&a=2&c=x%3Dy=z&%41=%42", q);
  EXPECT_EQ(q, (Params{{"a", "2"}, {"b", ""}, {"c", "x=y=z"}, {"A", "B"}}));
}

TEST(WebServerParse, ContentLength) {
  const std::pair<std::string, long> cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 12", 12},
      {"POST / HTTP/1.1\r\ncontent-length:7\r\nContent-Length: 9", 7},
      {"POST / HTTP/1.1\r\nContent-Length:   -3", -3},
      {"POST / HTTP/1.1\r\nContent-Length: abc", 0},
      {"POST / HTTP/1.1\r\nX-Content-Length: 5", 5},
      {"POST / HTTP/1.1\r\nHost: x", -1},
  };
  for (const auto& [block, n] : cases) EXPECT_EQ(WebServer::extract_content_length(block), n) << block;
}

TEST(WebServerParse, RequestLineHeadersAndBody) {
  auto r = WebServer::parse_request(
      "POST /api//packages%2Fx/?a=1&b=%20 HTTP/1.1\r\n"
      "Host :x\r\n"
      "Content-Type:  json \r\n"
      "X-A: first\r\n"
      "x-a: second\r\n"
      "no colon here\r\n"
      "\xC4\xB0X-\xC3\x9C: byte\r\n"
      "Content-Length: 5\r\n\r\n"
      "0123456789");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->path, "/api//packages/x/");
  EXPECT_EQ(r->query, (Params{{"a", "1"}, {"b", " "}}));
  EXPECT_EQ(r->headers.at("host "), "x");
  EXPECT_EQ(r->headers.at("content-type"), "json ");
  EXPECT_EQ(r->headers.at("x-a"), "second");
  // Bytes above 0x7F pass through lower-casing unchanged.
  EXPECT_EQ(r->headers.at("\xC4\xB0x-\xC3\x9C"), "byte");
  EXPECT_EQ(r->body, "0123456789");
  EXPECT_TRUE(r->params.empty());
}

TEST(WebServerParse, MalformedRequests) {
  const char* cases[] = {
      "GET /api/packages HTTP/1.1\r\n",            // no blank line
      "GET /api/packages HTTP/1.1\n\n",            // lines end in "\n" alone
      "GET\r\n\r\n",                               // one word
      "\r\n\r\n",                                  // no words
      "   \r\nHost: x\r\n\r\n",                    // blank request line
  };
  for (const char* text : cases) EXPECT_FALSE(WebServer::parse_request(text).has_value()) << text;
  auto minimal = WebServer::parse_request("get x\r\n\r\n");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->method, "get");
  EXPECT_EQ(minimal->path, "x");
}

TEST(WebServerParse, SplitPattern) {
  struct Case {
    std::string pattern;
    std::vector<WebServer::Segment> segments;
  };
  using S = WebServer::Segment;
  const Case cases[] = {
      {"/", {}},
      {"//api///packages/", {S{false, "api", false}, S{false, "packages", false}}},
      {"/a/{name}/b", {S{false, "a", false}, S{true, "name", false}, S{false, "b", false}}},
      {"/s/{path...}", {S{false, "s", false}, S{true, "path", true}}},
      {"/{}", {S{false, "{}", false}}},
      {"/{...}", {S{true, "...", false}}},
      {"/{x}y", {S{false, "{x}y", false}}},
      {"/{a...}", {S{true, "a", true}}},
  };
  for (const Case& c : cases) {
    auto got = WebServer::split_pattern(c.pattern);
    ASSERT_EQ(got.size(), c.segments.size()) << c.pattern;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].is_param, c.segments[i].is_param) << c.pattern << " #" << i;
      EXPECT_EQ(got[i].text, c.segments[i].text) << c.pattern << " #" << i;
      EXPECT_EQ(got[i].is_rest, c.segments[i].is_rest) << c.pattern << " #" << i;
    }
  }
}

// One table over match_route: method, captures, rest captures, segment
// counts, case-sensitivity.
TEST(WebServerParse, MatchRoute) {
  struct Case {
    std::string method, pattern, request_method, path;
    bool matches;
    Params params;
  };
  const Case cases[] = {
      {"GET", "/api/packages", "GET", "/api/packages", true, {}},
      {"GET", "/api/packages", "GET", "/api//packages/", true, {}},
      {"GET", "/api/packages", "POST", "/api/packages", false, {}},
      {"GET", "/api/packages", "get", "/api/packages", false, {}},
      {"GET", "/api/packages", "GET", "/API/packages", false, {}},
      {"GET", "/api/packages", "GET", "/api/packages/x", false, {}},
      {"GET", "/", "GET", "/", true, {}},
      {"GET", "/", "GET", "//", true, {}},
      {"GET", "/", "GET", "/x", false, {}},
      {"GET", "/api/packages/{name}/manifest", "GET", "/api/packages/demo/manifest", true, {{"name", "demo"}}},
      {"GET", "/api/packages/{name}/manifest", "GET", "/api/packages/manifest", false, {}},
      {"GET", "/r/{name}/{channel}", "GET", "/r/a/b", true, {{"name", "a"}, {"channel", "b"}}},
      {"GET", "/static/novnc/core/{path...}", "GET", "/static/novnc/core/util/int.js", true, {{"path", "util/int.js"}}},
      {"GET", "/static/novnc/core/{path...}", "GET", "/static/novnc/core", true, {{"path", ""}}},
      {"GET", "/static/novnc/core/{path...}", "GET", "/static/novnc", false, {}},
      {"GET", "/static/novnc/core/{path...}", "GET", "/static/novnc/other/x", false, {}},
      {"GET", "/static/{path...}", "GET", "/static//a//b/", true, {{"path", "a/b"}}},
      {"GET", "/api/packages/{name}/log/info", "GET", "/api/packages/x/log", false, {}},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    request.method = c.request_method;
    request.path = c.path;
    request.params = {{"old", "kept"}};
    bool matched = WebServer::match_route(c.method, WebServer::split_pattern(c.pattern), request);
    EXPECT_EQ(matched, c.matches) << c.pattern << " vs " << c.request_method << " " << c.path;
    const Params expected = c.matches ? c.params : Params{{"old", "kept"}};
    EXPECT_EQ(request.params, expected) << c.pattern << " vs " << c.path;
  }
}

TEST(WebServerParse, EncodedSlashSplitsLikeARealOne) {
  auto r = WebServer::parse_request("GET /api/packages%2Fx HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(WebServer::split(r->path, '/'), (std::vector<std::string>{"api", "packages", "x"}));
}

TEST(WebServerParse, ReasonPhrasesAndStatusLine) {
  const std::pair<int, std::string> cases[] = {
      {200, "OK"}, {400, "Bad Request"}, {403, "Forbidden"}, {404, "Not Found"},
      {408, "Request Timeout"}, {500, "Internal Server Error"}, {502, ""}, {201, ""},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(WebServer::reason_phrase(status), text) << status;
  EXPECT_EQ(WebServer::serialize_response(HttpResponse::json("{}", 502)),
            "HTTP/1.1 502 \r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
}

TEST(WebServerParse, AReplysOwnHeaderLinesFollowContentLengthInOrder) {
  HttpResponse response = HttpResponse::json("{}");
  response.headers = {{"Vary", "Accept-Encoding"}, {"Content-Encoding", "gzip"}};
  EXPECT_EQ(WebServer::serialize_response(response),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nVary: Accept-Encoding\r\n"
            "Content-Encoding: gzip\r\nConnection: close\r\n\r\n{}");
}

}  // namespace
