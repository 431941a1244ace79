/*
 * Serves scripted answers over loopback HTTP and keeps a clock that tests move by hand. Server
 * threads enter through answer(), which records the request, takes a reply from one of two scripts
 * under mutex_, then streams its pieces with the lock released. Stalled answers and the test meet
 * through stall_point(), wait_for_stalls() and release(), which share one condition variable. The
 * clock keeps a list of its waiters, so a test can first wait until a thread is really waiting and
 * then move time past its deadline.
 */
#include "claude_stub.hpp"

#include <httplib.h>
#include <strings.h>

#include <algorithm>
#include <ostream>

#include "claude/client.hpp"

namespace quib::claude {

// Lives in the namespace of the event type because GoogleTest finds PrintTo by argument-dependent
// lookup. std::visit needs an overload for each alternative, so a new kind of event stops the
// build here until it gets one.
void PrintTo(const StreamEvent& event, std::ostream* out) {
  struct Describe {
    std::ostream& o;
    void operator()(const StreamEvent::BlockStart& e) const {
      o << "BlockStart{" << e.kind << ", " << e.block.dump() << ", " << e.index << "}";
    }
    void operator()(const StreamEvent::TextDelta& e) const {
      o << "TextDelta{\"" << e.text << "\", " << e.index << "}";
    }
    void operator()(const StreamEvent::ThinkingDelta& e) const {
      o << "ThinkingDelta{\"" << e.text << "\", " << e.index << "}";
    }
    void operator()(const StreamEvent::BlockStop& e) const { o << "BlockStop{" << e.index << "}"; }
    void operator()(const StreamEvent::MessageDelta& e) const {
      o << "MessageDelta{" << e.stop_reason.value_or("(none)") << "}";
    }
    void operator()(const StreamEvent::Started& e) const {
      o << "Started{" << e.model.value_or("(none)") << "}";
    }
    void operator()(const StreamEvent::Retrying& e) const {
      o << "Retrying{\"" << e.reason << "\", " << e.delay_ms << ", " << e.attempt << "}";
    }
  };
  std::visit(Describe{*out}, event.value);
}

void PrintTo(const ClaudeError& error, std::ostream* out) {
  struct Describe {
    std::ostream& o;
    void operator()(const ClaudeError::Api& e) const {
      o << "Api{" << e.status << ", " << e.type << ", \"" << e.message << "\", "
        << e.request_id.value_or("(none)") << "}";
    }
    void operator()(const ClaudeError::Stream& e) const {
      o << "Stream{" << e.type << ", \"" << e.message << "\"}";
    }
    void operator()(const ClaudeError::Network& e) const { o << "Network{\"" << e.message << "\"}"; }
    void operator()(const ClaudeError::Cancelled&) const { o << "Cancelled"; }
  };
  std::visit(Describe{*out}, error.value());
}

}  // namespace quib::claude

namespace quib::test {
namespace {

// Long enough for any real test step; reaching it means the test is broken.
constexpr auto kGuard = std::chrono::seconds(20);
constexpr const char* kModelsPath = "/v1/models";

bool is_server_note(const std::string& name) {
  // httplib adds the peer's and its own address to the request headers.
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

StubReply StubReply::events(std::vector<std::string> chunks) {
  StubReply reply;
  reply.headers = {{"content-type", "text/event-stream"}};
  for (auto& chunk : chunks) reply.body.push_back(StubPiece::data(std::move(chunk)));
  return reply;
}

StubReply StubReply::error(int status, std::string body,
                           std::vector<std::pair<std::string, std::string>> headers) {
  StubReply reply;
  reply.status = status;
  reply.headers = std::move(headers);
  // Added after the caller's headers, and answer() keeps the last content-type it meets, so the
  // reply is JSON even when `headers` names another type.
  reply.headers.emplace_back("content-type", "application/json");
  reply.body.push_back(StubPiece::data(std::move(body)));
  return reply;
}

std::optional<std::string> StubRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The sizes are compared first because strncasecmp looks at name.size() characters only, and a
    // string_view need not end in a null. When a header is repeated, the first one wins.
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return std::nullopt;
}

std::optional<std::string> StubRequest::query_value(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

ClaudeStub::ClaudeStub() : server_(std::make_unique<httplib::Server>()) {
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    answer(&request, &response);
  };
  server_->Post(".*", handler);
  server_->Get(".*", handler);
  // One request per connection: an idle kept-alive connection would hold up
  // the end of the server.
  server_->set_keep_alive_max_count(1);
  port_ = server_->bind_to_any_port("127.0.0.1");
  // The socket listens already; connections wait until the loop accepts them.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing to a server whose loop has not begun.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The flag is set under the mutex so that a stall between its check and its sleep can't miss the
// wake-up. Stalled handlers have to be let go before the join, since the server thread can't
// finish while one of them still waits.
ClaudeStub::~ClaudeStub() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string ClaudeStub::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void ClaudeStub::push(StubReply reply) {
  std::lock_guard lock(mutex_);
  messages_.replies.push_back(std::move(reply));
}

// Callers hold mutex_. The body moves into a shared constant vector, so answering from the
// fallback copies only the status and headers, and an answer still being streamed keeps its pieces
// when a new fallback replaces this one.
void ClaudeStub::set_fallback(Script& script, StubReply reply) {
  script.fallback_body = std::make_shared<const std::vector<StubPiece>>(std::move(reply.body));
  reply.body.clear();
  script.fallback = std::move(reply);
}

void ClaudeStub::set_fallback(StubReply reply) {
  std::lock_guard lock(mutex_);
  set_fallback(messages_, std::move(reply));
}

void ClaudeStub::push_models_page(StubReply page) {
  std::lock_guard lock(mutex_);
  models_.replies.push_back(std::move(page));
}

void ClaudeStub::set_models_fallback(StubReply page) {
  std::lock_guard lock(mutex_);
  set_fallback(models_, std::move(page));
}

std::vector<StubRequest> ClaudeStub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t ClaudeStub::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// The count runs from construction and release() doesn't lower it: after one stall has been
// released, waiting for the next one takes a `count` of 2.
bool ClaudeStub::wait_for_stalls(std::size_t count) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, kGuard, [&] { return stalls_reached_ >= count; });
}

void ClaudeStub::release() {
  {
    std::lock_guard lock(mutex_);
    // Frees only the stalls waiting at this moment; a stall reached later notes the new number and
    // waits for another release.
    ++release_generation_;
  }
  cv_.notify_all();
}

void ClaudeStub::stall_point() {
  std::unique_lock lock(mutex_);
  ++stalls_reached_;
  cv_.notify_all();
  // Read under the same lock that raised the count, so a release() made after wait_for_stalls()
  // returns is sure to be seen. For example, a stall that notes 0 goes on when release() makes it
  // 1, while the next stall notes 1 and stays until it becomes 2.
  const std::uint64_t generation = release_generation_;
  cv_.wait(lock, [&] { return stopping_ || release_generation_ != generation; });
}

// Runs on the server's worker threads, possibly several at once. The untyped pointers let the
// header do without httplib's types.
void ClaudeStub::answer(const void* request_ptr, void* response_ptr) {
  const auto& request = *static_cast<const httplib::Request*>(request_ptr);
  auto& response = *static_cast<httplib::Response*>(response_ptr);

  StubRequest record{request.method, request.path, request.body, {}, {}, std::chrono::steady_clock::now()};
  for (const auto& [name, value] : request.headers) {
    if (!is_server_note(name)) record.headers.emplace_back(name, value);
  }
  for (const auto& [name, value] : request.params) record.query.emplace_back(name, value);
  const bool models_page = request.method == "GET" && request.path == kModelsPath;
  StubReply reply;
  std::shared_ptr<const std::vector<StubPiece>> pieces;
  {
    // Recording and choosing share one lock, so within each script the replies go out in the order
    // the requests were recorded. The lock must end before stall_point(), which takes the same
    // mutex.
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(record));
    Script& script = models_page ? models_ : messages_;
    if (!script.replies.empty()) {
      reply = std::move(script.replies.front());
      script.replies.pop_front();
    } else if (script.fallback) {
      // Copied, not moved, because the fallback serves again; its body was emptied earlier and
      // comes from fallback_body.
      reply = *script.fallback;
      pieces = script.fallback_body;
    } else {
      reply = StubReply::error(
          500, R"({"type":"error","error":{"type":"api_error","message":"no scripted reply"}})");
    }
  }
  // The content provider runs after this function has returned, so it holds the pieces through a
  // shared pointer and not through the local reply.
  if (!pieces) pieces = std::make_shared<const std::vector<StubPiece>>(std::move(reply.body));
  cv_.notify_all();

  if (reply.stall_before_head) stall_point();
  response.status = reply.status;
  std::string content_type = "application/octet-stream";
  for (const auto& [name, value] : reply.headers) {
    if (strcasecmp(name.c_str(), "content-type") == 0) {
      // Kept apart because the provider call below sets this header itself; setting it here too
      // would send it twice.
      content_type = value;
    } else {
      response.set_header(name.c_str(), value);
    }
  }
  // Returning false drops the connection without the closing chunk, so the client sees a body cut
  // short; only sink.done() ends it properly.
  response.set_chunked_content_provider(content_type, [this, pieces](size_t, httplib::DataSink& sink) {
    for (const StubPiece& piece : *pieces) {
      switch (piece.kind) {
        case StubPiece::Kind::Bytes:
          // Empty pieces are skipped because a chunk of length zero marks the end of a chunked
          // body.
          if (!piece.bytes.empty() && !sink.write(piece.bytes.data(), piece.bytes.size())) return false;
          break;
        case StubPiece::Kind::Stall: {
          stall_point();
          std::lock_guard lock(mutex_);
          // stall_point() returns both on a release and at shutdown, so the flag tells which it
          // was.
          if (stopping_) return false;
          break;
        }
        case StubPiece::Kind::CutOff:
          return false;
        case StubPiece::Kind::Endless:
          // Ends when the client is gone or the stub is stopping, checked after each write; either
          // way the body gets no normal end.
          while (sink.is_writable() && sink.write(piece.bytes.data(), piece.bytes.size())) {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
          }
          return false;
      }
    }
    sink.done();
    return true;
  });
}

std::string sse(std::string_view type, const nlohmann::json& data) {
  std::string out = "event: ";
  out.append(type);
  out += "\ndata: ";
  // dump() without an indent escapes line breaks inside strings, so the JSON stays on one data
  // line.
  out += data.dump();
  out += "\n\n";
  return out;
}

std::string sse(const nlohmann::json& data) {
  // value() throws on anything but an object, hence the check; other JSON, or an object without
  // "type", gets an empty event name.
  return sse(data.is_object() ? data.value("type", "") : "", data);
}

// Gives 3 events plus 2 for each block, so two blocks make 7 and an empty list still makes a
// complete message. All come back as one string, which StubReply::events() sends as a single chunk
// if passed whole.
std::string whole_blocks_stream(const std::vector<nlohmann::json>& blocks, const std::string& stop_reason,
                                const std::string& model) {
  using nlohmann::json;
  std::string out = sse(json{{"type", "message_start"},
                             {"message", {{"id", "msg_1"}, {"model", model}, {"content", json::array()}}}});
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    out += sse(json{{"type", "content_block_start"}, {"index", i}, {"content_block", blocks[i]}});
    out += sse(json{{"type", "content_block_stop"}, {"index", i}});
  }
  out += sse(json{{"type", "message_delta"},
                  {"delta", {{"stop_reason", stop_reason}}},
                  {"usage", {{"input_tokens", 10}, {"output_tokens", 20}}}});
  out += sse(json{{"type", "message_stop"}});
  return out;
}

ManualClock::ManualClock(std::int64_t wall_ms)
    : start_(TimePoint{} + std::chrono::hours(24 * 365)), wall_ms_(wall_ms) {}

// Reads an atomic and takes no lock, because waiter checks call it while mutex_ is held, where
// locking again would deadlock.
ManualClock::TimePoint ManualClock::now() {
  return start_ + std::chrono::nanoseconds(offset_ns_.load());
}

std::int64_t ManualClock::wall_ms() {
  return wall_ms_.load();
}

// The caller holds `lock`, which is released only while sleeping. Real time never ends this wait:
// it needs a notification after `ready` turns true or the clock reaches the deadline. A deadline
// already reached returns at once.
bool ManualClock::wait_until(const std::shared_ptr<claude::Wakeup>& wakeup,
                             std::unique_lock<std::mutex>& lock, TimePoint deadline,
                             const std::function<bool()>& ready) {
  std::list<Waiter>::iterator entry;
  {
    std::lock_guard guard(mutex_);
    // Iterators into a std::list stay valid while other threads add and remove their waiters, so
    // this one can be erased later.
    entry = waiters_.insert(waiters_.end(), Waiter{wakeup, deadline});
  }
  cv_.notify_all();
  wakeup->cv.wait(lock, [&] { return ready() || now() >= deadline; });
  {
    std::lock_guard guard(mutex_);
    waiters_.erase(entry);
  }
  // Asked again so that a condition met just as the deadline passes counts as success; false means
  // only the time ran out.
  return ready();
}

// Time moves before anyone is woken, so woken threads see the new time. Every waiter is woken, and
// those whose deadline is still ahead go back to sleep. The shared pointers keep a wakeup alive if
// its waiter leaves meanwhile.
void ManualClock::advance(std::chrono::milliseconds by) {
  std::vector<std::shared_ptr<claude::Wakeup>> targets;
  {
    std::lock_guard guard(mutex_);
    offset_ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(by).count());
    wall_ms_.fetch_add(by.count());
    for (const auto& waiter : waiters_) targets.push_back(waiter.wakeup);
  }
  // Each waiter's own mutex is taken outside ours: a waiter holds its mutex
  // while it registers here.
  for (const auto& wakeup : targets) wakeup->notify();
}

// `match` runs with mutex_ held, so it must not call anything that locks it, such as advance().
bool ManualClock::wait_for_waiter(const std::function<bool(TimePoint)>& match) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, kGuard, [&] {
    return std::any_of(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return match(w.deadline); });
  });
}

bool ManualClock::wait_for_timed_waiter() {
  return wait_for_waiter([this](TimePoint d) { return d != kNever && d > now(); });
}

bool ManualClock::fast_forward(const std::function<bool()>& done, std::chrono::milliseconds reach) {
  const auto give_up = std::chrono::steady_clock::now() + kGuard;
  // Only deadlines strictly ahead count, so a thread that was just woken but is still listed isn't
  // chosen twice. The maximum reach is tested by itself because converting it to nanoseconds for
  // the comparison would overflow.
  const auto eligible = [&](const Waiter& w) {
    return w.deadline != kNever && w.deadline > now() &&
           (reach == std::chrono::milliseconds::max() || w.deadline - now() <= reach);
  };
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::optional<TimePoint> next;
    {
      std::unique_lock lock(mutex_);
      // done() is not notified here, so look again every few milliseconds.
      cv_.wait_for(lock, std::chrono::milliseconds(5),
                   [&] { return std::any_of(waiters_.begin(), waiters_.end(), eligible); });
      for (const auto& w : waiters_) {
        // Takes the nearest deadline so that none is jumped over. With a reach of 60 s and
        // deadlines 5 s and 90 s ahead, time moves 5 s; the other is then 85 s away and still out
        // of reach.
        if (eligible(w) && (!next || w.deadline < *next)) next = w.deadline;
      }
    }
    if (next) advance(std::chrono::duration_cast<std::chrono::milliseconds>(*next - now()));
  }
  return true;
}

}  // namespace quib::test
