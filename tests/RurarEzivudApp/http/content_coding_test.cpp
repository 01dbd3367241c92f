// Which form of a file an Accept-Encoding header asks for, and the reply
// that carries it.
#include "RurarEzivudApp/http/content_coding.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using rurarezivud::gzip_preferred;
using rurarezivud::HttpRequest;
using rurarezivud::HttpResponse;
using rurarezivud::listed_weight;
using rurarezivud::negotiated_response;

HttpRequest with_accept_encoding(const std::optional<std::string>& value) {
  HttpRequest request;
  request.method = "GET";
  request.path = "/";
  if (value) request.headers["accept-encoding"] = *value;
  return request;
}

TEST(ContentCoding, WeightsOfTheListedCodings) {
  struct Case {
    std::string header;
    std::string coding;
    std::optional<int> weight;
  };
  const std::vector<Case> cases = {
      {"gzip", "gzip", 1000},
      {"GZip", "gzip", 1000},
      {"x-gzip", "gzip", 1000},
      {"deflate, gzip;q=0.8", "gzip", 800},
      {"gzip;q=0", "gzip", 0},
      {"gzip; Q=0.25", "gzip", 250},
      {"gzip ; q = 0.5 ", "gzip", 500},
      {"gzip;q=1.000", "gzip", 1000},
      {"gzip;q=0.", "gzip", 0},
      {"gzip;level=1;q=0.3", "gzip", 300},
      // Weights that are no q-value leave their entry out.
      {"gzip;q=1.5", "gzip", std::nullopt},
      {"gzip;q=0.1234", "gzip", std::nullopt},
      {"gzip;q=-1", "gzip", std::nullopt},
      {"gzip;q=", "gzip", std::nullopt},
      {"gzip;q=abc, *;q=0.4", "gzip", 400},
      // The first entry of a coding counts.
      {"gzip;q=0, gzip", "gzip", 0},
      {"gzip, gzip;q=0", "gzip", 1000},
      // "*" stands for every coding not listed.
      {"*", "gzip", 1000},
      {"*;q=0.2", "gzip", 200},
      {"gzip;q=0, *", "gzip", 0},
      {"br, *;q=0", "gzip", 0},
      {"deflate, br", "gzip", std::nullopt},
      {"", "gzip", std::nullopt},
      {" , ,", "gzip", std::nullopt},
      {"gzipx", "gzip", std::nullopt},
      {"gzip", "identity", std::nullopt},
      {"identity;q=0", "identity", 0},
      {"*;q=0", "identity", 0},
      {"*;q=0, identity;q=0.5", "identity", 500},
      {"IDENTITY;q=0.7", "identity", 700},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listed_weight(c.header, c.coding), c.weight) << "\"" << c.header << "\" for " << c.coding;
  }
}

TEST(ContentCoding, GzipWhenItWeighsAboveZeroAndNoLowerThanAListedIdentity) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false},
      {"", false},
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"*", true},
      {"identity", false},
      {"gzip;q=0", false},
      {"gzip;q=0.5", true},
      {"gzip;q=0.5, identity", false},
      {"gzip;q=0.5, identity;q=0.5", true},
      {"identity;q=0, gzip;q=0.1", true},
      {"identity;q=0.9, *", true},
      {"gzip;q=0.5, *", false},
      {"*;q=0", false},
      {"deflate", false},
      {"br;q=1, gzip;q=0.001", true},
  };
  for (const auto& [header, gzip] : cases) {
    EXPECT_EQ(gzip_preferred(with_accept_encoding(header)), gzip) << (header ? "\"" + *header + "\"" : "no header");
  }
}

TEST(ContentCoding, TheReplyCarriesTheChosenFormAndSaysSo) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const HttpResponse gzip = negotiated_response(with_accept_encoding("gzip"), "plain", "packed", "text/css");
  EXPECT_EQ(gzip.status, 200);
  EXPECT_EQ(gzip.content_type, "text/css");
  EXPECT_EQ(gzip.body, "packed");
  EXPECT_EQ(gzip.headers, (Headers{{"Vary", "Accept-Encoding"}, {"Content-Encoding", "gzip"}}));

  const HttpResponse identity = negotiated_response(with_accept_encoding(std::nullopt), "plain", "packed", "text/css");
  EXPECT_EQ(identity.status, 200);
  EXPECT_EQ(identity.body, "plain");
  EXPECT_EQ(identity.headers, (Headers{{"Vary", "Accept-Encoding"}}));

  // A file without a gzip form does not vary.
  const HttpResponse only = negotiated_response(with_accept_encoding("gzip"), "plain", "", "text/css");
  EXPECT_EQ(only.body, "plain");
  EXPECT_TRUE(only.headers.empty());
}

}  // namespace
