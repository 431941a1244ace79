#include "harness.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/tasks.hpp"
#include "session/runtime.hpp"

namespace quib::test {

namespace {

int stand_in = 0;

bool is_stand_in(const std::shared_ptr<quib::Runtime>& runtime) {
  return runtime.get() == reinterpret_cast<quib::Runtime*>(&stand_in);
}

}  // namespace

quib::MountRoots session_mount_roots() {
  quib::MountRoots roots;
  if (const char* table = std::getenv("QUIB_CMD_MOUNTINFO"); table && *table) roots.mount_table = table;
  return roots;
}

std::string with_own_channel(const quibos::Registry& registry, std::string_view name, std::string json,
                             std::uint32_t id) {
  const quibos::Command* row = registry.find(name);
  if (!row || row->channel() == quibos::ChannelKind::None) return json;
  const std::string_view key = quibos::channel_key(row->channel());
  const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object() || parsed.contains(key)) return json;
  // An object's text ends with its closing brace, white space aside.
  const std::size_t close = json.find_last_not_of(" \t\r\n");
  json.insert(close, fmt::format(R"({}"{}":{{"{}":{}}})", parsed.empty() ? "" : ",", key,
                                 quibos::kChannelMember, id));
  return json;
}

quibos::AppState stand_in_session() {
  // The aliasing constructor gives a reference-counted pointer whose target
  // is never touched: the bodies under test do not use the Runtime.
  auto owner = std::make_shared<int>(0);
  return quibos::AppState::with_runtime(
      std::shared_ptr<quib::Runtime>(owner, reinterpret_cast<quib::Runtime*>(&stand_in)));
}

struct PendingCall::State {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  std::size_t events_before_reply = 0;
  std::optional<quibos::Reply> reply;
  int replies = 0;
  bool page_closed = false;
  std::function<void(std::string_view)> on_event;
  // Run once, with the reply, after the lock is let go.
  CommandHarness::ReplyHook on_reply;
  // The call's channel sink. It refers to this state, and is handed out as
  // a pointer that shares the state's ownership.
  quibos::ChannelSink sink;
};

CallResult PendingCall::wait(std::optional<std::chrono::seconds> limit) const {
  std::unique_lock lock(state_->mutex);
  auto ready = [&] { return state_->reply.has_value(); };
  if (limit) {
    if (!state_->changed.wait_for(lock, *limit, ready)) {
      ADD_FAILURE() << "no reply within " << limit->count() << " s";
      return {quibos::Reply::error("no reply"), state_->events};
    }
  } else {
    state_->changed.wait(lock, ready);
  }
  return {*state_->reply,
          std::vector<std::string>(
              state_->events.begin(),
              state_->events.begin() + static_cast<std::ptrdiff_t>(state_->events_before_reply))};
}

bool PendingCall::wait_until_replied(std::chrono::seconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->reply.has_value(); });
}

bool PendingCall::replied() const {
  std::lock_guard lock(state_->mutex);
  return state_->reply.has_value();
}

std::vector<std::string> PendingCall::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

int PendingCall::reply_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->replies;
}

void PendingCall::close_page() const {
  std::lock_guard lock(state_->mutex);
  state_->page_closed = true;
}

// The application handle the harness's calls get.
class CommandHarness::App : public quibos::AppHandle {
 public:
  explicit App(std::function<void(int)> on_exit) : on_exit_(std::move(on_exit)) {}

  void exit(int status) override {
    {
      std::lock_guard lock(mutex_);
      if (!status_) status_ = status;
    }
    if (on_exit_) on_exit_(status);
  }

  std::optional<int> status() const {
    std::lock_guard lock(mutex_);
    return status_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<int> status_;
  std::function<void(int)> on_exit_;
};

CommandHarness::CommandHarness() : CommandHarness(Options{}) {}

CommandHarness::CommandHarness(Options options)
    : root_(std::move(options.root)),
      tasks_(std::make_unique<quib::TaskRuntime>()),
      app_(std::make_shared<App>(std::move(options.on_exit))),
      on_event_(std::move(options.on_event)),
      pool_bodies_(options.pool_bodies) {
  if (!root_ && options.temp_root) {
    temp_ = std::make_unique<TempDir>("quib-root");
    root_ = temp_->path();
  }
  // The session opens as far as start-up exists: without the core session
  // every command that needs it answers why.
  quibos::AppState state =
      options.state ? std::move(*options.state) : quibos::AppState::failed(std::string(kNoCoreSession));
  // A real session is ended the way the window's exit does; the stand-in is
  // never touched.
  if (auto runtime = state.session(); runtime && !is_stand_in(runtime)) runtime_ = std::move(runtime);
  dispatcher_ = std::make_unique<quibos::Dispatcher>(
      std::move(state), *tasks_,
      options.registry ? std::move(options.registry) : quibos::Registry::built_in());
}

CommandHarness::~CommandHarness() {
  end_session();
}

void CommandHarness::end_session() {
  if (ended_) return;
  ended_ = true;
  if (runtime_) runtime_->end_before_exit();
  // Stopping the run time lets running work end and answers what never
  // started.
  tasks_->stop();
}

PendingCall CommandHarness::start(std::string_view name, quibos::Payload payload) {
  return start(name, std::move(payload), nullptr);
}

PendingCall CommandHarness::start(std::string_view name, quibos::Payload payload, ReplyHook on_reply) {
  auto state = std::make_shared<PendingCall::State>();
  state->on_event = on_event_;
  state->on_reply = std::move(on_reply);
  PendingCall::State* const self = state.get();
  state->sink = [self](std::uint32_t, std::string_view event) {
    std::lock_guard lock(self->mutex);
    if (self->page_closed) return false;
    self->events.emplace_back(event);
    if (self->on_event) self->on_event(event);
    return true;
  };
  quibos::CommandCall call{
      std::string(name),
      std::move(payload),
      app_,
      [state](quibos::Reply reply) {
        std::unique_lock lock(state->mutex);
        ++state->replies;
        if (state->page_closed || state->reply) return;
        state->reply = std::move(reply);
        state->events_before_reply = state->events.size();
        state->changed.notify_all();
        if (!state->on_reply) return;
        ReplyHook hook = std::exchange(state->on_reply, nullptr);
        // The reply is set once and never changed after, so it is read
        // without the lock.
        const quibos::Reply& kept = *state->reply;
        lock.unlock();
        hook(kept);
      },
      std::shared_ptr<const quibos::ChannelSink>(state, &state->sink),
  };
  dispatcher_->dispatch(std::move(call), pool_bodies_);
  return PendingCall(state);
}

CallResult CommandHarness::call(std::string_view name, std::string_view json) {
  return start(name, quibos::Payload::json(std::string(json))).wait();
}

std::optional<int> CommandHarness::exit_requested() const {
  return app_->status();
}

}  // namespace quib::test
