// The dashboard page and the browser files on a real web server with the
// daemon's whole route table: content types, bodies byte for byte against
// the files npm installed and the page's own sources, 404s, and the module
// imports of the noVNC files, each of which must reach a served file.
#include "RurarEzivudApp/web/assets/static_assets.h"

#include <fstream>
#include <memory>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/RurarEzivudApp/web/rest_routes_fixture.h"
#include "tests/support/http_test_client.h"

namespace {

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
    // Only the three headers of every reply: no caching or compression.
    EXPECT_EQ(reply.headers.size(), 3u);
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

// The page is this project's own dashboard.html with its style sheet and
// script inline, each as written.
TEST(DashboardPage, IsTheSourcesStitchedTogether) {
  const std::string page(rurarezivud::k_dashboard_page);
  const std::string dir = std::string(PAGE_SOURCE_DIR) + "/";
  EXPECT_EQ(page.rfind("<!doctype html>", 0), 0u);
  EXPECT_NE(page.find("<title>rurarEzivud</title>"), std::string::npos);
  EXPECT_NE(page.find("<style>" + file_bytes(dir + "dashboard.css") + "</style>"), std::string::npos);
  EXPECT_NE(page.find("<script type=\"module\">" + file_bytes(dir + "dashboard.js") + "</script>"), std::string::npos);
  EXPECT_EQ(page.find("/*@dashboard."), std::string::npos);
  EXPECT_EQ(page, file_bytes(DASHBOARD_PAGE));
}

}  // namespace
