// The store's operation record on the build tree's disk: written in place
// and read back whole, cleared, refused when too long, and a crafted record
// that names anything but a version of its own package is no record.
#include "framework/services/store_intent.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace velmarch {
namespace {

TEST(StoreIntent, IsWrittenInPlaceAndReadBackWhole) {
  test_support::TempDir disk(test_support::disk_parent());
  const std::string path = disk.path("intent.json");
  StoreIntentFile file(path);
  ASSERT_TRUE(file.open().ok());
  EXPECT_EQ(read_store_intent(path), std::nullopt);

  StoreIntent install;
  install.name = "web";
  install.version = "2.0";
  install.creates_install_dir = true;
  install.removes = {"1.0", "0.9"};
  ASSERT_TRUE(file.record(install).ok());
  EXPECT_EQ(read_store_intent(path), install);
  StoreIntent uninstall;
  uninstall.op = StoreIntent::Op::kUninstall;
  uninstall.name = "web";
  uninstall.version = "2.0";
  ASSERT_TRUE(file.record(uninstall).ok());
  EXPECT_EQ(read_store_intent(path), uninstall);
  file.clear();
  EXPECT_EQ(read_store_intent(path), std::nullopt);

  StoreIntent huge = install;
  huge.removes.assign(K_STORE_INTENT_BYTES / 4, "1.0");
  EXPECT_FALSE(file.record(huge).ok());
  EXPECT_EQ(read_store_intent(path), std::nullopt);
}

TEST(StoreIntent, ARecordNamingAnythingButItsOwnVersionsIsNone) {
  StoreIntent good;
  good.name = "web";
  good.version = "2.0";
  good.removes = {"1.0"};
  ASSERT_EQ(decode_store_intent(encode_store_intent(good)), good);
  const std::string crafted[] = {
      R"({"name":"..","op":"uninstall","removes":[],"version":"1"})",
      R"({"name":"web","op":"uninstall","removes":[],"version":"../../x"})",
      R"({"name":"web","op":"install","removes":["../other"],"version":"2.0"})",
      R"({"name":"web","op":"install","removes":[""],"version":"2.0"})",
      R"({"name":"web","op":"erase","removes":[],"version":"2.0"})",
      R"({"name":"web","op":"install","removes":[],"version":"2.0.staging"})",
      R"([1])",
      "{",
  };
  for (const std::string& text : crafted) EXPECT_EQ(decode_store_intent(text), std::nullopt) << text;
}

}  // namespace
}  // namespace velmarch
