// Opening a folder, file or link with the host's own opener (xdg-open, else
// gio open), and the reaper that waits for the children such calls start.
//
// An opener is started and left to run: the command that started it answers
// at once. Something must still wait for each such child, or it stays a
// zombie until this program ends; the ChildReaper does, one thread per
// child, and its owner's end stops the waiting (the children then belong to
// the system, which reaps them when this program exits).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "host/child_env.hpp"
#include "posix/fd.hpp"

namespace quib {

// Waits for started children so that each is reaped when it ends. Its
// threads are joined, never detached: a thread whose child ended is joined
// at the next hand-over, the rest when the reaper goes.
class ChildReaper {
 public:
  ChildReaper();
  // Stops every wait that has not ended (those children are not reaped by
  // this program) and joins every thread.
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Hands the child to a thread of its own that waits for its end and then
  // calls `ended` (never when the reaper goes first). The thread takes
  // `thread_name` when one is given. When no thread can be started this is
  // logged and the child is left unreaped.
  void reap(Child child, std::function<void()> ended = {}, std::string thread_name = {});
  // How many children are still waited for.
  std::size_t waiting() const;
  // Waits at most `limit` until no child is waited for; true when none is.
  bool wait_idle(std::chrono::milliseconds limit) const;

 private:
  struct Waiter;
  // True when the child ended, false when the reaper's end came first.
  bool wait_for(Child& child) const;
  void join_finished();

  std::atomic<bool> stopping_{false};
  UniqueFd stop_;  // an event descriptor, readable once the reaper ends
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// The host's opener on the host's search path: "xdg-open", else "gio" when
// `gio_too`; none when not found.
std::optional<std::filesystem::path> find_host_opener(bool gio_too = true);

// The command that opens `target` with `opener`: host_command of the opener
// (the host's environment, the home folder as working folder), "open" first
// when the opener's file name is "gio", the target as the last argument and
// the three standard streams on the null device.
Command host_opener_command(const std::filesystem::path& opener, const std::string& target);

// Starts host_opener_command and hands the child to `reaper`; fails with the
// Io error of the system's failure to start it.
Result<void> start_host_opener(const std::filesystem::path& opener, const std::string& target,
                               ChildReaper& reaper);

}  // namespace quib
