// The command harness: runs commands by name with a JSON text through the
// real dispatcher and run time, against a portable root, and hands back each
// reply with the channel events sent before it, in order. Used by the tests
// and by the test-only tool quib-cmd.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"
#include "dispatcher.hpp"
#include "host/mounts.hpp"
#include "temp_dir.hpp"

namespace quib {
class TaskRuntime;
}  // namespace quib

namespace quib::test {

// What the session answers while the core session cannot be opened in this
// build.
inline constexpr std::string_view kNoCoreSession =
    "QuibOS is not set up yet: the core session does not exist in this build.";

// The argument text of a call with a channel of its own, numbered `id`,
// when the command (a row of `registry`) has a channel and the text is a
// JSON object without the channel's key; otherwise the text unchanged.
std::string with_own_channel(const quibos::Registry& registry, std::string_view name, std::string json,
                             std::uint32_t id);

// An AppState whose Runtime slot is taken by a stand-in, for tests of the
// road to a command's body. The stand-in must never be used.
quibos::AppState stand_in_session();

// Where a session opened by the test tools reads the mount table: the file
// that QUIB_CMD_MOUNTINFO names when it is set, else the host's; every other
// source is the host's.
quib::MountRoots session_mount_roots();

struct CallResult {
  quibos::Reply reply;
  std::vector<std::string> events;  // channel events sent before the reply, in order
};

// One call in flight.
class PendingCall {
 public:
  struct State;
  explicit PendingCall(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Waits for the reply. Without one after `limit`, fails the running test
  // and gives the error "no reply" instead of hanging.
  CallResult wait(std::optional<std::chrono::seconds> limit = std::chrono::seconds(60)) const;
  // Waits at most `limit` for the reply and takes nothing: true once it came.
  // For timing a command up to its reply (wait() then copies every event).
  bool wait_until_replied(std::chrono::seconds limit) const;
  bool replied() const;
  // Every event so far, also those sent after the reply.
  std::vector<std::string> events() const;
  // How many replies arrived (never more than 1 for a sound dispatcher).
  int reply_count() const;
  // The calling page goes away: later events fail to send and the reply
  // goes nowhere.
  void close_page() const;

 private:
  std::shared_ptr<State> state_;
};

class CommandHarness {
 public:
  struct Options {
    // Default: the commands built into the program.
    std::shared_ptr<const quibos::Registry> registry;
    // Default: the session as far as start-up exists in this build.
    std::optional<quibos::AppState> state;
    // The portable root; default: a new temporary folder (unless
    // temp_root is false).
    std::optional<std::filesystem::path> root;
    bool temp_root = true;
    // Called on the sending thread as each channel event arrives.
    std::function<void(std::string_view event_json)> on_event;
    // Called when a command asks the program to exit.
    std::function<void(int status)> on_exit;
    // Where pool commands run (see Dispatcher::PoolBodies): with
    // OnThisThread, start() returns only once such a command has replied.
    quibos::Dispatcher::PoolBodies pool_bodies = quibos::Dispatcher::PoolBodies::OnThePool;
  };

  CommandHarness();
  explicit CommandHarness(Options options);
  // Ends the session and stops the run time.
  ~CommandHarness();
  CommandHarness(const CommandHarness&) = delete;
  CommandHarness& operator=(const CommandHarness&) = delete;

  // Runs a command to its reply.
  CallResult call(std::string_view name, std::string_view json = "{}");
  // Starts a command and returns at once (for a command run on this thread,
  // see Options::pool_bodies, once it has replied).
  PendingCall start(std::string_view name, quibos::Payload payload);
  // The same, with `on_reply` called on the replying thread once the reply
  // is kept (not for a closed page), perhaps before this returns.
  using ReplyHook = std::move_only_function<void(const quibos::Reply&)>;
  PendingCall start(std::string_view name, quibos::Payload payload, ReplyHook on_reply);

  // The exit status a command asked for through the application handle.
  std::optional<int> exit_requested() const;
  // Ends the session the way the window's exit does; then stops the run
  // time. Replies still owed arrive before this returns. Idempotent.
  void end_session();

  const std::optional<std::filesystem::path>& root() const { return root_; }
  // The core session the calls run on; null when start-up failed (or for
  // the stand-in).
  const std::shared_ptr<quib::Runtime>& runtime() const { return runtime_; }
  quib::TaskRuntime& tasks() { return *tasks_; }

 private:
  class App;

  std::unique_ptr<TempDir> temp_;
  std::optional<std::filesystem::path> root_;
  std::unique_ptr<quib::TaskRuntime> tasks_;
  std::shared_ptr<App> app_;
  std::function<void(std::string_view)> on_event_;
  std::unique_ptr<quibos::Dispatcher> dispatcher_;
  quibos::Dispatcher::PoolBodies pool_bodies_;
  std::shared_ptr<quib::Runtime> runtime_;  // the session, when it started
  bool ended_ = false;
};

}  // namespace quib::test
