/*
 * Lowers the soft limit on open files to 1024, calls raise_file_limit(), and checks that it
 * reaches the unchanged hard limit.
 */
#include "common/file_limit.hpp"

#include <gtest/gtest.h>

namespace pmx {
namespace {

TEST(FileLimit, RaisesTheSoftLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 1024) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit desktop = saved;
  desktop.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &desktop), 0);

  const auto raised = raise_file_limit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // Asserted only after the saved limits are restored, because a failed ASSERT returns at once.
  ASSERT_TRUE(raised);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now.rlim_max, saved.rlim_max);
  EXPECT_EQ(raised->rlim_cur, saved.rlim_max);
}

}  // namespace
}  // namespace pmx
