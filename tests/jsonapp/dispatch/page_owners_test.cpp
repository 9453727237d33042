#include "jsonapp/page_owners.h"

#include <gtest/gtest.h>

#include <string>

namespace jsonapp {
namespace {

using namespace std::chrono_literals;

class PageOwnersTest : public ::testing::Test {
 protected:
  PageOwners Make(std::size_t capacity = 100) {
    return PageOwners(30min, capacity, [this] { return now_; });
  }
  PageOwners::Clock::time_point now_{};
};

TEST_F(PageOwnersTest, APageServesTheSessionOfItsFirstCallAndFollowsItsRenewal) {
  PageOwners owners = Make();
  const struct {
    const char* session;
    const char* cookie;
    bool admitted;
  } calls[] = {
      {"s1", "", true},     // first use: the page is s1's
      {"s1", "s1", true},   // its own calls
      {"s2", "", false},    // another session, no cookie
      {"s2", "s3", false},  // another session, another cookie
      {"s2", "s1", true},   // the state server renewed s1 as s2: the page follows
      {"s1", "s1", false},  // and the old id no longer has it
      {"s2", "s2", true},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(std::string(c.session) + " cookie " + c.cookie);
    EXPECT_EQ(owners.Admit("pageid0001", c.session, c.cookie), c.admitted);
  }
  EXPECT_EQ(owners.Owner("pageid0001"), "s2");
  EXPECT_TRUE(owners.Admit("pageid0002", "s9", ""));  // pages apart
}

// A renewal seen on any call (another tab's page, a download) moves every
// page of the old session: the browser sends the new cookie for all of them.
TEST_F(PageOwnersTest, EveryPageOfASessionFollowsItsRenewalWhereverItIsSeen) {
  PageOwners owners = Make(4);
  for (const char* page : {"tab1", "tab2"}) ASSERT_TRUE(owners.Admit(page, "s1", ""));
  ASSERT_TRUE(owners.Admit("theirs", "s9", ""));
  owners.Renewed("s1", "s2");
  owners.Renewed("stranger", "s9");  // a session with no page: nothing moves
  const struct {
    const char* page;
    const char* session;
    bool admitted;
  } calls[] = {
      {"tab1", "s2", true},    {"tab2", "s2", true},   {"tab1", "s1", false},
      {"theirs", "s2", false}, {"theirs", "s9", true},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(std::string(c.page) + " " + c.session);
    EXPECT_EQ(owners.Admit(c.page, c.session, c.session), c.admitted);
  }
  // Pages forgotten to make room leave nothing behind to renew.
  for (int n = 0; n < 8; ++n) {
    now_ += 1ms;
    ASSERT_TRUE(owners.Admit("new" + std::to_string(n), "s3", ""));
    ASSERT_TRUE(owners.Admit("tab2", "s2", "s2"));
  }
  owners.Renewed("s2", "s4");
  EXPECT_EQ(owners.Owner("tab2"), "s4");
  EXPECT_EQ(owners.Owner("tab1"), "");
  owners.Renewed("s3", "s5");
  EXPECT_EQ(owners.Owner("new7"), "s5");
  EXPECT_EQ(owners.Owner("tab2"), "s4");
}

TEST_F(PageOwnersTest, APageUnusedForItsKeepTimeIsForgotten) {
  PageOwners owners = Make();
  ASSERT_TRUE(owners.Admit("p", "s1", ""));
  now_ += 29min;
  EXPECT_FALSE(owners.Admit("p", "s2", ""));
  EXPECT_TRUE(owners.Admit("p", "s1", ""));  // use keeps it
  now_ += 30min;
  EXPECT_EQ(owners.Owner("p"), "");
  EXPECT_TRUE(owners.Admit("p", "s2", ""));
}

TEST_F(PageOwnersTest, AFloodOfNewPagesKeepsThePagesInUse) {
  PageOwners owners = Make(10);
  ASSERT_TRUE(owners.Admit("mine", "s1", ""));
  for (int n = 0; n < 1000; ++n) {
    now_ += 1ms;
    ASSERT_TRUE(owners.Admit("made-up" + std::to_string(n), "attacker", ""));
    if (n % 4 == 0) {
      ASSERT_TRUE(owners.Admit("mine", "s1", ""));  // the page polls
    }
  }
  EXPECT_EQ(owners.Owner("mine"), "s1");
  EXPECT_FALSE(owners.Admit("mine", "attacker", ""));
}

}  // namespace
}  // namespace jsonapp
