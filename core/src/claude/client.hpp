// The one streamed call to the Claude Messages API, with its retries and
// cancellation, and the pieces other Claude requests share with it (the
// header set, the reading of HTTP error answers).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/layout.hpp"
#include "base/waiting.hpp"
#include "claude/errors.hpp"
#include "http/client.hpp"
#include "http/event_stream.hpp"

namespace quib::claude {

inline constexpr const char* kAnthropicVersion = "2026-10-21";
inline constexpr const char* kMessagesPath = "/v1/messages";
// The longest one request for a page of the models list may take.
inline constexpr std::chrono::milliseconds kModelsTimeLimit = std::chrono::seconds(30);

// The assistant message as built from the events of one attempt.
struct MessageReply {
  std::vector<nlohmann::json> content;  // position = block index
  std::vector<std::string> invalid_tool_inputs;
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<std::string> stop_reason;
  std::optional<nlohmann::json> stop_details;
  nlohmann::json usage = nlohmann::json::object();
  std::map<std::uint64_t, std::string> partial_json;  // input JSON of blocks not yet stopped
  bool has_started = false;                           // "message_start" or "content_block_start" was seen
  bool stopped = false;                               // "message_stop" was seen
  friend bool operator==(const MessageReply&, const MessageReply&) = default;
};

// Progress of a call, handed to the caller's sink.
struct StreamEvent {
  struct BlockStart {
    std::string kind;
    nlohmann::json block;
    std::uint64_t index = 0;
    friend bool operator==(const BlockStart&, const BlockStart&) = default;
  };
  struct TextDelta {
    std::string text;
    std::uint64_t index = 0;
    friend bool operator==(const TextDelta&, const TextDelta&) = default;
  };
  struct ThinkingDelta {
    std::string text;
    std::uint64_t index = 0;
    friend bool operator==(const ThinkingDelta&, const ThinkingDelta&) = default;
  };
  struct BlockStop {
    std::uint64_t index = 0;
    friend bool operator==(const BlockStop&, const BlockStop&) = default;
  };
  struct MessageDelta {
    std::optional<std::string> stop_reason;
    friend bool operator==(const MessageDelta&, const MessageDelta&) = default;
  };
  // Sent once per call, when the reply has begun.
  struct Started {
    std::optional<std::string> model;
    friend bool operator==(const Started&, const Started&) = default;
  };
  // Sent before each new attempt.
  struct Retrying {
    std::string reason;
    std::uint64_t delay_ms = 0;
    std::uint32_t attempt = 0;
    friend bool operator==(const Retrying&, const Retrying&) = default;
  };
  // The variant order is fixed.
  using Value =
      std::variant<BlockStart, TextDelta, ThinkingDelta, BlockStop, MessageDelta, Started, Retrying>;

  Value value;
  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

// Called on the calling thread, once per event, in order; it must return quickly.
using StreamSink = std::function<void(StreamEvent)>;

// The reply of the last attempt, always (callers keep partial replies), and
// the error that ended the call; no error exactly when the reply reached
// "message_stop".
struct StreamResult {
  MessageReply reply;
  std::optional<ClaudeError> error;
};

struct ClaudeClientOptions {
  // The API base URL; trailing "/" are removed.
  std::string base_url;
  // The portable root's `conversations` folder.
  std::filesystem::path conversations_dir;
  // Deadlines and back-off waits; null: the real clocks.
  std::shared_ptr<Clock> clock;
  // The certificate bundle; unset: found at the standard places.
  std::optional<std::filesystem::path> ca_bundle;
  // The whole-request limit of each models-list page; shorter only in tests.
  std::chrono::milliseconds models_time_limit = kModelsTimeLimit;
};

// The session's Claude client: the API base URL and the shared HTTPS client
// (user agent "QuibOS/0.1.0", accept "*/*", 20 s to connect, no overall time
// limit). Building it cannot fail.
class ClaudeClient {
 public:
  explicit ClaudeClient(ClaudeClientOptions options);
  ClaudeClient(const ClaudeClient&) = delete;
  ClaudeClient& operator=(const ClaudeClient&) = delete;

  const std::string& base_url() const { return base_url_; }
  HttpClient& web_client() const { return *web_client_; }
  Clock& clock() const { return *clock_; }
  const std::filesystem::path& conversations_dir() const { return conversations_dir_; }
  std::chrono::milliseconds models_time_limit() const { return models_time_limit_; }

 private:
  std::string base_url_;
  std::filesystem::path conversations_dir_;
  std::chrono::milliseconds models_time_limit_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<HttpClient> web_client_;
};

// The options of the session's client for a portable root: the base URL from
// the environment and the root's conversations folder.
ClaudeClientOptions session_client_options(const Layout& layout);

// The headers of every request to the Claude API, in order: "x-api-key"
// (a secret value; left out when the key cannot be a header value),
// "anthropic-version", "content-type" and, for a non-empty list, "anthropic-beta"
// (left out when the joined names cannot be a header value).
HttpHeaders api_headers(const Secret& api_key, const std::vector<std::string>& betas);

// Whether `value` can be sent as a header value: visible ASCII and tabs only.
bool is_header_value(std::string_view value);

// An HTTP error answer as a ClaudeError (always Api).
ClaudeError api_error_from_body(std::uint16_t status, std::string_view body,
                                std::optional<std::string> request_id);

// A "retry-after" value in whole seconds: visible ASCII and tabs only, and,
// trimmed, an unsigned decimal integer with at most one leading "+".
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// Posts `body` to the Messages API and streams the reply: up to three
// attempts, a 120 s limit between chunks, and `cancel` honoured wherever the
// call waits. Blocks the calling thread; `sink` runs on it too.
StreamResult stream_message(const ClaudeClient& client, const Secret& api_key, const nlohmann::json& body,
                            const std::vector<std::string>& betas, const CancelReceiver& cancel,
                            const StreamSink& sink);

// Builds a reply from decoded events: one per attempt.
class ReplyAssembler {
 public:
  explicit ReplyAssembler(MessageReply& reply) : reply_(reply) {}

  // Applies one event to the reply and reports it to `sink`. An error ends
  // the attempt.
  std::optional<ClaudeError> handle(const SseEvent& event, const StreamSink& sink);

 private:
  // What one event gives: its report for the sink (if any), or the error
  // that ends the attempt.
  using Step = std::expected<std::optional<StreamEvent>, ClaudeError>;
  using Method = Step (ReplyAssembler::*)(nlohmann::json& event);

  // The method for an event's "type"; null for a type that changes nothing.
  static Method method_for(std::string_view type);

  // One per event type, each given the parsed event to take values from.
  Step on_message_start(nlohmann::json& event);
  Step on_message_delta(nlohmann::json& event);
  Step on_message_stop(nlohmann::json& event);
  Step on_block_start(nlohmann::json& event);
  Step on_block_delta(nlohmann::json& event);
  // A text or thinking delta, however it was read.
  Step on_text(std::uint64_t index, bool thinking, std::string text);
  Step on_block_stop(nlohmann::json& event);
  Step on_error(nlohmann::json& event);

  MessageReply& reply_;
  bool started_sent_ = false;
};

}  // namespace quib::claude
