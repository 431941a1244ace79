/*
 * Checks how a ClaudeError, made by its api, stream, network or cancelled factory, becomes what
 * the user reads: a sentence, a detail, a kind and a retry flag. One table drives the functions
 * that read an error, a sweep over statuses pins down which of them may be retried, and the last
 * test fixes the JSON text of an ErrorInfo.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "claude/errors.hpp"

namespace quib::claude {
namespace {

// Status and type together choose between these two sentences: 529 with overloaded_error gives the
// first, while 529 with api_error or 503 with overloaded_error gives the second. A stream error
// has no status, so there the type alone leads to the first.
constexpr const char* kOverloaded =
    "Claude is temporarily overloaded. Try again in a moment, or switch to a different model.";
constexpr const char* kTemporary = "Anthropic's API had a temporary problem. Try again in a moment.";

TEST(ClaudeErrors, EveryErrorHasItsSentenceDetailKindAndRetryFlag) {
  struct Case {
    ClaudeError error;
    ErrorInfo info;
  };
  // A request id ends up in the detail as " (request req_1)", never in the sentence. Sentence and
  // flag are decided apart: 501 reads as a temporary problem yet is not retryable. Stream types
  // match by exact case, so "Overloaded_error" keeps its own words and isn't retried. A network
  // reason shows up in the detail alone.
  const Case cases[] = {
      {ClaudeError::api(401, "authentication_error", "invalid x-api-key", "req_1"),
       {"authentication_error",
        "Your API key was rejected. Check it in Settings → Claude, or create a new one in the Anthropic "
        "Console.",
        "invalid x-api-key (request req_1)", false}},
      {ClaudeError::api(402, "billing_error", "credit balance is too low"),
       {"billing_error",
        "Your Anthropic account has a billing problem. Check Plans & Billing in the Anthropic Console.",
        "credit balance is too low", false}},
      {ClaudeError::api(403, "permission_error", "no access to this model"),
       {"permission_error", "This API key isn't allowed to do that: no access to this model",
        "no access to this model", false}},
      {ClaudeError::api(404, "not_found_error", "model: claude-x"),
       {"not_found_error", "That model isn't available to your account. Pick another model.",
        "model: claude-x", false}},
      {ClaudeError::api(413, "request_too_large", "Request exceeds the maximum size"),
       {"request_too_large",
        "This conversation or its attachments are too large to send. Remove an attachment or start a new "
        "chat.",
        "Request exceeds the maximum size", false}},
      {ClaudeError::api(429, "rate_limit_error", "slow down"),
       {"rate_limit_error", "You've hit your rate limit. Wait a moment and try again.", "slow down", true}},
      {ClaudeError::api(529, "overloaded_error", "Overloaded"),
       {"overloaded_error", kOverloaded, "Overloaded", true}},
      // 529 of another type, and any status of 500 and above whatever its type.
      {ClaudeError::api(529, "api_error", "Overloaded"), {"api_error", kTemporary, "Overloaded", true}},
      {ClaudeError::api(503, "overloaded_error", "busy"), {"overloaded_error", kTemporary, "busy", true}},
      {ClaudeError::api(501, "api_error", "HTTP 501"), {"api_error", kTemporary, "HTTP 501", false}},
      // Below 500: the API's own words, unchanged.
      {ClaudeError::api(400, "invalid_request_error", "messages: roles must alternate", "req_2"),
       {"invalid_request_error", "messages: roles must alternate",
        "messages: roles must alternate (request req_2)", false}},
      {ClaudeError::api(409, "api_error", "conflict"), {"api_error", "conflict", "conflict", true}},
      {ClaudeError::stream("overloaded_error", "Overloaded"),
       {"overloaded_error", kOverloaded, "Overloaded", true}},
      {ClaudeError::stream("Overloaded_error", "Overloaded"),
       {"Overloaded_error", "Overloaded", "Overloaded", false}},
      {ClaudeError::stream("api_error", "Internal server error"),
       {"api_error", "Internal server error", "Internal server error", true}},
      {ClaudeError::stream("rate_limit_error", "slow"), {"rate_limit_error", "slow", "slow", true}},
      {ClaudeError::stream("decode_error", "unreadable stream event: EOF while parsing a value"),
       {"decode_error", "unreadable stream event: EOF while parsing a value",
        "unreadable stream event: EOF while parsing a value", false}},
      {ClaudeError::network("The response ended early."),
       {"network_error", "Couldn't reach the Claude API. Check this computer's internet connection.",
        "The response ended early.", true}},
      {ClaudeError::network("The connection stalled (no data for 2 minutes)."),
       {"network_error", "Couldn't reach the Claude API. Check this computer's internet connection.",
        "The connection stalled (no data for 2 minutes).", true}},
      {ClaudeError::cancelled(), {"cancelled", "Stopped.", "Stopped.", false}},
  };
  for (const auto& c : cases) {
    // The kind repeats between rows, so the detail is added to tell which row failed.
    SCOPED_TRACE(c.info.kind + ": " + c.info.detail);
    EXPECT_EQ(api_error_message(c.error), c.info.message);
    EXPECT_EQ(error_detail(c.error), c.info.detail);
    EXPECT_EQ(is_retryable(c.error), c.info.retryable);
    // The whole struct is compared too, so error_info can't drift from the three functions checked
    // above.
    EXPECT_EQ(error_info(c.error), c.info);
  }
}

TEST(ClaudeErrors, RetryableStatuses) {
  // The sweep catches a status that becomes retryable by accident, such as 501 or 505 through a
  // blanket rule for 500 and above.
  for (int status = 100; status < 600; ++status) {
    SCOPED_TRACE(status);
    const bool expected = status == 408 || status == 409 || status == 429 || status == 500 || status == 502 ||
                          status == 503 || status == 504 || status == 529;
    // The type stays api_error, which is retryable in a stream error; with a status present, the
    // status decides instead.
    EXPECT_EQ(is_retryable(ClaudeError::api(static_cast<std::uint16_t>(status), "api_error", "x")), expected);
  }
}

TEST(ClaudeErrors, ErrorInfoJsonKeepsItsMemberOrder) {
  const ErrorInfo info = error_info(ClaudeError::stream("overloaded_error", "Overloaded"));
  // A plain nlohmann::json object sorts its keys and would put "detail" first, so this text holds
  // only while the order kind, message, detail, retryable is kept on purpose.
  EXPECT_EQ(to_json(info).dump(), R"({"kind":"overloaded_error","message":")" + std::string(kOverloaded) +
                                      R"(","detail":"Overloaded","retryable":true})");
}

}  // namespace
}  // namespace quib::claude
