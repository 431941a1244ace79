// The command dispatcher: the one handler the web-view layer calls for every
// command call of every window. It matches the name against the registry
// and runs the command's row in the way its run mode says: an immediate
// command at once on this thread, a pool command on the blocking pool, a
// task command as a new task. Every call gets exactly one reply, a JSON
// value or an error text, never an exception.
//
// It knows nothing of GTK or WebKit: a call is a name, the argument text, a
// reply callback and a sink for the call's channel events.
#pragma once

#include <memory>

#include "app_state.hpp"
#include "command.hpp"
#include "registry.hpp"

namespace quib {
class TaskRuntime;
}  // namespace quib

namespace quibos {

class Dispatcher {
 public:
  // Where a pool command's body runs: on the blocking pool, or on the
  // calling thread, for a caller whose thread may block (never the GTK main
  // loop): a tool that reads its input on a thread of its own and keeps
  // reading on another while a body runs long.
  enum class PoolBodies { OnThePool, OnThisThread };

  // `tasks` must outlive every call started here.
  Dispatcher(AppState state, quib::TaskRuntime& tasks,
             std::shared_ptr<const Registry> registry = Registry::built_in());

  // Matches the name exactly and starts or runs the command. Returns true
  // when the name belongs to a command: an immediate command has replied
  // when this returns, any other replies later from a worker.
  // Otherwise the call has been answered "Command {name} not found" and
  // false is returned. With OnThisThread a pool command too has replied when
  // this returns.
  bool dispatch(CommandCall call, PoolBodies pool = PoolBodies::OnThePool) const;

 private:
  struct Shared;
  std::shared_ptr<const Shared> shared_;
};

}  // namespace quibos
