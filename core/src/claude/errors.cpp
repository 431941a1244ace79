/*
 * Turns a ClaudeError into the strings and the flag that callers show or act on. Four visitors,
 * one for each question, are applied to the error's variant with std::visit, and each has an
 * overload for Api, Stream, Network and Cancelled, so a new alternative won't compile until it has
 * been answered in all four. error_info puts the four answers about one error into a record, and
 * to_json writes that record out. No state is kept, so the functions can be called in any order.
 */
#include "claude/errors.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace quib::claude {
namespace {

// The user's sentences, one per row of the error table.
namespace text {
constexpr const char* kKeyRejected =
    "Your API key was rejected. Check it in Settings → Claude, or create a new one in the Anthropic Console.";
constexpr const char* kBilling =
    "Your Anthropic account has a billing problem. Check Plans & Billing in the Anthropic Console.";
// Must keep its single placeholder, which MessageOf fills with the API's own message.
constexpr const char* kNotAllowed = "This API key isn't allowed to do that: {}";
constexpr const char* kModelUnavailable = "That model isn't available to your account. Pick another model.";
constexpr const char* kTooLarge =
    "This conversation or its attachments are too large to send. Remove an attachment or start a new chat.";
constexpr const char* kRateLimit = "You've hit your rate limit. Wait a moment and try again.";
constexpr const char* kOverloaded =
    "Claude is temporarily overloaded. Try again in a moment, or switch to a different model.";
constexpr const char* kTemporary = "Anthropic's API had a temporary problem. Try again in a moment.";
constexpr const char* kUnreachable =
    "Couldn't reach the Claude API. Check this computer's internet connection.";
constexpr const char* kStopped = "Stopped.";
constexpr const char* kWithRequestId = "{} (request {})";
}  // namespace text

// Shared by MessageOf and RetryableOf, so that an overload reported inside the stream is worded
// and retried like one answered with status 529.
constexpr const char* kOverloadedType = "overloaded_error";

struct MessageOf {
  std::string operator()(const ClaudeError::Api& e) const {
    switch (e.status) {
      case 401:
        return text::kKeyRejected;
      case 402:
        return text::kBilling;
      case 403:
        return fmt::format(text::kNotAllowed, e.message);
      case 404:
        return text::kModelUnavailable;
      case 413:
        return text::kTooLarge;
      case 429:
        return text::kRateLimit;
      default:
        break;
    }
    // Has to come before the test for 500 and above, which also covers 529: with another type, a
    // 529 gets the temporary-problem sentence instead.
    if (e.status == 529 && e.type == kOverloadedType) return text::kOverloaded;
    if (e.status >= 500) return text::kTemporary;
    // Statuses with no sentence of their own, such as 400, show the API's message unchanged.
    return e.message;
  }
  std::string operator()(const ClaudeError::Stream& e) const {
    // A stream error carries no status, so its type alone decides.
    return e.type == kOverloadedType ? std::string(text::kOverloaded) : e.message;
  }
  std::string operator()(const ClaudeError::Network&) const { return text::kUnreachable; }
  std::string operator()(const ClaudeError::Cancelled&) const { return text::kStopped; }
};

struct DetailOf {
  std::string operator()(const ClaudeError::Api& e) const {
    return e.request_id ? fmt::format(text::kWithRequestId, e.message, *e.request_id) : e.message;
  }
  std::string operator()(const ClaudeError::Stream& e) const { return e.message; }
  std::string operator()(const ClaudeError::Network& e) const { return e.message; }
  std::string operator()(const ClaudeError::Cancelled&) const { return text::kStopped; }
};

struct RetryableOf {
  bool operator()(const ClaudeError::Api& e) const {
    // An exact list, not a range: 501 gives false, although MessageOf words it like the other
    // statuses from 500 up.
    switch (e.status) {
      case 408:
      case 409:
      case 429:
      case 500:
      case 502:
      case 503:
      case 504:
      case 529:
        return true;
      default:
        return false;
    }
  }
  bool operator()(const ClaudeError::Stream& e) const {
    // Other types, "decode_error" among them, are not repeated.
    return e.type == "api_error" || e.type == kOverloadedType || e.type == "rate_limit_error";
  }
  bool operator()(const ClaudeError::Network&) const { return true; }
  bool operator()(const ClaudeError::Cancelled&) const { return false; }
};

struct KindOf {
  // API and stream errors pass on the type they carry, while the two kinds below have none and get
  // fixed names.
  std::string operator()(const ClaudeError::Api& e) const { return e.type; }
  std::string operator()(const ClaudeError::Stream& e) const { return e.type; }
  std::string operator()(const ClaudeError::Network&) const { return "network_error"; }
  std::string operator()(const ClaudeError::Cancelled&) const { return "cancelled"; }
};

}  // namespace

std::string api_error_message(const ClaudeError& error) {
  return std::visit(MessageOf{}, error.value());
}

std::string error_detail(const ClaudeError& error) {
  return std::visit(DetailOf{}, error.value());
}

bool is_retryable(const ClaudeError& error) {
  return std::visit(RetryableOf{}, error.value());
}

ErrorInfo error_info(const ClaudeError& error) {
  // The values fill ErrorInfo by position, and three of them are strings, so swapping two would
  // still compile.
  return ErrorInfo{std::visit(KindOf{}, error.value()), api_error_message(error), error_detail(error),
                   is_retryable(error)};
}

nlohmann::ordered_json to_json(const ErrorInfo& info) {
  // The ordered type keeps the members as they are inserted below; plain nlohmann::json would sort
  // them by name.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["kind"] = info.kind;
  out["message"] = info.message;
  out["detail"] = info.detail;
  out["retryable"] = info.retryable;
  return out;
}

}  // namespace quib::claude
