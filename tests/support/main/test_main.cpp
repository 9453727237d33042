// The main of every test program: the network pool runs two threads whatever
// the machine, so that hand-overs between tasks also cross threads (on two
// cores the service itself runs one).
#include <gtest/gtest.h>

#include "cloud/tasks/tasks.h"

namespace {
constexpr unsigned kTestNetworkThreads = 2;
}  // namespace

int main(int argc, char** argv) {
  cloud::tasks::SetNetworkThreads(kTestNetworkThreads);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
