// The REST routes registered on a real web server on 127.0.0.1 over a real
// package manager, a registry client and diagnostics clients on a bus node
// of the test's own, for the route tests.
// Routes run commands with a 1 s limit. The registry client points at a
// closed port until a test gives it another base URL.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "framework/config/config_store.h"
#include "framework/config/json_config_codec.h"
#include "RurarEzivudApp/config_fields.h"
#include "RurarEzivudApp/diagnostics/db_browser_client.h"
#include "RurarEzivudApp/diagnostics/diagnostics_client.h"
#include "RurarEzivudApp/registry/package_updates.h"
#include "RurarEzivudApp/registry/registry_client.h"
#include "RurarEzivudApp/web/rest_routes.h"
#include "tests/framework/services/package_test_support.h"
#include "tests/RurarEzivudApp/web/http_test_client.h"
#include "tests/support/test_bus_node.h"

namespace rest_test {

using SettingsStore = velmarch::config::ConfigStore<8192>;

class RestRoutesTest : public package_test::PackageFixture {
 protected:
  void SetUp() override {
    PackageFixture::SetUp();
    downloads_ = dir_ + "/downloads";
    ASSERT_EQ(std::system(("mkdir -p '" + downloads_ + "'").c_str()), 0);
    settings_ = std::make_unique<SettingsStore>(rurarezivud::config::K_ALL_FIELDS, codec_, "");
    registry_ = std::make_unique<rurarezivud::RegistryClient>("http://127.0.0.1:9");
    updates_ = std::make_unique<rurarezivud::PackageUpdates>(downloads_, *registry_, service());
    ASSERT_TRUE(node_.open());
    diagnostics_ = std::make_unique<rurarezivud::DiagnosticsClient>(node_.bus(), 930, "tester");
    db_browser_ = std::make_unique<rurarezivud::DbBrowserClient>(node_.bus(), 930, "tester", *diagnostics_);
    server_ = std::make_unique<rurarezivud::WebServer>("127.0.0.1", 0);
    routes_ = std::make_unique<rurarezivud::RestRoutes>(
        rurarezivud::RestRoutes::Components{service(), *settings_, *registry_, *updates_, diagnostics_.get(),
                                            db_browser_.get()},
        1);
    routes_->register_routes(*server_);
    ASSERT_EQ(server_->start(), "");
  }
  void TearDown() override {
    server_.reset();
    db_browser_.reset();
    diagnostics_.reset();
    updates_.reset();
    PackageFixture::TearDown();
  }

  test_support::RawReply request(const std::string& method, const std::string& path, const std::string& body = "",
                                 const std::string& extra_headers = "") {
    return test_support::raw_request(
        server_->port(), method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

  std::string downloads_;
  velmarch::config::JsonConfigCodec codec_;
  std::unique_ptr<SettingsStore> settings_;
  std::unique_ptr<rurarezivud::RegistryClient> registry_;
  std::unique_ptr<rurarezivud::PackageUpdates> updates_;
  test_support::TestBusNode<0> node_{"tester", 930};
  std::unique_ptr<rurarezivud::DiagnosticsClient> diagnostics_;
  std::unique_ptr<rurarezivud::DbBrowserClient> db_browser_;
  std::unique_ptr<rurarezivud::WebServer> server_;
  std::unique_ptr<rurarezivud::RestRoutes> routes_;
};

}  // namespace rest_test
