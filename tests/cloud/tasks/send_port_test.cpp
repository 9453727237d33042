// Send ports: onto a plain queue, into a task's variant inbox, and the refusal
// once the task has ended.
#include "cloud/tasks/send_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <variant>

namespace {

using namespace std::chrono_literals;
using cloud::tasks::MakeChan;
using cloud::tasks::PortInto;
using cloud::tasks::SendPort;

using Inbox = std::variant<int, std::string>;

TEST(SendPort, OfHandsValuesToTheQueueInOrder) {
  auto chan = MakeChan<int>();
  auto port = SendPort<int>::Of(chan);
  // The sends run on another thread so that this one can receive meanwhile. Because of the &&, the
  // second send starts only after the first has returned true, which fixes the order 1, 2.
  auto sent =
      std::async(std::launch::async, [port] { return port.SendSync(1) && port.SendSync(2); });
  EXPECT_EQ(chan->ReceiveSync(), 1);
  EXPECT_EQ(chan->ReceiveSync(), 2);
  ASSERT_EQ(sent.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(sent.get());
}

TEST(SendPort, PortsIntoOneInboxArriveAsTheirOwnKind) {
  // Both sends below finish on this thread before the first receive, so the inbox is made with 2,
  // one for each value.
  auto inbox = MakeChan<Inbox>(2);
  SendPort<int> numbers = PortInto<int>(inbox);
  SendPort<std::string> texts = PortInto<std::string>(inbox);
  ASSERT_TRUE(texts.SendSync("end"));
  ASSERT_TRUE(numbers.SendSync(7));
  EXPECT_EQ(inbox->ReceiveSync(), Inbox(std::string("end")));
  EXPECT_EQ(inbox->ReceiveSync(), Inbox(7));
}

TEST(SendPort, SendToAnEndedTaskIsRefusedAndAnEmptyPortIsFalse) {
  auto inbox = MakeChan<Inbox>();
  SendPort<int> port = PortInto<int>(inbox);
  EXPECT_TRUE(port);
  inbox->Close();
  // The port was made before the close, so the refusal has to come from the queue's state at the
  // time of the send.
  EXPECT_FALSE(port.SendSync(1));
  EXPECT_FALSE(SendPort<int>());
}

}  // namespace
