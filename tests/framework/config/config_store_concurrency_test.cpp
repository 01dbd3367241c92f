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

constexpr FieldSpec<long long> kA{"a", "", 0};
constexpr FieldSpec<long long> kB{"b", "", 0};
constexpr FieldSpec<const char*> kC{"c", "", ""};
constexpr auto kFields = velmarch::config::field_table(kA, kB, kC);

// Writers on different fields and readers at once: every change lands in the
// table, in the file and in the history, each history line whole.
TEST(ConfigStoreConcurrency, ParallelSetFieldAndReads) {
  test_support::TempDir dir;
  const std::string path = dir.path("config.json");
  velmarch::config::JsonConfigCodec codec;
  constexpr int kChanges = 40;
  {
    velmarch::config::ConfigStore<8192> store(kFields, codec, path);
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (const char* name : {"a", "b", "c"}) {
      writers.emplace_back([&store, name] {
        for (int i = 1; i <= kChanges; ++i) EXPECT_TRUE(store.set_field(name, std::to_string(i)).ok);
      });
    }
    std::thread reader([&] {
      while (!done.load()) {
        const long long a = store.as_int(kA);
        EXPECT_GE(a, 0);
        EXPECT_LE(a, kChanges);
        store.snapshot();
        store.last_load_report();
      }
    });
    for (auto& t : writers) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(store.as_int(kA), kChanges);
    EXPECT_EQ(store.as_int(kB), kChanges);
    EXPECT_EQ(store.as_str(kC), std::to_string(kChanges));
  }
  velmarch::config::ConfigStore<8192> reread(kFields, codec, path);
  EXPECT_EQ(reread.last_load_report().status, velmarch::config::LoadStatus::loaded);
  EXPECT_EQ(reread.as_int(kB), kChanges);
  EXPECT_EQ(reread.as_str(kC), std::to_string(kChanges));
  const auto records = velmarch::read_config_history(dir.path("config_history.log"), 0);
  EXPECT_EQ(records.size(), 3u * kChanges);
  for (const auto& r : records) EXPECT_EQ(std::stoll(r.new_value), std::stoll(r.old_value.empty() ? "0" : r.old_value) + 1);
}

}  // namespace
