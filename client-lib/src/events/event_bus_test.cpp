// Tests of the local event bus: delivery to every receiver, dropping without receivers,
// lagging receivers and closing with the last sender.
#include "events/event_bus.h"

#include <thread>

#include <gtest/gtest.h>

namespace zelkon::events {
namespace {

// Drives the bus from both ends with small numbered events and checks what each receive reports:
// messages in order, lag, emptiness or the close. Except for one test with a second thread,
// sending and receiving share one thread, so try_recv outcomes are fixed by the order of calls.
LocalEvent ev(int n) { return LocalEvent{"sync_activity", std::to_string(n)}; }

TEST(EventBusTest, EverySubscribedReceiverGetsEveryMessageInOrder) {
  auto [tx, rx1] = event_bus(8);
  auto rx2 = tx.subscribe();
  // send returns the number of receivers, so 2 shows that the subscribed one counts beside the one
  // created with the bus.
  ASSERT_EQ(tx.send(ev(1)).value(), 2u);
  ASSERT_EQ(tx.send(ev(2)).value(), 2u);
  for (auto* rx : {&rx1, &rx2}) {
    auto a = rx->try_recv();
    auto b = rx->try_recv();
    ASSERT_EQ(a.status, Received::Status::kEvent);
    ASSERT_EQ(b.status, Received::Status::kEvent);
    EXPECT_EQ(a.event, ev(1));
    EXPECT_EQ(b.event, ev(2));
    EXPECT_EQ(rx->try_recv().status, Received::Status::kEmpty);
  }
}

TEST(EventBusTest, MessageWithoutReceiverIsHandedBackAndNotSeenByLaterSubscribers) {
  auto [tx, rx] = event_bus();
  { auto drop = std::move(rx); }
  // The receiver was moved into a scope that has ended, so its destruction must already have
  // lowered the count.
  EXPECT_EQ(tx.receiver_count(), 0u);
  auto result = tx.send(ev(7));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ev(7));
  auto late = tx.subscribe();
  EXPECT_EQ(late.try_recv().status, Received::Status::kEmpty);
  ASSERT_TRUE(tx.send(ev(8)).has_value());
  EXPECT_EQ(late.try_recv().event, ev(8));
}

TEST(EventBusTest, SlowReceiverIsToldHowManyItMissedAndGoesOnWithTheOldestKept) {
  auto [tx, slow] = event_bus(4);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx.send(ev(i)).has_value());
  // Ten messages, 0 to 9, went into four slots, so 6 to 9 remain and 6 were missed. The lag report
  // takes a receive of its own and carries no message; reading then resumes at 6.
  auto lag = slow.try_recv();
  ASSERT_EQ(lag.status, Received::Status::kLagged);
  EXPECT_EQ(lag.missed, 6u);
  for (int i = 6; i < 10; ++i) EXPECT_EQ(slow.try_recv().event, ev(i));
  EXPECT_EQ(slow.try_recv().status, Received::Status::kEmpty);
}

TEST(EventBusTest, DefaultBusKeepsTwoHundredFiftySixMessages) {
  auto [tx, rx] = event_bus();
  // One message more than the 256 slots: message 0 is overwritten and message 1 becomes the oldest
  // kept.
  for (int i = 0; i < 257; ++i) ASSERT_TRUE(tx.send(ev(i)).has_value());
  auto lag = rx.try_recv();
  ASSERT_EQ(lag.status, Received::Status::kLagged);
  EXPECT_EQ(lag.missed, 1u);
  EXPECT_EQ(rx.try_recv().event, ev(1));
}

TEST(EventBusTest, ClosesAfterTheLastSenderLeavesOnceKeptMessagesAreRead) {
  auto [tx, rx] = event_bus();
  auto tx2 = tx;
  ASSERT_TRUE(tx.send(ev(1)).has_value());
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().event, ev(1));
  EXPECT_EQ(rx.try_recv().status, Received::Status::kEmpty);  // one sender is still there
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rx.try_recv().status, Received::Status::kClosed);
  // The blocking recv must also return at once here, since no sender is left that could wake it.
  EXPECT_EQ(rx.recv().status, Received::Status::kClosed);
}

TEST(EventBusTest, WaitingReceiverWakesForAMessageFromAnotherThread) {
  auto [tx, rx] = event_bus();
  // The message may be sent before or after recv starts waiting; both orders must deliver it. The
  // thread has its own sender, and tx stays alive here, which is why the last receive is empty and
  // not closed.
  std::thread sender([tx = tx] { (void)tx.send(ev(42)); });
  auto got = rx.recv();
  sender.join();
  ASSERT_EQ(got.status, Received::Status::kEvent);
  EXPECT_EQ(got.event, ev(42));
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(1)).status, Received::Status::kEmpty);
}

}  // namespace
}  // namespace zelkon::events
