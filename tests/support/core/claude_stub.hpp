// The loopback Claude stand-in: an HTTP server on 127.0.0.1 that answers
// each request with the next scripted reply (event streams, error answers,
// stalls, cut-offs), each GET of the models list with the next scripted
// page of its own script, and records every request it receives with its
// query; and a manual clock, so that deadlines and back-off waits pass
// without waiting.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/waiting.hpp"

namespace httplib {
class Server;
}

namespace quib::claude {
struct StreamEvent;
class ClaudeError;
// Readable test failure messages.
void PrintTo(const StreamEvent& event, std::ostream* out);
void PrintTo(const ClaudeError& error, std::ostream* out);
}  // namespace quib::claude

namespace quib::test {

// One part of a scripted answer body.
struct StubPiece {
  enum class Kind {
    Bytes,    // written and flushed as one chunk
    Stall,    // waits until release() or the end of the stand-in
    CutOff,   // closes the connection in the middle of the body
    Endless,  // repeats `bytes` until the client goes away
  };
  Kind kind = Kind::Bytes;
  std::string bytes;

  static StubPiece data(std::string bytes) { return {Kind::Bytes, std::move(bytes)}; }
  static StubPiece stall() { return {Kind::Stall, {}}; }
  static StubPiece cut_off() { return {Kind::CutOff, {}}; }
  static StubPiece endless(std::string pattern) { return {Kind::Endless, std::move(pattern)}; }
};

struct StubReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  bool stall_before_head = false;  // waits like a Stall piece before answering at all
  std::vector<StubPiece> body;     // then the body ends normally unless a piece ended it

  // A 200 event stream; each text is written as one chunk.
  static StubReply events(std::vector<std::string> chunks);
  // An error answer with a JSON body.
  static StubReply error(int status, std::string body,
                         std::vector<std::pair<std::string, std::string>> headers = {});
  StubReply& then(StubPiece piece) {
    body.push_back(std::move(piece));
    return *this;
  }
};

struct StubRequest {
  std::string method;
  std::string path;  // without the query
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  // The query's parameters, decoded, by name (a repeated name keeps its order).
  std::vector<std::pair<std::string, std::string>> query;
  // When the whole request had arrived.
  std::chrono::steady_clock::time_point received;

  // The value of a header (names compared without case).
  std::optional<std::string> header(std::string_view name) const;
  // The first value of a query parameter.
  std::optional<std::string> query_value(std::string_view name) const;
};

class ClaudeStub {
 public:
  ClaudeStub();
  ~ClaudeStub();
  ClaudeStub(const ClaudeStub&) = delete;
  ClaudeStub& operator=(const ClaudeStub&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  int port() const { return port_; }

  // Answers the next request that has no reply yet. A request beyond the
  // script gets a 500 answer.
  void push(StubReply reply);
  // Answers every request beyond the script (in place of the 500 answer).
  void set_fallback(StubReply reply);
  // The same for GET /v1/models, which has a script of its own: its pages
  // are never given to another request, nor other replies to it.
  void push_models_page(StubReply page);
  void set_models_fallback(StubReply page);
  std::vector<StubRequest> requests() const;
  std::size_t request_count() const;

  // Waits until `count` stall points have been reached in all; false when
  // that takes longer than a few seconds (a broken test, not a timing check).
  bool wait_for_stalls(std::size_t count);
  // Lets every waiting stall go on.
  void release();

 private:
  void answer(const void* request, void* response);
  void stall_point();

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  // What answers one kind of request: the scripted replies, then the fallback.
  struct Script {
    std::deque<StubReply> replies;
    std::optional<StubReply> fallback;  // its body is kept in fallback_body
    std::shared_ptr<const std::vector<StubPiece>> fallback_body;
  };
  static void set_fallback(Script& script, StubReply reply);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Script messages_;
  Script models_;
  std::vector<StubRequest> requests_;
  std::size_t stalls_reached_ = 0;
  std::uint64_t release_generation_ = 0;
  bool stopping_ = false;
};

// One server-sent event: "event: <type>\ndata: <compact JSON>\n\n".
std::string sse(std::string_view type, const nlohmann::json& data);
// An event whose JSON carries its own "type" member.
std::string sse(const nlohmann::json& data);
// The events of one reply by `model`: each block arrives whole (its start
// carries all of it), then `stop_reason` with 10 tokens in and 20 out.
std::string whole_blocks_stream(const std::vector<nlohmann::json>& blocks, const std::string& stop_reason,
                                const std::string& model);

// A clock that moves only when told to. Threads that wait on it wake when
// time passes their deadline or their condition holds.
class ManualClock final : public claude::Clock {
 public:
  explicit ManualClock(std::int64_t wall_ms = 1'767'225'600'000);  // 2026-01-01 00:00:00 UTC

  TimePoint now() override;
  std::int64_t wall_ms() override;
  bool wait_until(const std::shared_ptr<claude::Wakeup>& wakeup, std::unique_lock<std::mutex>& lock,
                  TimePoint deadline, const std::function<bool()>& ready) override;

  // Moves both clocks on.
  void advance(std::chrono::milliseconds by);
  void set_wall_ms(std::int64_t wall_ms) { wall_ms_.store(wall_ms); }
  // The time the clock started at.
  TimePoint start() const { return start_; }

  // Waits (up to a few seconds of real time, as a guard against a broken
  // test) until some thread waits with a deadline that `match` accepts.
  bool wait_for_waiter(const std::function<bool(TimePoint deadline)>& match);
  bool wait_for_deadline(TimePoint deadline) {
    return wait_for_waiter([&](TimePoint d) { return d == deadline; });
  }
  // A waiter whose deadline lies ahead.
  bool wait_for_timed_waiter();
  // Moves time on to each deadline that a thread waits for, until `done()`;
  // only to deadlines at most `reach` ahead (by default those of back-off
  // waits, not the stall limit of a read that may yet get its data).
  bool fast_forward(const std::function<bool()>& done,
                    std::chrono::milliseconds reach = std::chrono::seconds(60));

 private:
  struct Waiter {
    std::shared_ptr<claude::Wakeup> wakeup;
    TimePoint deadline;
  };

  const TimePoint start_;
  std::atomic<std::int64_t> offset_ns_{0};
  std::atomic<std::int64_t> wall_ms_;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::list<Waiter> waiters_;
};

}  // namespace quib::test
