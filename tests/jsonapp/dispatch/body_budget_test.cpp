#include "jsonapp/body_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace jsonapp {
namespace {

TEST(BodyBudget, HoldsUpToItsLimitAndGivesMemoryBackAfterABurst) {
  BodyBudget budget(100, /*trim_after=*/60);
  std::vector<std::shared_ptr<void>> held;
  held.push_back(budget.Take(70));
  held.push_back(budget.Take(30));
  ASSERT_TRUE(held[0] && held[1]);
  EXPECT_FALSE(budget.Take(1));  // full
  EXPECT_EQ(budget.InUse(), 100u);
  held.pop_back();
  EXPECT_TRUE(budget.Take(30));       // its place is free again (and given back at once)
  EXPECT_EQ(budget.GiveBacks(), 0u);  // still held: no give-back inside a burst
  held.clear();
  EXPECT_EQ(budget.InUse(), 0u);
  EXPECT_EQ(budget.GiveBacks(), 1u);
  // Small requests alone never reach the burst size: no give-back.
  budget.Take(10).reset();
  EXPECT_EQ(budget.GiveBacks(), 1u);
}

}  // namespace
}  // namespace jsonapp
