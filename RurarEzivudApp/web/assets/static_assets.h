// The dashboard page and the browser files it loads, held in the executable
// and served from memory, unchanged: xterm.js (ES module build, fit add-on,
// style sheet), the noVNC core modules, and the pako modules that noVNC's
// inflator.js and deflator.js import from ../vendor/. Each file is also held
// as its gzip stream, made at build time, and goes out as that to a client
// whose Accept-Encoding prefers gzip (content_coding.h); replies carry no
// caching headers.
#pragma once

#include <span>
#include <string_view>

#include "RurarEzivudApp/http/content_coding.h"
#include "RurarEzivudApp/http/http_message.h"

namespace rurarezivud {

inline constexpr const char* K_JAVASCRIPT_TYPE = "text/javascript; charset=utf-8";
inline constexpr const char* K_CSS_TYPE = "text/css; charset=utf-8";

// One served file: its path below its route, its bytes, and their gzip
// stream (empty when that would be no smaller).
struct StaticFile {
  std::string_view path;
  std::string_view text;
  std::string_view gzip;
};

extern const std::string_view k_dashboard_page;
extern const std::string_view k_xterm_mjs;      // /static/xterm/xterm.mjs
extern const std::string_view k_addon_fit_mjs;  // /static/xterm/addon-fit.mjs
extern const std::string_view k_xterm_css;      // /static/xterm/xterm.css
// The gzip streams of the four above, as in StaticFile.
extern const std::string_view k_dashboard_page_gzip;
extern const std::string_view k_xterm_mjs_gzip;
extern const std::string_view k_addon_fit_mjs_gzip;
extern const std::string_view k_xterm_css_gzip;
// The 42 noVNC core modules, "base64.js" to "websock.js", in lookup order.
extern const std::span<const StaticFile> k_novnc_files;
// The pako modules below /static/novnc/vendor/ ("pako/lib/zlib/inflate.js"...).
extern const std::span<const StaticFile> k_novnc_vendor_files;

// The first file of `files` whose path equals `path` exactly; null when none.
const StaticFile* find_static_file(std::span<const StaticFile> files, std::string_view path);

// GET /: the page, "text/html; charset=utf-8".
HttpResponse serve_dashboard_page(const HttpRequest& request);
// GET /static/novnc/core/{path...} and /static/novnc/vendor/{path...}: the
// file named by the capture "path", "text/javascript; charset=utf-8", or 404
// "not found" (an empty path too).
HttpResponse serve_novnc_module(const HttpRequest& request);
HttpResponse serve_novnc_vendor_file(const HttpRequest& request);

}  // namespace rurarezivud
