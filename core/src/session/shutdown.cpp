#include "session/shutdown.hpp"

#include "backup/restore.hpp"
#include "base/logging.hpp"
#include "base/utf8.hpp"
#include "computer/mod.hpp"
#include "files/context.hpp"
#include "key/key_state.hpp"
#include "session/lock.hpp"
#include "session/portable.hpp"
#include "store/activity.hpp"
#include "store/db.hpp"
#include "terminal/registry.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <vector>

namespace quib {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCachePrefix = "quibos-cache-";
constexpr std::string_view kHelperName = "quibos-eject";
constexpr int kUnmountTries = 20;

// The components of a path without empty ones (a trailing separator) and
// without "." past the first, as a path's components are compared.
std::vector<std::string> path_components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const fs::path& part : path) {
    const std::string& text = part.native();
    if (text.empty()) continue;
    if (text == "." && !parts.empty()) continue;
    parts.push_back(text);
  }
  return parts;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const ShutdownReply& reply) {
  out = nlohmann::ordered_json::object();
  out["ejectScheduled"] = reply.eject_scheduled;
  out["message"] = reply.message;
}

std::optional<EjectTarget> eject_target(bool eject_wanted, bool eject_available,
                                        const std::optional<StorageInfo>& storage) {
  if (!eject_wanted || !eject_available || !storage) return std::nullopt;
  if (!storage->device || !storage->disk) return std::nullopt;
  return EjectTarget{*storage->device, *storage->disk};
}

std::optional<fs::path> private_cache_to_remove(const std::optional<fs::path>& cache_dir,
                                                const std::optional<fs::path>& runtime_dir) {
  if (!cache_dir || !runtime_dir) return std::nullopt;
  std::vector<std::string> parts = path_components(*cache_dir);
  if (parts.size() < 2) return std::nullopt;
  const std::string name = parts.back();
  parts.pop_back();
  if (parts != path_components(*runtime_dir)) return std::nullopt;
  if (lossy_utf8(name) != name || !name.starts_with(kCachePrefix)) return std::nullopt;
  return *cache_dir;
}

const std::string& eject_script() {
  // The texts are the program's own constants, none holding a quote, "$",
  // "`" or "\", so they sit safely inside double quotes. The paths never
  // enter the text: they arrive as "$1", "$2" and "$3".
  static const std::string script = fmt::format(
      R"(sleep 1
if [ -n "$1" ]; then
  rm -rf -- "$1" >/dev/null 2>&1
fi
if [ -z "$2" ]; then
  exit 0
fi
tries=0
while [ "$tries" -lt {tries} ]; do
  if udisksctl unmount -b "$2" >/dev/null 2>&1; then
    if udisksctl power-off -b "$3" >/dev/null 2>&1; then
      if command -v notify-send >/dev/null 2>&1; then
        notify-send -i {safe_icon} "{title}" "{safe}"
      fi
      exit 0
    fi
    if command -v notify-send >/dev/null 2>&1; then
      notify-send -i {warning_icon} "{title}" "{not_powered_off}"
    fi
    exit 1
  fi
  tries=$((tries + 1))
  sleep 1
done
if command -v notify-send >/dev/null 2>&1; then
  notify-send -i {warning_icon} "{title}" "{still_in_use}"
fi
exit 1
)",
      fmt::arg("tries", kUnmountTries), fmt::arg("safe_icon", shutdown_text::kSafeIcon),
      fmt::arg("warning_icon", shutdown_text::kWarningIcon), fmt::arg("title", shutdown_text::kNotifyTitle),
      fmt::arg("safe", shutdown_text::kSafeToRemove),
      fmt::arg("not_powered_off", shutdown_text::kNotPoweredOff),
      fmt::arg("still_in_use", shutdown_text::kStillInUse));
  return script;
}

Command eject_helper_command(const std::optional<fs::path>& cache_folder,
                             const std::optional<EjectTarget>& target) {
  Command command = shell_command();
  command.arg("-c")
      .arg(eject_script())
      .arg(std::string(kHelperName))
      .arg(cache_folder ? lossy_utf8(cache_folder->native()) : std::string())
      .arg(target ? target->partition : std::string())
      .arg(target ? target->disk : std::string())
      .current_dir("/")
      .set_stdin(Stdio::null())
      .set_stdout(Stdio::null())
      .set_stderr(Stdio::null())
      .new_process_group();
  return command;
}

Result<pid_t> start_eject_helper(const std::optional<fs::path>& cache_folder,
                                 const std::optional<EjectTarget>& target) {
  Child child = TRY(eject_helper_command(cache_folder, target).spawn());
  // Dropping the handle neither waits for nor stops the helper.
  return child.id();
}

ShutdownReply shutdown_reply(bool eject_wanted, bool eject_scheduled,
                             const std::optional<std::string>& unavailable_reason,
                             const std::optional<std::string>& save_failure) {
  if (save_failure) return {false, fmt::format(fmt::runtime(shutdown_text::kNotSaved), *save_failure)};
  if (!eject_wanted) return {false, std::string(shutdown_text::kSaved)};
  if (eject_scheduled) return {true, std::string(shutdown_text::kEjectScheduled)};
  return {false, unavailable_reason ? *unavailable_reason : std::string(shutdown_text::kEjectFailed)};
}

void SessionEndLatch::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  opened_.notify_all();
}

bool SessionEndLatch::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return opened_.wait_for(lock, limit, [this] { return open_; });
}

namespace {

// Marks the end finished however end_session leaves.
struct FinishOnExit {
  SessionEndState& state;
  ~FinishOnExit() { state.finish(); }
};

// Waits, up to the deadline, for the file jobs told to stop to leave their
// registry (they delete their partial targets on the way out), for the
// replies told to stop to give their conversations back and for the
// computer_run calls to answer.
void wait_for_stopped_work(const FilesService& files, const claude::RunningReplies* replies,
                           const ComputerAgent* computer, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto busy = [&] { return files.running_jobs() > 0; };
  while (busy() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (replies) (void)replies->wait_idle(deadline);
  if (computer) (void)computer->wait_runs_ended(deadline);
}

// The first of the end's writes and syncs that failed, by its display text.
class SaveFailures {
 public:
  // Logs the failed step's line and keeps its error when it is the first.
  template <class... Args>
  void note(const CoreError& error, std::string_view line, const Args&... args) {
    const std::string text = error.display();
    log::error(kRuntimeLogTarget, fmt::runtime(line), args..., text);
    if (!first_) first_ = text;
  }
  const std::optional<std::string>& first() const { return first_; }

 private:
  std::optional<std::string> first_;
};

void close_database(Db& db) {
  Connection conn = db.take_connection();
  if (!conn) return;
  if (Result<void> closed = close_connection(std::move(conn)); !closed) {
    log::error(kRuntimeLogTarget, shutdown_text::kDatabaseCloseFailed, closed.error().display());
  }
}

}  // namespace

ShutdownReply end_session(SessionEndParts& session, bool eject, const SessionEndLimits& limits) {
  if (!session.state.begin()) return {false, std::string(shutdown_text::kAlreadyShuttingDown)};
  const FinishOnExit finished{session.state};

  // A drive-watch pass that is reopening the returned drive holds the
  // instance lock's mutex until it is done; every later pass sees that the
  // end has begun and opens nothing that this end closes.
  { const auto pass_done = session.instance_lock.lock(); }

  const std::optional<EjectTarget> target =
      eject_target(eject, session.boot.eject_available, session.boot.storage);
  SaveFailures failures;

  const std::string_view action = target ? shutdown_text::kActionEject : shutdown_text::kActionEnd;
  if (Result<void> recorded = log_action(session.db, shutdown_text::kActor, action, shutdown_text::kDetail,
                                         shutdown_text::kOutcome);
      !recorded) {
    failures.note(recorded.error(), shutdown_text::kRecordFailed, action);
  }
  if (session.stop_computer_task) session.stop_computer_task();
  lock_api_key(session.keys);

  if (const std::size_t closed = close_all_terminals(session.terminals); closed > 0) {
    log::info(kRuntimeLogTarget, shutdown_text::kTerminalsClosed, closed);
  }
  session.files.cancel_all_jobs();
  if (session.replies) (void)session.replies->cancel_all();
  wait_for_stopped_work(session.files, session.replies, session.computer, limits.stop_work);

  close_database(session.db);
  {
    auto held = session.instance_lock.lock();
    if (*held) {
      release_instance_lock(**held);
      held->reset();
    }
  }
  backup::clear_temp_keeping_journals(session.layout.cache_tmp());

  log::info(kRuntimeLogTarget, shutdown_text::kComplete, target ? "true" : "false");
  if (Result<void> flushed = flush_log(); !flushed)
    failures.note(flushed.error(), shutdown_text::kLogFlushFailed);
  if (Result<void> synced = sync_filesystem(session.layout.root()); !synced)
    failures.note(synced.error(), shutdown_text::kSyncFailed);

  // A drive that did not take everything is not unmounted and powered off
  // behind the user's back, nor reported safe to remove: the user is told
  // what failed and ejects it when ready. The cache folder still goes.
  const std::optional<EjectTarget> to_eject = failures.first() ? std::nullopt : target;
  const std::optional<fs::path> cache = private_cache_to_remove(session.cache_dir, xdg_runtime_dir());
  bool scheduled = false;
  if (cache || to_eject) {
    if (Result<pid_t> helper = start_eject_helper(cache, to_eject); helper) {
      scheduled = to_eject.has_value();
    } else {
      log::error(kRuntimeLogTarget, shutdown_text::kHelperFailed, helper.error().display());
    }
  }
  return shutdown_reply(eject, scheduled, session.boot.eject_unavailable_reason, failures.first());
}

bool await_session_end(const SessionEndState& state, std::chrono::milliseconds limit) {
  if (!state.begun()) return true;
  return state.wait_finished(limit);
}

void end_session_before_exit(SessionEndParts& session) {
  (void)end_session(session, false);
  (void)await_session_end(session.state);
}

void to_json(nlohmann::ordered_json& out, const BusyStatus& status) {
  out = nlohmann::ordered_json::object();
  out["terminals"] = status.terminals;
  out["fileJobs"] = status.file_jobs;
}

BusyStatus busy_status(const TerminalRegistry& terminals, const FilesService& files) {
  BusyStatus status;
  status.terminals = terminals.size();
  status.file_jobs = files.running_jobs();
  return status;
}

}  // namespace quib
