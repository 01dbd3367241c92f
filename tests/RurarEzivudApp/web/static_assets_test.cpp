// The dashboard page and the browser files on a real web server with the
// daemon's whole route table: content types, bodies byte for byte against
// the files npm installed and the page's own sources, as they are and as
// gzip streams once decoded, 404s, and the module imports of the noVNC
// files, each of which must reach a served file.
#include "RurarEzivudApp/web/assets/static_assets.h"

#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/RurarEzivudApp/web/rest_routes_fixture.h"
#include "tests/support/http_test_client.h"
#include "tests/support/temp_dir.h"

namespace {

using rurarezivud::lower_case;
using test_support::RawReply;

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string node_module(const std::string& relative) { return file_bytes(std::string(NODE_MODULES) + "/" + relative); }

// One line of the embedding manifest: served route, file below node_modules, size.
struct ManifestEntry {
  std::string route;
  std::string file;
  std::size_t bytes = 0;
};

std::vector<ManifestEntry> manifest() {
  std::vector<ManifestEntry> out;
  std::istringstream lines(file_bytes(ASSET_MANIFEST));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string group, path;
    ManifestEntry e;
    fields >> group >> path >> e.file >> e.bytes;
    const std::string base = group == "xterm" ? "/static/xterm/" : group == "core" ? "/static/novnc/core/"
                                                                                  : "/static/novnc/vendor/";
    e.route = base + path;
    out.push_back(e);
  }
  return out;
}

// The whole route table, as the daemon registers it.
class StaticAssets : public rest_test::RestRoutesTest {};

constexpr const char* K_JS = "text/javascript; charset=utf-8";
constexpr const char* K_NOT_FOUND = R"({"error":"not found"})";

TEST_F(StaticAssets, RouteCases) {
  const std::string page = file_bytes(DASHBOARD_PAGE);
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string content_type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/", 200, "text/html; charset=utf-8", page},
      {"POST", "/", 404, "application/json", K_NOT_FOUND},
      {"GET", "/static/xterm/xterm.mjs", 200, K_JS, node_module("@xterm/xterm/lib/xterm.mjs")},
      {"GET", "/static/xterm/addon-fit.mjs", 200, K_JS, node_module("@xterm/addon-fit/lib/addon-fit.mjs")},
      {"GET", "/static/xterm/xterm.css", 200, "text/css; charset=utf-8", node_module("@xterm/xterm/css/xterm.css")},
      {"POST", "/static/xterm/xterm.mjs", 404, "application/json", K_NOT_FOUND},
      {"GET", "/static/xterm/xterm.mjs/more", 404, "application/json", K_NOT_FOUND},
      {"GET", "/static/xterm/xterm.js", 404, "application/json", K_NOT_FOUND},
      {"GET", "/static/novnc/core/rfb.js", 200, K_JS, node_module("@novnc/novnc/core/rfb.js")},
      {"GET", "/static/novnc/core/util/int.js", 200, K_JS, node_module("@novnc/novnc/core/util/int.js")},
      // The path is percent-decoded and empty segments dropped before the lookup.
      {"GET", "/static/novnc/core/%72fb.js", 200, K_JS, node_module("@novnc/novnc/core/rfb.js")},
      {"GET", "/static/novnc/core//util//int.js", 200, K_JS, node_module("@novnc/novnc/core/util/int.js")},
      {"GET", "/static/novnc/core/", 404, "application/json", K_NOT_FOUND},
      {"GET", "/static/novnc/core", 404, "application/json", K_NOT_FOUND},
      {"GET", "/static/novnc/core/nope.js", 404, "application/json", K_NOT_FOUND},
      {"GET", "/static/novnc/core/RFB.js", 404, "application/json", K_NOT_FOUND},
      {"GET", "/static/novnc/core/util", 404, "application/json", K_NOT_FOUND},
      {"GET", "/static/novnc/core/../core/rfb.js", 404, "application/json", K_NOT_FOUND},
      {"GET", "/static/novnc/core/vendor/pako/lib/zlib/inflate.js", 404, "application/json", K_NOT_FOUND},
      {"POST", "/static/novnc/core/rfb.js", 404, "application/json", K_NOT_FOUND},
      {"GET", "/static/novnc/vendor/pako/lib/zlib/inflate.js", 200, K_JS,
       node_module("@novnc/novnc/vendor/pako/lib/zlib/inflate.js")},
      {"GET", "/static/novnc/vendor/pako/lib/utils/common.js", 200, K_JS,
       node_module("@novnc/novnc/vendor/pako/lib/utils/common.js")},
      // Files of the package that no served module imports are not served.
      {"GET", "/static/novnc/vendor/pako/lib/zlib/constants.js", 404, "application/json", K_NOT_FOUND},
      {"GET", "/static/novnc/vendor/pako/README.md", 404, "application/json", K_NOT_FOUND},
      {"GET", "/static/novnc/vendor/", 404, "application/json", K_NOT_FOUND},
      {"GET", "/static/novnc/vendor/../core/rfb.js", 404, "application/json", K_NOT_FOUND},
      {"GET", "/static/novnc/app/ui.js", 404, "application/json", K_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const RawReply reply = request(c.method, c.path);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers.at("Content-Type"), c.content_type);
    EXPECT_EQ(reply.headers.at("Content-Length"), std::to_string(c.body.size()));
    EXPECT_TRUE(reply.body == c.body) << reply.body.size() << " bytes, expected " << c.body.size();
    // The three headers of every reply, and a file's Vary, since a client
    // that takes gzip gets another form of it: no caching headers, and no
    // coding for a client that does not ask for one.
    std::map<std::string, std::string> expected = {{"Content-Type", c.content_type},
                                                   {"Content-Length", std::to_string(c.body.size())},
                                                   {"Connection", "close"}};
    if (c.status == 200) expected["Vary"] = "Accept-Encoding";
    EXPECT_EQ(reply.headers, expected);
  }
}

TEST_F(StaticAssets, EveryEmbeddedFileIsServedByteForByte) {
  const std::vector<ManifestEntry> entries = manifest();
  ASSERT_EQ(entries.size(), 3u + 42u + 10u);
  for (const ManifestEntry& e : entries) {
    SCOPED_TRACE(e.route);
    const std::string expected = node_module(e.file);
    EXPECT_EQ(expected.size(), e.bytes);
    const RawReply reply = request("GET", e.route);
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body == expected) << reply.body.size() << " bytes served";
  }
}

// The bytes the gzip stream `stream` holds; "<damaged>" when it is not
// exactly one whole stream.
std::string gunzip(const std::string& stream) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "<damaged>";
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - z.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? out : "<damaged>";
}

// Every file served: its route and the file it is served from.
std::vector<std::pair<std::string, std::string>> served_files() {
  std::vector<std::pair<std::string, std::string>> out = {{"/", DASHBOARD_PAGE}};
  for (const ManifestEntry& e : manifest()) out.emplace_back(e.route, std::string(NODE_MODULES) + "/" + e.file);
  return out;
}

constexpr const char* K_GZIP = "Accept-Encoding: gzip\r\n";

// The header `name` of `reply`; empty text when it has none.
std::string header_of(const RawReply& reply, const std::string& name) {
  const auto it = reply.headers.find(name);
  return it == reply.headers.end() ? std::string() : it->second;
}

// Each file goes out as a gzip stream to a client that takes one, with its
// Vary and Content-Encoding and the Content-Length of the bytes sent; the
// stream decodes to the file byte for byte and is what `gzip -9n` makes of
// it.
TEST_F(StaticAssets, EveryFileGoesOutCompressedToAClientThatTakesGzip) {
  const auto files = served_files();
  ASSERT_EQ(files.size(), 1u + 3u + 42u + 10u);
  std::size_t plain_total = 0;
  std::size_t sent_total = 0;
  for (const auto& [route, source] : files) {
    SCOPED_TRACE(route);
    const std::string expected = file_bytes(source);
    const RawReply reply = request("GET", route, "", K_GZIP);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(header_of(reply, "Content-Encoding"), "gzip");
    EXPECT_EQ(header_of(reply, "Vary"), "Accept-Encoding");
    EXPECT_EQ(header_of(reply, "Content-Length"), std::to_string(reply.body.size()));
    EXPECT_LT(reply.body.size(), expected.size());
    EXPECT_TRUE(gunzip(reply.body) == expected) << "decodes to another text";
    EXPECT_TRUE(test_support::run_capture("gzip -9 -n -c '" + source + "'") == reply.body);
    plain_total += expected.size();
    sent_total += reply.body.size();
  }
  // The text of these files packs to well under half its size.
  EXPECT_LT(sent_total * 2, plain_total);
}

// What Accept-Encoding asks for decides the form, the file's Vary either way.
TEST_F(StaticAssets, AcceptEncodingDecidesTheForm) {
  const std::string script = node_module("@xterm/xterm/lib/xterm.mjs");
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"Accept-Encoding: gzip, deflate, br\r\n", true},
      {"accept-encoding: GZIP\r\n", true},
      {"Accept-Encoding: x-gzip\r\n", true},
      {"Accept-Encoding: *\r\n", true},
      {"Accept-Encoding: gzip;q=0\r\n", false},
      {"Accept-Encoding: gzip;q=0.5, identity\r\n", false},
      {"Accept-Encoding: identity\r\n", false},
      {"Accept-Encoding: identity;q=0, gzip;q=0.1\r\n", true},
      {"Accept-Encoding: *;q=0\r\n", false},
      {"Accept-Encoding: deflate\r\n", false},
      {"Accept-Encoding: \r\n", false},
  };
  for (const auto& [header, gzip] : cases) {
    SCOPED_TRACE(header);
    const RawReply reply = request("GET", "/static/xterm/xterm.mjs", "", header);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(header_of(reply, "Vary"), "Accept-Encoding");
    EXPECT_EQ(reply.headers.count("Content-Encoding"), gzip ? 1u : 0u);
    EXPECT_EQ(header_of(reply, "Content-Length"), std::to_string(reply.body.size()));
    EXPECT_TRUE((gzip ? gunzip(reply.body) : reply.body) == script);
  }
  // No ranges or validators are served: a Range or a condition gets the
  // whole file in the form asked for.
  const RawReply ranged = request("GET", "/static/xterm/xterm.mjs", "",
                                  std::string(K_GZIP) + "Range: bytes=0-9\r\nIf-None-Match: *\r\n");
  EXPECT_EQ(ranged.status, 200);
  EXPECT_EQ(ranged.headers.count("Content-Range"), 0u);
  EXPECT_TRUE(gunzip(ranged.body) == script);
  // An error reply has one form only.
  const RawReply missing = request("GET", "/static/novnc/core/nope.js", "", K_GZIP);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers.count("Content-Encoding"), 0u);
  EXPECT_EQ(missing.headers.count("Vary"), 0u);
}

// A HEAD request gets the head of the form its GET would get.
TEST_F(StaticAssets, HeadGivesTheHeadOfTheSameForm) {
  for (const std::string& extra : {std::string(), std::string(K_GZIP)}) {
    for (const std::string route : {"/", "/static/novnc/core/rfb.js"}) {
      SCOPED_TRACE(route + " " + extra);
      const RawReply get = request("GET", route, "", extra);
      const RawReply head = request("HEAD", route, "", extra);
      EXPECT_EQ(head.status, 200);
      EXPECT_EQ(head.headers, get.headers);
      EXPECT_EQ(head.body, "");
    }
  }
}

// curl as the peer: with --compressed it asks for gzip and decodes it,
// without it gets the file as it is.
TEST_F(StaticAssets, CurlDecodesWhatItAskedFor) {
  const test_support::TempDir dir;
  const std::string body = dir.path() + "/body";
  const std::string head = dir.path() + "/head";
  const std::string expected = node_module("@novnc/novnc/core/rfb.js");
  for (const bool compressed : {true, false}) {
    SCOPED_TRACE(compressed ? "--compressed" : "plain");
    std::remove(body.c_str());
    test_support::run_capture(std::string("curl -s ") + (compressed ? "--compressed " : "") + "-D " + head + " -o " +
                              body + " " + url("/static/novnc/core/rfb.js"));
    EXPECT_TRUE(file_bytes(body) == expected);
    const std::string headers = lower_case(file_bytes(head));
    EXPECT_NE(headers.find("\r\nvary: accept-encoding\r\n"), std::string::npos) << headers;
    EXPECT_EQ(headers.find("\r\ncontent-encoding: gzip\r\n") != std::string::npos, compressed) << headers;
  }
}

// The relative module specifiers that `source` imports ("../x.js").
std::vector<std::string> relative_imports(const std::string& source) {
  std::vector<std::string> out;
  std::istringstream lines(source);
  for (std::string line; std::getline(lines, line);) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    if (line.compare(start, 7, "import ") != 0 && line.compare(start, 7, "export ") != 0) continue;
    const auto from = line.find(" from ");
    if (from == std::string::npos) continue;
    const auto open = line.find_first_of("'\"", from);
    if (open == std::string::npos) continue;
    const auto close = line.find(line[open], open + 1);
    const std::string spec = line.substr(open + 1, close - open - 1);
    if (spec.rfind("./", 0) == 0 || spec.rfind("../", 0) == 0) out.push_back(spec);
  }
  return out;
}

// `spec` resolved against the URL path `base` of the importing module.
std::string resolve(const std::string& base, const std::string& spec) {
  std::vector<std::string> parts;
  std::istringstream dir(base.substr(0, base.rfind('/')));
  for (std::string p; std::getline(dir, p, '/');) parts.push_back(p);
  std::istringstream rel(spec);
  for (std::string p; std::getline(rel, p, '/');) {
    if (p == "..") {
      parts.pop_back();
    } else if (p != ".") {
      parts.push_back(p);
    }
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() && p.empty() ? "" : "/") + p;
  return out;
}

TEST(StaticAssetImports, ResolveRelativeToTheImportingModule) {
  EXPECT_EQ(resolve("/static/novnc/core/inflator.js", "../vendor/pako/lib/zlib/inflate.js"),
            "/static/novnc/vendor/pako/lib/zlib/inflate.js");
  EXPECT_EQ(resolve("/static/novnc/core/util/browser.js", "./logging.js"), "/static/novnc/core/util/logging.js");
  EXPECT_EQ(relative_imports("import * as Log from './logging.js';\n  import { a }\nexport { b } from \"../x.js\";\n"
                             "import RFB from '/abs.js';\n// import x from './comment.js'\n"),
            (std::vector<std::string>{"./logging.js", "../x.js"}));
}

// What rfb.js loads, directly or not, the browser can fetch: every relative
// import of every served module is served too, the pako modules included.
TEST_F(StaticAssets, EveryModuleImportReachesAServedFile) {
  std::set<std::string> checked;
  std::size_t vendor_imports = 0;
  for (const ManifestEntry& e : manifest()) {
    if (e.route.rfind("/static/novnc/", 0) != 0) continue;
    for (const std::string& spec : relative_imports(node_module(e.file))) {
      const std::string target = resolve(e.route, spec);
      if (target.find("/vendor/") != std::string::npos) ++vendor_imports;
      if (!checked.insert(target).second) continue;
      SCOPED_TRACE(e.route + " imports " + spec);
      EXPECT_EQ(request("GET", target).status, 200) << target;
    }
  }
  EXPECT_GE(vendor_imports, 5u) << "inflator.js and deflator.js import the pako modules";
  EXPECT_GE(checked.size(), 40u);
}

TEST(StaticAssetTables, NovncModulesInLookupOrderAndTheXtermSizes) {
  const std::vector<std::string> order = {
      "base64.js", "crypto/aes.js", "crypto/bigint.js", "crypto/crypto.js", "crypto/des.js", "crypto/dh.js",
      "crypto/md5.js", "crypto/rsa.js", "decoders/copyrect.js", "decoders/h264.js", "decoders/hextile.js",
      "decoders/jpeg.js", "decoders/raw.js", "decoders/rre.js", "decoders/tight.js", "decoders/tightpng.js",
      "decoders/zlib.js", "decoders/zrle.js", "deflator.js", "display.js", "encodings.js", "inflator.js",
      "input/domkeytable.js", "input/fixedkeys.js", "input/gesturehandler.js", "input/keyboard.js",
      "input/keysym.js", "input/keysymdef.js", "input/util.js", "input/vkeys.js", "input/xtscancodes.js", "ra2.js",
      "rfb.js", "util/browser.js", "util/cursor.js", "util/element.js", "util/events.js", "util/eventtarget.js",
      "util/int.js", "util/logging.js", "util/strings.js", "websock.js"};
  std::vector<std::string> paths;
  std::size_t total = 0;
  for (const rurarezivud::StaticFile& f : rurarezivud::k_novnc_files) {
    paths.emplace_back(f.path);
    total += f.text.size();
  }
  EXPECT_EQ(paths, order);
  EXPECT_EQ(total, 403821u);
  EXPECT_EQ(rurarezivud::k_xterm_mjs.size(), 344970u);
  EXPECT_EQ(rurarezivud::k_addon_fit_mjs.size(), 1967u);
  EXPECT_EQ(rurarezivud::k_xterm_css.size(), 7112u);
  EXPECT_EQ(rurarezivud::k_novnc_vendor_files.size(), 10u);

  using rurarezivud::find_static_file;
  EXPECT_EQ(find_static_file(rurarezivud::k_novnc_files, ""), nullptr);
  EXPECT_EQ(find_static_file(rurarezivud::k_novnc_files, "rfb"), nullptr);
  EXPECT_EQ(find_static_file(rurarezivud::k_novnc_files, "/rfb.js"), nullptr);
  ASSERT_NE(find_static_file(rurarezivud::k_novnc_files, "util/int.js"), nullptr);
  EXPECT_EQ(find_static_file(rurarezivud::k_novnc_files, "util/int.js")->text,
            node_module("@novnc/novnc/core/util/int.js"));
}

// The parts of the page's script that js/modules.txt lists, in its order.
std::vector<std::string> script_parts() {
  std::vector<std::string> out;
  std::istringstream lines(file_bytes(std::string(PAGE_SOURCE_DIR) + "/js/modules.txt"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] >= 'a' && line[0] <= 'z') out.push_back(line);
  }
  return out;
}

// The page is this project's own dashboard.html with its style sheet and
// script inline: the sheet as written, the script its parts as written, in
// their order, one blank line between two.
TEST(DashboardPage, IsTheSourcesStitchedTogether) {
  const std::string page(rurarezivud::k_dashboard_page);
  const std::string dir = std::string(PAGE_SOURCE_DIR) + "/";
  const std::vector<std::string> parts = script_parts();
  ASSERT_GE(parts.size(), 2u);
  std::string script;
  for (const std::string& part : parts) {
    const std::string text = file_bytes(dir + "js/" + part);
    ASSERT_FALSE(text.empty()) << part;
    EXPECT_EQ(text.back(), '\n') << part;
    script += (script.empty() ? "" : "\n") + text;
  }
  EXPECT_EQ(page.rfind("<!doctype html>", 0), 0u);
  EXPECT_NE(page.find("<title>rurarEzivud</title>"), std::string::npos);
  EXPECT_NE(page.find("<style>" + file_bytes(dir + "dashboard.css") + "</style>"), std::string::npos);
  EXPECT_NE(page.find("<script type=\"module\">" + script + "</script>"), std::string::npos);
  EXPECT_EQ(page.find("/*@dashboard."), std::string::npos);
  EXPECT_EQ(page, file_bytes(DASHBOARD_PAGE));
  EXPECT_EQ(script, file_bytes(DASHBOARD_SCRIPT));
}

// Every script file beside the list is a part of the page, listed once.
TEST(DashboardPage, ListsEveryScriptPartOnce) {
  std::set<std::string> listed;
  for (const std::string& part : script_parts()) EXPECT_TRUE(listed.insert(part).second) << part;
  std::set<std::string> present;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(PAGE_SOURCE_DIR) + "/js")) {
    if (entry.path().extension() == ".js") present.insert(entry.path().filename().string());
  }
  EXPECT_EQ(listed, present);
}

}  // namespace
