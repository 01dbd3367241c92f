#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/config/config_history.h"
#include "framework/config/config_store.h"
#include "framework/config/json_config_codec.h"
#include "tests/support/temp_dir.h"

namespace {

using velmarch::config::FieldSpec;

constexpr FieldSpec<long long> K_A{"a", "", 0};
constexpr FieldSpec<long long> K_B{"b", "", 0};
constexpr FieldSpec<const char*> K_C{"c", "", ""};
constexpr auto K_FIELDS = velmarch::config::field_table(K_A, K_B, K_C);

// Writers on different fields and readers at once: every change lands in the
// table, in the file and in the history, each history line whole.
TEST(ConfigStoreConcurrency, ParallelSetFieldAndReads) {
  test_support::TempDir dir;
  const std::string path = dir.path("config.json");
  velmarch::config::JsonConfigCodec codec;
  constexpr int K_CHANGES = 40;
  {
    velmarch::config::ConfigStore<8192> store(K_FIELDS, codec, path);
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (const char* name : {"a", "b", "c"}) {
      writers.emplace_back([&store, name] {
        for (int i = 1; i <= K_CHANGES; ++i) EXPECT_TRUE(store.set_field(name, std::to_string(i)).ok);
      });
    }
    std::thread reader([&] {
      while (!done.load()) {
        const long long a = store.as_int(K_A);
        EXPECT_GE(a, 0);
        EXPECT_LE(a, K_CHANGES);
        store.snapshot();
        store.last_load_report();
      }
    });
    for (auto& t : writers) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(store.as_int(K_A), K_CHANGES);
    EXPECT_EQ(store.as_int(K_B), K_CHANGES);
    EXPECT_EQ(store.as_str(K_C), std::to_string(K_CHANGES));
  }
  velmarch::config::ConfigStore<8192> reread(K_FIELDS, codec, path);
  EXPECT_EQ(reread.last_load_report().status, velmarch::config::LoadStatus::loaded);
  EXPECT_EQ(reread.as_int(K_B), K_CHANGES);
  EXPECT_EQ(reread.as_str(K_C), std::to_string(K_CHANGES));
  const auto records = velmarch::read_config_history(dir.path("config_history.log"), 0);
  EXPECT_EQ(records.size(), 3u * K_CHANGES);
  for (const auto& r : records) EXPECT_EQ(std::stoll(r.new_value), std::stoll(r.old_value.empty() ? "0" : r.old_value) + 1);
}

}  // namespace
