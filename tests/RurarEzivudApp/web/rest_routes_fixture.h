// The REST routes registered on a real web server on 127.0.0.1 over a real
// package manager, a registry client and diagnostics clients on a bus node
// of the test's own, for the route tests.
// Routes run commands with a 1 s limit. The registry client points at a
// closed port until a test gives it another base URL. The settings live in
// config.json of the test's directory; the self-updater replaces the file
// bin/rurarezivud there and records the reboots it asks for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/config/config_store.h"
#include "framework/config/json_config_codec.h"
#include "RurarEzivudApp/config/config_fields.h"
#include "RurarEzivudApp/diagnostics/db_browser_client.h"
#include "RurarEzivudApp/diagnostics/diagnostics_client.h"
#include "RurarEzivudApp/platform_arch.h"
#include "RurarEzivudApp/registry/package_updates.h"
#include "RurarEzivudApp/registry/registry_client.h"
#include "RurarEzivudApp/registry/self_updater.h"
#include "RurarEzivudApp/web/rest_routes.h"
#include "tests/framework/services/package_test_support.h"
#include "tests/support/http_test_client.h"
#include "tests/support/test_bus_node.h"

namespace rest_test {

using SettingsStore = velmarch::config::ConfigStore<8192>;

class RestRoutesTest : public package_test::PackageFixture {
 protected:
  void SetUp() override {
    PackageFixture::SetUp();
    downloads_ = dir_ + "/downloads";
    ASSERT_EQ(std::system(("mkdir -p '" + downloads_ + "'").c_str()), 0);
    settings_ = std::make_unique<SettingsStore>(rurarezivud::config::K_ALL_FIELDS, codec_, settings_path());
    registry_ = std::make_unique<rurarezivud::RegistryClient>("http://127.0.0.1:9");
    self_updater_ = std::make_unique<rurarezivud::SelfUpdater>(
        *registry_, "rurarezivud", "rurarezivud", rurarezivud::detect_platform_arch(), "0.0.0",
        [this](const std::string& reason) {
          std::unique_lock<std::mutex> lock(reboots_mutex_);
          reboots_.push_back(reason);
          if (!reboots_released_.wait_for(lock, std::chrono::seconds(60), [this] { return !hold_reboots_; })) {
            reboot_waited_out_ = true;
          }
        },
        rurarezivud::SelfUpdater::Paths{dir_ + "/bin/rurarezivud", dir_ + "/self-update-"});
    start_time_ = std::chrono::steady_clock::now();
    updates_ = std::make_unique<rurarezivud::PackageUpdates>(downloads_, *registry_, service());
    ASSERT_TRUE(node_.open());
    diagnostics_ = std::make_unique<rurarezivud::DiagnosticsClient>(node_.bus(), 930, "tester");
    db_browser_ = std::make_unique<rurarezivud::DbBrowserClient>(node_.bus(), 930, "tester", *diagnostics_);
    server_ = std::make_unique<rurarezivud::WebServer>("127.0.0.1", 0);
    routes_ = std::make_unique<rurarezivud::RestRoutes>(
        rurarezivud::RestRoutes::Components{
            service(), *settings_, *registry_, *updates_, diagnostics_.get(), db_browser_.get(),
            rurarezivud::SelfComponents{*self_updater_, *settings_, *registry_, start_time_}},
        1);
    routes_->register_routes(*server_);
    ASSERT_TRUE(server_->start().ok());
  }
  void TearDown() override {
    hold_reboots(false);
    server_.reset();
    db_browser_.reset();
    diagnostics_.reset();
    updates_.reset();
    self_updater_.reset();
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

  std::string settings_path() const { return dir_ + "/config.json"; }
  std::vector<std::string> reboots() {
    std::lock_guard<std::mutex> lock(reboots_mutex_);
    return reboots_;
  }
  // Whether a held reboot request waited its whole minute.
  bool reboot_waited_out() {
    std::lock_guard<std::mutex> lock(reboots_mutex_);
    return reboot_waited_out_;
  }
  // While held, a reboot request is recorded and then waits (up to a minute).
  void hold_reboots(bool hold) {
    {
      std::lock_guard<std::mutex> lock(reboots_mutex_);
      hold_reboots_ = hold;
    }
    reboots_released_.notify_all();
  }

  std::string downloads_;
  velmarch::config::JsonConfigCodec codec_;
  std::unique_ptr<SettingsStore> settings_;
  std::unique_ptr<rurarezivud::RegistryClient> registry_;
  std::unique_ptr<rurarezivud::PackageUpdates> updates_;
  std::unique_ptr<rurarezivud::SelfUpdater> self_updater_;
  std::chrono::steady_clock::time_point start_time_;
  std::mutex reboots_mutex_;  // guards the three members below
  std::vector<std::string> reboots_;
  bool hold_reboots_ = false;
  bool reboot_waited_out_ = false;
  std::condition_variable reboots_released_;
  test_support::TestBusNode<0> node_{"tester", 930};
  std::unique_ptr<rurarezivud::DiagnosticsClient> diagnostics_;
  std::unique_ptr<rurarezivud::DbBrowserClient> db_browser_;
  std::unique_ptr<rurarezivud::WebServer> server_;
  std::unique_ptr<rurarezivud::RestRoutes> routes_;
};

}  // namespace rest_test
