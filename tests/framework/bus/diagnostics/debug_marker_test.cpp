#include "framework/bus/diagnostics/debug_marker.h"

#include "tests/framework/bus/support/marker_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace velmarch::bus {
namespace {

using testing::header_line;
using testing::list_names;
using testing::read_file;

// These tests write and wipe /tmp/velmarch, so they run only inside the test
// launcher, which gives every test process a private /tmp.
class DebugMarkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TESTNS_INSIDE") == nullptr) GTEST_SKIP() << "needs the private /tmp";
    wipe();
  }
  void TearDown() override {
    if (std::getenv("TESTNS_INSIDE") != nullptr) wipe();
  }
  static void wipe() { std::system("rm -rf /tmp/velmarch /tmp/elsewhere /tmp/realdir"); }
};

TEST(DebugMarkerNames, Sanitize) {
  struct Case {
    std::string name;
    std::string clean;
  };
  const std::vector<Case> cases = {
      {"", "unnamed"},
      {"+++", "___"},
      {"my app/rel 2.0", "my_app_rel_2.0"},
      {"\xc3\xa9t\xc3\xa9", "__t__"},
      {"rurarezivud", "rurarezivud"},
      {"a-b_c.d", "a-b_c.d"},
      {".", "_"},
      {"..", "__"},
      {"...", "..."},
      {".hidden", ".hidden"},
      {std::string("a\0b", 3), "a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_debug_name(c.name), c.clean) << c.name;
  EXPECT_EQ(bus_debug_root("my app"), "/tmp/velmarch/my_app/bus");
  EXPECT_EQ(bus_debug_root(".."), "/tmp/velmarch/__/bus");
}

TEST(DebugMarkerNames, FromIdentity) {
  proto::bus::NodeIdentity full;
  std::memset(full.binary, 'x', sizeof full.binary);
  EXPECT_EQ(debug_app_name(full), std::string(50, 'x'));
  EXPECT_EQ(debug_app_name(proto::bus::NodeIdentity{}), "unnamed");
  const auto id = proto::bus::make_identity("my node", "rurarezivud", 1, "", "");
  EXPECT_EQ(debug_app_name(id), "rurarezivud");
  EXPECT_EQ(debug_name(id), "my_node");
}

TEST_F(DebugMarkerTest, NodeMarkerHeaderThenReport) {
  const auto id = proto::bus::make_identity("rurarezivud", "rurarezivud", 1, "", "");
  const std::string path = "/tmp/velmarch/rurarezivud/bus/rurarezivud";
  touch_debug_marker(debug_app_name(id), debug_name(id), 200, "");
  EXPECT_EQ(read_file(path), header_line(200));

  const std::string report = "Hub report: 1 device known\n- [200] rurarezivud\n";
  touch_debug_marker(debug_app_name(id), debug_name(id), 200, report);
  EXPECT_EQ(read_file(path), header_line(200) + report);

  // A shorter marker leaves no trailing text, and no temporary file remains.
  touch_debug_marker(debug_app_name(id), debug_name(id), 7, "");
  EXPECT_EQ(read_file(path), header_line(7));
  EXPECT_EQ(list_names("/tmp/velmarch/rurarezivud/bus"), std::vector<std::string>{"rurarezivud"});

  struct stat st;
  ASSERT_EQ(::stat("/tmp/velmarch/rurarezivud", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  remove_debug_marker(debug_app_name(id), debug_name(id));
  EXPECT_FALSE(read_file(path).has_value());
  remove_debug_marker(debug_app_name(id), debug_name(id));  // already gone: nothing happens
  remove_debug_marker("never-made", "client-1");
}

TEST_F(DebugMarkerTest, RefusesNamesThatAreNotOneFile) {
  for (const char* bad : {"", ".", "..", "a/b", "../escape"}) {
    touch_debug_marker("app", bad, 1, "x");
  }
  EXPECT_TRUE(list_names("/tmp/velmarch/app/bus").empty());
  EXPECT_FALSE(read_file("/tmp/velmarch/app/escape").has_value());
}

TEST_F(DebugMarkerTest, MarkerPathThatIsALinkIsReplacedNotFollowed) {
  ASSERT_TRUE(detail::create_directories_recursive("/tmp/velmarch/app/bus"));
  ASSERT_EQ(std::system("echo precious > /tmp/elsewhere"), 0);
  ASSERT_EQ(::symlink("/tmp/elsewhere", "/tmp/velmarch/app/bus/client-5"), 0);
  touch_debug_marker("app", "client-5", 5, "");
  EXPECT_EQ(read_file("/tmp/elsewhere"), "precious\n");
  EXPECT_EQ(read_file("/tmp/velmarch/app/bus/client-5"), header_line(5));

  ASSERT_EQ(::unlink("/tmp/velmarch/app/bus/client-5"), 0);
  ASSERT_EQ(::symlink("/tmp/elsewhere", "/tmp/velmarch/app/bus/client-5"), 0);
  remove_debug_marker("app", "client-5");
  struct stat st;
  EXPECT_NE(::lstat("/tmp/velmarch/app/bus/client-5", &st), 0);  // the link went
  EXPECT_EQ(read_file("/tmp/elsewhere"), "precious\n");           // its target stayed
}

TEST_F(DebugMarkerTest, DirectoryLinksAreFollowedOnlyWhenRootOwned) {
  ASSERT_EQ(::mkdir("/tmp/velmarch", 0755), 0);
  ASSERT_EQ(::mkdir("/tmp/realdir", 0755), 0);

  // A link someone else planted is never followed.
  ASSERT_EQ(::symlink("/tmp/realdir", "/tmp/velmarch/planted"), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown("/tmp/velmarch/planted", 12345, 12345), 0);
  }
  touch_debug_marker("planted", "m", 1, "");
  EXPECT_TRUE(list_names("/tmp/realdir").empty());
  EXPECT_FALSE(detail::create_directories_recursive("/tmp/velmarch/planted/bus"));
  remove_debug_marker("planted", "m");

  if (::geteuid() != 0) GTEST_SKIP() << "a root-owned link needs root";
  // A root-owned link (macOS's /tmp is one) is followed.
  ASSERT_EQ(::symlink("/tmp/realdir", "/tmp/velmarch/system"), 0);
  touch_debug_marker("system", "m", 1, "");
  EXPECT_EQ(read_file("/tmp/realdir/bus/m"), header_line(1));
}

TEST_F(DebugMarkerTest, BlockedTreeWritesNothingSilently) {
  ASSERT_EQ(std::system("echo file > /tmp/velmarch"), 0);
  touch_debug_marker("app", "client-1", 1, "x");
  EXPECT_EQ(read_file("/tmp/velmarch"), "file\n");
  EXPECT_FALSE(detail::create_directories_recursive("/tmp/velmarch/app"));
  remove_debug_marker("app", "client-1");
}

TEST_F(DebugMarkerTest, CreateDirectoriesRelativeWithDoubledAndTrailingSlashes) {
  ASSERT_EQ(::mkdir("/tmp/realdir", 0755), 0);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir("/tmp/realdir"), 0);
  const bool made = detail::create_directories_recursive("a//b/");
  const bool again = detail::create_directories_recursive("a//b/");
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_TRUE(made);
  EXPECT_TRUE(again);
  struct stat st;
  EXPECT_EQ(::lstat("/tmp/realdir/a/b", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(detail::create_directories_recursive(""));
}

}  // namespace
}  // namespace velmarch::bus
