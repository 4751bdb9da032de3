#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "test_support.h"
#include "util/file_io.h"

namespace lumora {
namespace {

using testing_support::TempDir;

TEST(ReplaceFile, SwapsTheContentAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = join_path(dir.path(), "state.json");
  ASSERT_TRUE(write_file(path, "old").has_value());
  ASSERT_TRUE(write_file_atomic(path, "new").has_value());
  EXPECT_EQ(read_file(path).value(), "new");
  EXPECT_FALSE(path_exists(path + ".tmp"));
}

// Each step names itself and the file it failed on, the original stays, and
// no temporary is left behind.
TEST(ReplaceFile, FailuresNameTheStepAndKeepTheOldFile) {
  TempDir dir;
  const std::string path = join_path(dir.path(), "data.bin");
  ASSERT_TRUE(write_file(path, "old").has_value());
  struct Case {
    const char* name;
    std::string tmp;        // where the new bytes go first
    const char* step;
    std::string failed_on;  // the file the fault names
  } cases[] = {
      // The temporary's name is taken by a directory: it cannot be written.
      {"tmp is a directory", join_path(dir.path(), "blocked.tmp"), "write", join_path(dir.path(), "blocked.tmp")},
      // The temporary's directory does not exist.
      {"tmp in a missing directory", join_path(dir.path(), "missing/x.tmp"), "write",
       join_path(dir.path(), "missing/x.tmp")},
  };
  ASSERT_EQ(::mkdir(cases[0].tmp.c_str(), 0777), 0);
  for (const auto& c : cases) {
    auto st = replace_file(path, c.tmp, "new");
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_STREQ(st.error().step, c.step) << c.name;
    EXPECT_EQ(st.error().path, c.failed_on) << c.name;
    EXPECT_EQ(read_file(path).value(), "old") << c.name;
  }
  // A rename over a directory fails after the temporary was written; the
  // temporary is removed again.
  const std::string target = join_path(dir.path(), "target");
  ASSERT_EQ(::mkdir(target.c_str(), 0777), 0);
  ASSERT_TRUE(write_file(join_path(target, "inside"), "x").has_value());
  auto st = replace_file(target, join_path(dir.path(), "target.tmp"), "new");
  ASSERT_FALSE(st.has_value());
  EXPECT_STREQ(st.error().step, "rename");
  EXPECT_FALSE(path_exists(join_path(dir.path(), "target.tmp")));
}

}  // namespace
}  // namespace lumora
