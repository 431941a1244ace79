/*
 * Sends a message request to Claude, feeds the streamed answer to a sink and tries again after
 * passing failures. stream_message owns the reply and calls run_call, which makes an Attempt per
 * try; that one starts the transfer, waits for the head and then reads an event stream or an error
 * body. Waits go through one Waiter, whose wake-up mutex is also held while the transfer's inbox
 * is read. A try is repeated only while the reply has not started, because events already given to
 * the sink cannot be taken back.
 */
#include "claude/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "base/error.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"
#include "claude/base_url.hpp"

namespace quib::claude {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr const char* kStalled = "The connection stalled (no data for 2 minutes).";
constexpr const char* kEndedEarly = "The response ended early.";
constexpr const char* kNoAnswer = "The server closed the connection without an answer.";
constexpr const char* kDecodeErrorType = "decode_error";
constexpr const char* kEventTooLarge = "unreadable stream event: an event is larger than 16 MiB";
constexpr const char* kApiErrorType = "api_error";
constexpr const char* kHttpStatus = "HTTP {}";
constexpr const char* kInternalErrorType = "internal_error";
constexpr const char* kInternalError = "internal error: {}";

constexpr int kAttempts = 3;
// The longest wait for the next piece of an answer.
constexpr auto kStallLimit = std::chrono::seconds(120);
// The most of an HTTP error answer's body that is read.
constexpr std::size_t kErrorBodyLimit = 1 << 20;
constexpr std::uint64_t kRetryAfterCapSeconds = 60;

// How an attempt failed. `retry_after` is in seconds and is set only from the header of an HTTP
// error answer.
struct Failure {
  ClaudeError error;
  std::optional<std::uint64_t> retry_after;
};

enum class Woke { Ready, Cancelled, Deadline };

// Everything one call waits with: its wake-up, the cancel watch and the clock.
class Waiter {
 public:
  Waiter(const ClaudeClient& client, const CancelReceiver& cancel)
      : wakeup_(std::make_shared<Wakeup>()),
        clock_(client.clock()),
        cancel_(cancel),
        subscription_(cancel.subscribe(wakeup_)) {}

  const std::shared_ptr<Wakeup>& wakeup() const { return wakeup_; }
  Clock& clock() { return clock_; }

  // With `lock` held on the wake-up's mutex: waits until `ready()`, a change
  // of the cancel watch or the deadline. A cancel wins over everything else.
  template <class Ready>
  Woke wait(std::unique_lock<std::mutex>& lock, Clock::TimePoint deadline, Ready&& ready) {
    // The cancel watch is part of the condition, so a cancel ends the wait even when `ready()`
    // stays false.
    const bool woke =
        clock_.wait_until(wakeup_, lock, deadline, [&] { return cancel_.changed_or_closed() || ready(); });
    // Asked again after the wait, so a cancel that arrives together with data or at the deadline
    // is still reported as Cancelled.
    if (cancel_.changed_or_closed()) return Woke::Cancelled;
    return woke ? Woke::Ready : Woke::Deadline;
  }

 private:
  // Must stay declared before `subscription_`: members are built in this order, and the
  // subscription is made with the wake-up.
  std::shared_ptr<Wakeup> wakeup_;
  Clock& clock_;
  // Only a reference is kept, so the caller's receiver has to outlive the Waiter.
  const CancelReceiver& cancel_;
  CancelReceiver::Subscription subscription_;
};

bool is_blank_byte(char c) {
  return c == ' ' || c == '\t';
}

// A header value that passes the byte rule of "retry-after" and "request-id".
std::optional<std::string> visible_header(const HttpInbox& inbox, std::string_view name) {
  const std::string* value = inbox.header(name);
  if (!value || !is_header_value(*value)) return std::nullopt;
  return *value;
}

class Attempt {
 public:
  Attempt(const ClaudeClient& client, Waiter& waiter, MessageReply& reply, const StreamSink& sink)
      : client_(client), waiter_(waiter), reply_(reply), sink_(sink) {}

  // Runs one request; nothing on success.
  std::optional<Failure> run(HttpRequest request) {
    HttpTransfer transfer = client_.web_client().start(std::move(request), waiter_.wakeup());
    std::unique_lock lock(waiter_.wakeup()->mutex);  // released before `transfer` is dropped
    HttpInbox& inbox = transfer.inbox(lock);
    // No deadline here: the stall limit applies once the head has arrived, and until then only a
    // cancel or the end of the transfer stops the wait.
    if (waiter_.wait(lock, Clock::kNever, [&] { return inbox.head || inbox.done; }) == Woke::Cancelled) {
      return Failure{ClaudeError::cancelled(), std::nullopt};
    }
    // The transfer ended without a head, so there is no status to judge; its own error text is
    // used if it has one.
    if (!inbox.head) {
      return Failure{ClaudeError::network(inbox.error.empty() ? kNoAnswer : inbox.error), std::nullopt};
    }
    if (inbox.status < 200 || inbox.status > 299) return read_error_answer(transfer, lock);
    return read_stream(transfer, lock);
  }

 private:
  // Worked out anew for each wait, so it limits the gap between two pieces and not the whole
  // answer: a stream may run for an hour if no gap reaches 120 seconds.
  Clock::TimePoint next_deadline() { return waiter_.clock().now() + kStallLimit; }

  // An HTTP error answer: its body is read under the same cancel watch and
  // time limit as a stream, and at most kErrorBodyLimit of it.
  std::optional<Failure> read_error_answer(HttpTransfer& transfer, std::unique_lock<std::mutex>& lock) {
    HttpInbox& inbox = transfer.inbox(lock);
    // Clamped before narrowing, so a status outside 16 bits cannot wrap into a different,
    // plausible one.
    const auto status = static_cast<std::uint16_t>(std::clamp<long>(inbox.status, 0, 65535));
    std::optional<std::uint64_t> retry_after;
    if (auto value = visible_header(inbox, "retry-after")) retry_after = parse_retry_after(*value);
    std::optional<std::string> request_id = visible_header(inbox, "request-id");

    std::string body;
    while (true) {
      const Woke woke =
          waiter_.wait(lock, next_deadline(), [&] { return !inbox.chunks.empty() || inbox.done; });
      if (woke == Woke::Cancelled) return Failure{ClaudeError::cancelled(), std::nullopt};
      if (woke == Woke::Deadline) break;  // stalled: what arrived so far
      for (const std::string& chunk : transfer.take_chunks(lock)) {
        // The body never grows beyond the limit, so the subtraction cannot wrap. With 1,048,000
        // bytes held, 576 more are taken from the next chunk and the rest is dropped.
        body.append(chunk, 0, std::min(chunk.size(), kErrorBodyLimit - body.size()));
      }
      if (body.size() >= kErrorBodyLimit) break;
      // `done` counts only once no chunk is waiting, otherwise the last pieces of the body could
      // be lost.
      if (inbox.chunks.empty() && inbox.done) {
        if (!inbox.ok) body.clear();  // a failed read counts as an empty body
        break;
      }
    }
    return Failure{api_error_from_body(status, lossy_utf8(body), std::move(request_id)), retry_after};
  }

  std::optional<Failure> read_stream(HttpTransfer& transfer, std::unique_lock<std::mutex>& lock) {
    HttpInbox& inbox = transfer.inbox(lock);
    ReplyAssembler assembler(reply_);
    SseDecoder decoder;
    std::vector<SseEvent> events;
    while (true) {
      const Woke woke =
          waiter_.wait(lock, next_deadline(), [&] { return !inbox.chunks.empty() || inbox.done; });
      if (woke == Woke::Cancelled) return Failure{ClaudeError::cancelled(), std::nullopt};
      if (woke == Woke::Deadline) return Failure{ClaudeError::network(kStalled), std::nullopt};
      if (!inbox.chunks.empty()) {
        std::deque<std::string> chunks = transfer.take_chunks(lock);
        // Decoding and the sink run without the mutex, so a slow sink does not keep the transfer
        // from delivering more.
        lock.unlock();
        for (const std::string& chunk : chunks) {
          events.clear();
          const bool fits = decoder.feed(chunk, events);
          // Events completed before the size limit was hit are handled before `fits` is looked at,
          // so a message that stopped within this same chunk still succeeds.
          for (const SseEvent& event : events) {
            if (auto error = assembler.handle(event, sink_)) return Failure{std::move(*error), std::nullopt};
          }
          if (reply_.stopped) return std::nullopt;  // the rest of the body is not read
          if (!fits) {
            return Failure{ClaudeError::stream(kDecodeErrorType, kEventTooLarge), std::nullopt};
          }
        }
        lock.lock();
        continue;
      }
      // Reached only with `done` set and no chunk left, so everything that arrived has been
      // decoded by now.
      if (!inbox.ok) return Failure{ClaudeError::network(inbox.error), std::nullopt};
      if (reply_.stopped) return std::nullopt;
      // A body that closes in good order is still a failure when the message itself was not
      // finished.
      return Failure{ClaudeError::network(kEndedEarly), std::nullopt};
    }
  }

  const ClaudeClient& client_;
  Waiter& waiter_;
  MessageReply& reply_;
  const StreamSink& sink_;
};

std::uint64_t retry_delay_ms(const Failure& failure, int attempt, std::int64_t wall_ms) {
  // The server's wish replaces the backoff, up to the cap: 5 gives 5000 ms and 300 gives 60000 ms.
  if (failure.retry_after) return std::min(*failure.retry_after, kRetryAfterCapSeconds) * 1000;
  // Spreads out clients that failed together by 0 to 249 ms, taken from the clock: 1,620 ms gives
  // 620 and then 120. A negative time gives 0, since the cast would turn a negative remainder into
  // a huge number.
  const std::uint64_t jitter = wall_ms < 0 ? 0 : static_cast<std::uint64_t>(wall_ms % 1000) % 250;
  // Doubles per attempt: 1000 ms after the first, 2000 ms after the second. `attempt` counts from
  // 1; 0 would make the shift count negative.
  return (1000ull << (attempt - 1)) + jitter;
}

StreamResult run_call(const ClaudeClient& client, const Secret& api_key, const json& body,
                      const std::vector<std::string>& betas, const CancelReceiver& cancel,
                      const StreamSink& sink, MessageReply& reply) {
  Waiter waiter(client, cancel);
  // Serialised once and shared, so each attempt sends the same bytes without copying the body.
  const auto body_text = std::make_shared<const std::string>(dump_json(body));
  const std::string url = client.base_url() + kMessagesPath;

  for (int attempt = 1;; ++attempt) {
    // Clears what a failed attempt left behind, so its parts do not mix with the next answer.
    reply = MessageReply{};
    std::optional<Failure> failure;
    // A call cancelled beforehand ends here without sending a request.
    if (cancel.stopped()) {
      failure = Failure{ClaudeError::cancelled(), std::nullopt};
    } else {
      HttpRequest request{"POST", url, api_headers(api_key, betas), body_text};
      failure = Attempt(client, waiter, reply, sink).run(std::move(request));
    }
    if (!failure) return StreamResult{std::move(reply), std::nullopt};
    // On the last attempt the failure is returned at once, with no Retrying event and no wait.
    if (!is_retryable(failure->error) || reply.has_started || attempt == kAttempts) {
      return StreamResult{std::move(reply), std::move(failure->error)};
    }

    const std::uint64_t delay = retry_delay_ms(*failure, attempt, waiter.clock().wall_ms());
    // Sent before the wait, with its length and the number of the coming attempt, which is 2 after
    // the first failure.
    sink(StreamEvent{StreamEvent::Retrying{api_error_message(failure->error), delay,
                                           static_cast<std::uint32_t>(attempt + 1)}});
    std::unique_lock lock(waiter.wakeup()->mutex);
    const auto until = waiter.clock().now() + milliseconds(delay);
    // Nothing can become ready here, so the wait ends at the deadline or on a cancel; the user
    // need not sit out a 60-second delay.
    if (waiter.wait(lock, until, [] { return false; }) == Woke::Cancelled) {
      return StreamResult{std::move(reply), ClaudeError::cancelled()};
    }
  }
}

}  // namespace

ClaudeClient::ClaudeClient(ClaudeClientOptions options)
    : base_url_(without_trailing_slashes(options.base_url)),
      conversations_dir_(std::move(options.conversations_dir)),
      models_time_limit_(options.models_time_limit),
      clock_(options.clock ? std::move(options.clock) : system_clock()) {
  HttpClientOptions http;
  http.user_agent = fmt::format("QuibOS/{}", kVersion);
  http.default_headers = {{"accept", "*/*"}};
  http.connect_timeout = std::chrono::seconds(20);
  // Uses the member, which the initializer list has already set, so the pins match the URL that
  // requests are built from.
  http.resolve = loopback_pins(base_url_);
  http.ca_bundle = std::move(options.ca_bundle);
  web_client_ = std::make_unique<HttpClient>(std::move(http));
}

ClaudeClientOptions session_client_options(const Layout& layout) {
  ClaudeClientOptions options;
  options.base_url = base_url_from_environment();
  options.conversations_dir = layout.conversations();
  return options;
}

// Accepts printable ASCII and tab. Line breaks are refused, as they would end the header and begin
// another; an empty value passes.
bool is_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    // `char` may be signed, so bytes from 128 up are compared as unsigned and fail the range.
    const auto b = static_cast<unsigned char>(c);
    return (b >= 32 && b <= 126) || b == '\t';
  });
}

HttpHeaders api_headers(const Secret& api_key, const std::vector<std::string>& betas) {
  HttpHeaders headers;
  // A key with a byte no header may carry is left out, and the request goes without it.
  if (is_header_value(api_key.view())) headers.push_back({"x-api-key", api_key});
  headers.push_back({"anthropic-version", kAnthropicVersion});
  headers.push_back({"content-type", "application/json"});
  if (!betas.empty()) {
    std::string joined;
    for (const std::string& beta : betas) {
      if (!joined.empty()) joined += ',';
      joined += beta;
    }
    // The rule is applied to the joined list, such as "a,b", so one unfit name drops the whole
    // header.
    if (is_header_value(joined)) headers.push_back({"anthropic-beta", std::move(joined)});
  }
  return headers;
}

// Starts from a general error, such as type "api_error" with message "HTTP 503", and replaces each
// part the body gives as text. An HTML page or an empty body therefore still yields a usable
// error.
ClaudeError api_error_from_body(std::uint16_t status, std::string_view body,
                                std::optional<std::string> request_id) {
  // With exceptions off, text that is not JSON gives a discarded value, which the next line turns
  // into null.
  const json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
  const json value = parsed.is_discarded() ? json() : parsed;
  std::string type = kApiErrorType;
  std::string message = fmt::format(kHttpStatus, status);
  if (value.is_object()) {
    if (auto e = value.find("error"); e != value.end() && e->is_object()) {
      if (auto t = e->find("type"); t != e->end() && t->is_string()) type = t->get<std::string>();
      if (auto m = e->find("message"); m != e->end() && m->is_string()) message = m->get<std::string>();
    }
    if (auto id = value.find("request_id"); id != value.end() && id->is_string()) {
      // An id in the body wins over the one from the header.
      request_id = id->get<std::string>();
    }
  }
  return ClaudeError::api(status, std::move(type), std::move(message), std::move(request_id));
}

// Reads whole seconds only: " +30 " gives 30, while "1.5", "-1" and the date form of the header
// give nothing, so the caller falls back to its own backoff.
std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  if (!is_header_value(value)) return std::nullopt;
  while (!value.empty() && is_blank_byte(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_blank_byte(value.back())) value.remove_suffix(1);
  // std::from_chars accepts no leading "+", so one is removed here; a second one fails the digit
  // test.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() ||
      !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // The digits are already checked, so this catches a number too large for 64 bits.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return seconds;
}

StreamResult stream_message(const ClaudeClient& client, const Secret& api_key, const json& body,
                            const std::vector<std::string>& betas, const CancelReceiver& cancel,
                            const StreamSink& sink) {
  // Declared outside the try block so that the handler can still return what had arrived before
  // the exception.
  MessageReply reply;
  try {
    return run_call(client, api_key, body, betas, cancel, sink, reply);
  } catch (const std::exception& e) {
    // Nothing may unwind out of the call; the reply so far is kept.
    return StreamResult{std::move(reply),
                        ClaudeError::stream(kInternalErrorType, fmt::format(kInternalError, e.what()))};
  }
}

}  // namespace quib::claude
