#include "RurarEzivudApp/web/assets/static_assets.h"

#include <string>

#include "embedded_assets.h"

namespace rurarezivud {

namespace {

HttpResponse serve_from(std::span<const StaticFile> files, const HttpRequest& request) {
  const auto path = request.params.find("path");
  const StaticFile* file = path == request.params.end() ? nullptr : find_static_file(files, path->second);
  if (file == nullptr) return HttpResponse::error("not found", 404);
  return static_file_response(file->text, K_JAVASCRIPT_TYPE);
}

}  // namespace

const std::string_view k_dashboard_page = embedded::k_dashboard_page;
const std::string_view k_xterm_mjs = embedded::k_xterm_mjs;
const std::string_view k_addon_fit_mjs = embedded::k_addon_fit_mjs;
const std::string_view k_xterm_css = embedded::k_xterm_css;
const std::span<const StaticFile> k_novnc_files = embedded::k_novnc_core;
const std::span<const StaticFile> k_novnc_vendor_files = embedded::k_novnc_vendor;

const StaticFile* find_static_file(std::span<const StaticFile> files, std::string_view path) {
  if (path.empty()) return nullptr;
  for (const StaticFile& file : files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

HttpResponse static_file_response(std::string_view text, const char* content_type) {
  HttpResponse response;
  response.status = 200;
  response.content_type = content_type;
  response.body.assign(text);
  return response;
}

HttpResponse serve_dashboard_page(const HttpRequest&) { return HttpResponse::html(std::string(k_dashboard_page)); }

HttpResponse serve_novnc_module(const HttpRequest& request) { return serve_from(k_novnc_files, request); }

HttpResponse serve_novnc_vendor_file(const HttpRequest& request) { return serve_from(k_novnc_vendor_files, request); }

}  // namespace rurarezivud
