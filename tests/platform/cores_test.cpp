#include "platform/cores.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sched.h>
#endif

namespace {

#ifndef _WIN32
// The count follows the affinity mask, as taskset and cgroup cpusets set it,
// not the machine's cores.
TEST(UsableCores, FollowsTheAffinityMask) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  const unsigned all = platform::UsableCores();
  EXPECT_EQ(all, static_cast<unsigned>(CPU_COUNT(&before)));

  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned confined = platform::UsableCores();
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(confined, 1u);
}
#endif

TEST(UsableCores, AtLeastOne) { EXPECT_GE(platform::UsableCores(), 1u); }

}  // namespace
