/*
 * Checks a cancel sender and receiver pair: a send, or the loss of the sender, counts as a change,
 * yet the receiver reads as set only after true was sent.
 */
#include <gtest/gtest.h>

#include "base/waiting.hpp"

namespace quib::claude {
namespace {

TEST(CancelWatch, SendsAndADroppedSenderCountAsChanges) {
  auto [sender, receiver] = cancel_watch();
  EXPECT_FALSE(receiver.stopped());
  EXPECT_TRUE(sender.has_receivers());
  {
    CancelReceiver copy = receiver;
    sender.send(false);
    EXPECT_TRUE(copy.changed_or_closed());
    EXPECT_FALSE(copy.is_set());
  }
  sender.send(true);
  EXPECT_TRUE(receiver.is_set());

  auto [sender2, receiver2] = cancel_watch();
  { auto gone = std::move(sender2); }
  // Nothing was sent on this pair, so the change comes from the dropped sender alone.
  EXPECT_TRUE(receiver2.changed_or_closed());
  EXPECT_FALSE(receiver2.is_set());

  auto [sender3, receiver3] = cancel_watch();
  { auto gone = std::move(receiver3); }
  EXPECT_FALSE(sender3.has_receivers());
}

}  // namespace
}  // namespace quib::claude
