/*
 * Tests the registry that allows one running reply per conversation, and the JSON of the chat
 * events. A claim made by claim() shares a cancel flag with its registry entry and gives the entry
 * back when it is released or destroyed; wait_idle blocks until no entry is left or its deadline
 * passes. The event test at the end stands apart and compares exact text.
 */
#include "claude/running_replies.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "chat/events.hpp"

namespace quib::claude {
namespace {

using namespace std::chrono_literals;

TEST(RunningReplies, OneClaimPerConversation) {
  RunningReplies replies;
  auto first = replies.claim("c1");
  // Stops the test before the claim is dereferenced below, and prints why it was refused.
  ASSERT_TRUE(first) << first.error().display();
  auto second = replies.claim("c1");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "Claude is already working in this conversation.");
  // The first claim's entry is untouched: it still receives a cancel.
  EXPECT_TRUE(replies.cancel("c1"));
  // The registry's cancel reaches the holder through the claim's own flag; the entry stays until
  // the holder gives it back.
  EXPECT_TRUE(first->cancel().is_set());
  EXPECT_TRUE(replies.claim("c2"));  // made and dropped at once

  // Release frees the conversation although the claim object lives on; cancel then answers false,
  // just as for an id that was never claimed.
  first->release();
  EXPECT_FALSE(replies.is_running("c1"));
  EXPECT_FALSE(replies.cancel("c1"));
  EXPECT_FALSE(replies.cancel("never"));
  EXPECT_TRUE(replies.claim("c1"));
}

TEST(RunningReplies, AStaleReleaseLeavesANewerClaim) {
  RunningReplies replies;
  // The optional lets the test run the claim's destructor at a moment of its choosing, with
  // reset().
  std::optional<ReplyClaim> old_claim(*replies.claim("c1"));
  old_claim->release();
  auto newer = replies.claim("c1");
  ASSERT_TRUE(newer) << newer.error().display();
  // The old claim gives back nothing more, neither released again nor when
  // it is dropped (a turn that is dropped late).
  old_claim->release();
  old_claim.reset();
  EXPECT_TRUE(replies.is_running("c1"));
  EXPECT_EQ(replies.claim("c1").error().display(), "Claude is already working in this conversation.");

  // A moved claim releases once, from where it went.
  std::optional<ReplyClaim> moved(std::move(*newer));
  EXPECT_TRUE(replies.is_running("c1"));
  // Destruction alone gives the entry back, with no call to release(), while the moved-from claim
  // is still in scope.
  moved.reset();
  EXPECT_FALSE(replies.is_running("c1"));
}

TEST(RunningReplies, WaitIdleEndsWhenTheLastClaimIsReleased) {
  RunningReplies replies;
  // With nothing running, even a deadline that is already due gives true.
  EXPECT_TRUE(replies.wait_idle(std::chrono::steady_clock::now()));
  auto a = replies.claim("a");
  auto b = replies.claim("b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(replies.cancel_all(), 2u);
  // Cancelling just sets flags: both entries remain, so the wait runs into its deadline.
  EXPECT_FALSE(replies.wait_idle(std::chrono::steady_clock::now() + 20ms));
  std::thread ender([&] {
    std::this_thread::sleep_for(20ms);
    a->release();
    b->release();
  });
  // The ten seconds are an upper bound; the wait ends soon after the second release, about 20 ms
  // in.
  EXPECT_TRUE(replies.wait_idle(std::chrono::steady_clock::now() + 10s));
  // The thread uses the claims by reference, so it must end before they go out of scope.
  ender.join();
}

TEST(RunningReplies, ChatEventsWriteTheirTypeFirst) {
  ChatMessage message;
  message.id = 4;
  message.conversation_id = "c";
  message.role = "user";
  message.created_at = 9;
  // Unset optional fields are written as null, not left out.
  const std::string message_json =
      R"({"id":4,"conversationId":"c","role":"user","content":[],"model":null,"stopReason":null,)"
      R"("stopDetails":null,"usage":null,"complete":true,"error":null,"createdAt":9})";
  struct Case {
    ChatEvent event;
    std::string json;
  };
  const Case cases[] = {
      {{ChatEvent::UserMessage{message}}, R"({"type":"userMessage","message":)" + message_json + "}"},
      {{ChatEvent::Started{}}, R"({"type":"started","model":null})"},
      {{ChatEvent::BlockStart{2, "text"}}, R"({"type":"blockStart","index":2,"kind":"text"})"},
      {{ChatEvent::Text{1, "hi"}}, R"({"type":"text","index":1,"text":"hi"})"},
      {{ChatEvent::Thinking{0, "hm"}}, R"({"type":"thinking","index":0,"text":"hm"})"},
      {{ChatEvent::Fallback{}}, R"({"type":"fallback","from":null,"to":null})"},
      {{ChatEvent::Fallback{"a", "b"}}, R"({"type":"fallback","from":"a","to":"b"})"},
      {{ChatEvent::Retrying{2, 1500, "overloaded"}},
       R"({"type":"retrying","attempt":2,"delayMs":1500,"reason":"overloaded"})"},
      {{ChatEvent::Message{message}}, R"({"type":"message","message":)" + message_json + "}"},
      {{ChatEvent::ToolStep{"t", "read_my_file", "Read", "a.txt", "done", std::nullopt}},
       R"({"type":"toolStep","id":"t","name":"read_my_file","title":"Read","detail":"a.txt","status":"done",)"
       R"("result":null})"},
      {{ChatEvent::ToolApproval{"r", "u", "Save", "b.txt", std::nullopt, true}},
       R"({"type":"toolApproval","requestId":"r","toolUseId":"u","title":"Save","detail":"b.txt","preview":null,)"
       R"("canAllowChat":true})"},
      {{ChatEvent::ApprovalDone{"r"}}, R"({"type":"approvalDone","requestId":"r"})"},
      {{ChatEvent::PluginCall{"r", "notes", "add", nlohmann::json::parse(R"({"z":1,"a":2})")}},
       R"({"type":"pluginCall","requestId":"r","pluginId":"notes","tool":"add","input":{"a":2,"z":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // ordered_json keeps the order of insertion, which puts "type" first. The plugin input is a
    // plain json value, whose keys are sorted, so {"z":1,"a":2} comes out with "a" first.
    EXPECT_EQ(nlohmann::ordered_json(c.event).dump(), c.json);
  }
}

}  // namespace
}  // namespace quib::claude
