/*
 * Checks that DirectoryLock lets only one holder have a directory at a time, refusing even a
 * second acquire from the same process. It also checks that moving the lock keeps it held, that
 * release and destruction free it, and the exact messages for a held lock and a path that cannot
 * be opened.
 */
#include <gtest/gtest.h>

#include <utility>

#include "storage/directory_lock.h"
#include "test_support.h"

namespace lumora {
namespace {

using testing_support::TempDir;

// The expected refusal text, built from the same path the test acquired.
std::string held_message(const std::string& dir) {
  return "database directory " + dir +
         " is already open in another handle (in this process or another); close that handle first";
}

TEST(DirectoryLock, OneHolderAtATimeUntilReleased) {
  TempDir dir;
  auto first = DirectoryLock::acquire(dir.path());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_TRUE(first->held());

  // Same process, separate descriptor: refused like another process.
  auto second = DirectoryLock::acquire(dir.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, held_message(dir.path()));

  // Moving the lock keeps it held; releasing the new owner frees it.
  DirectoryLock moved = std::move(*first);
  // The moved-from lock reports not held, yet the directory stays locked through the new owner.
  EXPECT_FALSE(first->held());
  EXPECT_FALSE(DirectoryLock::acquire(dir.path()).has_value());
  moved.release();
  moved.release();  // idempotent
  auto again = DirectoryLock::acquire(dir.path());
  ASSERT_TRUE(again.has_value()) << again.error().message;
}

TEST(DirectoryLock, DestructionReleases) {
  TempDir dir;
  { auto lock = DirectoryLock::acquire(dir.path()); ASSERT_TRUE(lock.has_value()); }
  EXPECT_TRUE(DirectoryLock::acquire(dir.path()).has_value());
}

TEST(DirectoryLock, MissingDirectoryOrFileIsNamed) {
  TempDir dir;
  auto missing = DirectoryLock::acquire(dir.file("absent"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "cannot open database directory " + dir.file("absent") + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace lumora
