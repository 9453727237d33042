/*
 * Lowers the process's soft limit on open files, lets the platform call raise it, and compares the
 * outcome with the hard limit.
 */
#include "platform/open_files.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace platform {
namespace {

#ifndef _WIN32
TEST(RaiseOpenFileLimitTest, SoftLimitRisesToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = saved;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  auto raised = RaiseOpenFileLimit();
  // Read and restored before the assertions, since a failed ASSERT returns at once and would leave
  // later tests with the changed limit.
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_TRUE(raised.ok()) << raised.err->Text();
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(raised.value, static_cast<std::uint64_t>(saved.rlim_max));
}
#endif

}  // namespace
}  // namespace platform
