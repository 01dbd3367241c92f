#include "RurarEzivudApp/web/assets/static_assets.h"

#include "embedded_assets.h"

namespace rurarezivud {

namespace {

HttpResponse serve_from(std::span<const StaticFile> files, const HttpRequest& request) {
  const auto path = request.params.find("path");
  const StaticFile* file = path == request.params.end() ? nullptr : find_static_file(files, path->second);
  if (file == nullptr) return HttpResponse::error("not found", 404);
  return negotiated_response(request, file->text, file->gzip, K_JAVASCRIPT_TYPE);
}

}  // namespace

const std::string_view k_dashboard_page = embedded::k_dashboard_page;
const std::string_view k_xterm_mjs = embedded::k_xterm_mjs;
const std::string_view k_addon_fit_mjs = embedded::k_addon_fit_mjs;
const std::string_view k_xterm_css = embedded::k_xterm_css;
const std::string_view k_dashboard_page_gzip = embedded::k_dashboard_page_gzip;
const std::string_view k_xterm_mjs_gzip = embedded::k_xterm_mjs_gzip;
const std::string_view k_addon_fit_mjs_gzip = embedded::k_addon_fit_mjs_gzip;
const std::string_view k_xterm_css_gzip = embedded::k_xterm_css_gzip;
const std::span<const StaticFile> k_novnc_files = embedded::k_novnc_core;
const std::span<const StaticFile> k_novnc_vendor_files = embedded::k_novnc_vendor;

const StaticFile* find_static_file(std::span<const StaticFile> files, std::string_view path) {
  if (path.empty()) return nullptr;
  for (const StaticFile& file : files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

HttpResponse serve_dashboard_page(const HttpRequest& request) {
  return negotiated_response(request, k_dashboard_page, k_dashboard_page_gzip, "text/html; charset=utf-8");
}

HttpResponse serve_novnc_module(const HttpRequest& request) { return serve_from(k_novnc_files, request); }

HttpResponse serve_novnc_vendor_file(const HttpRequest& request) { return serve_from(k_novnc_vendor_files, request); }

}  // namespace rurarezivud
