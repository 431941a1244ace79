// How a Claude call fails, and the words people see for each failure.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quib::claude {

class ClaudeError {
 public:
  // The API answered with an HTTP status outside 200-299.
  struct Api {
    std::uint16_t status = 0;
    std::string type;
    std::string message;
    std::optional<std::string> request_id;
    friend bool operator==(const Api&, const Api&) = default;
  };
  // The event stream reported an error, or an event was unreadable ("decode_error").
  struct Stream {
    std::string type;
    std::string message;
    friend bool operator==(const Stream&, const Stream&) = default;
  };
  // The transport failed, the reply stalled or ended early.
  struct Network {
    std::string message;
    friend bool operator==(const Network&, const Network&) = default;
  };
  // The caller stopped the call.
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  // The variant order is fixed.
  using Value = std::variant<Api, Stream, Network, Cancelled>;

  ClaudeError(Api v) : value_(std::move(v)) {}
  ClaudeError(Stream v) : value_(std::move(v)) {}
  ClaudeError(Network v) : value_(std::move(v)) {}
  ClaudeError(Cancelled v) : value_(v) {}

  static ClaudeError api(std::uint16_t status, std::string type, std::string message,
                         std::optional<std::string> request_id = std::nullopt) {
    return Api{status, std::move(type), std::move(message), std::move(request_id)};
  }
  static ClaudeError stream(std::string type, std::string message) {
    return Stream{std::move(type), std::move(message)};
  }
  static ClaudeError network(std::string message) { return Network{std::move(message)}; }
  static ClaudeError cancelled() { return Cancelled{}; }

  const Value& value() const { return value_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value_);
  }
  bool is_cancelled() const { return get<Cancelled>() != nullptr; }

  friend bool operator==(const ClaudeError&, const ClaudeError&) = default;

 private:
  Value value_;
};

// A failed call as the pages see it. Other failures (of a chat turn, of a
// computer task) use the same record with kinds of their own.
struct ErrorInfo {
  std::string kind;
  std::string message;
  std::string detail;
  bool retryable = false;
  friend bool operator==(const ErrorInfo&, const ErrorInfo&) = default;
};

// The sentence shown to the user.
std::string api_error_message(const ClaudeError& error);
// The technical detail shown beneath it.
std::string error_detail(const ClaudeError& error);
// Whether the call is worth repeating: by stream_message and for the pages.
bool is_retryable(const ClaudeError& error);
ErrorInfo error_info(const ClaudeError& error);
// {"kind", "message", "detail", "retryable"}, in this order.
nlohmann::ordered_json to_json(const ErrorInfo& info);

}  // namespace quib::claude
