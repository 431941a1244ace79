#include "dispatcher.hpp"

#include "base/tasks.hpp"

namespace quibos {

struct Dispatcher::Shared {
  AppState state;
  quib::TaskRuntime& tasks;
  std::shared_ptr<const Registry> registry;
};

Dispatcher::Dispatcher(AppState state, quib::TaskRuntime& tasks, std::shared_ptr<const Registry> registry)
    : shared_(std::make_shared<const Shared>(Shared{std::move(state), tasks, std::move(registry)})) {}

bool Dispatcher::dispatch(CommandCall call, PoolBodies pool) const {
  const Command* row = shared_->registry->find(call.name);
  if (!row) {
    Responder(call.name, std::move(call.reply)).error(command_not_found(call.name));
    return false;
  }
  if (row->mode() == RunMode::Immediate ||
      (row->mode() == RunMode::TaskWithPool && pool == PoolBodies::OnThisThread)) {
    row->run({shared_->state, shared_->tasks, *row}, std::move(call));
    return true;
  }
  // The call moves into its task unread; a TaskWithPool row goes straight to
  // the blocking pool, where its body runs. Should the run time stop before
  // the work starts, the cancel path answers it.
  auto box = std::make_shared<CommandCall>(std::move(call));
  auto work = [shared = shared_, row, box]() {
    row->run({shared->state, shared->tasks, *row}, std::move(*box));
  };
  auto cancelled = [row, box](std::string reason) {
    Responder(row->name(), std::move(box->reply)).error(std::move(reason));
  };
  if (row->mode() == RunMode::TaskWithPool)
    shared_->tasks.post_blocking(std::move(work), std::move(cancelled));
  else
    shared_->tasks.spawn(std::move(work), std::move(cancelled));
  return true;
}

}  // namespace quibos
