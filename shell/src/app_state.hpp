// The state the framework hands to every command: the shared core session, or
// the text of the error that stopped it from starting.
#pragma once

#include <memory>
#include <string>
#include <variant>

namespace quib {
class Runtime;
}  // namespace quib

namespace quibos {

class AppState {
 public:
  // What `core` gives: a new shared reference to the session, or a copy of
  // the start-up error text.
  using Core = std::variant<std::shared_ptr<quib::Runtime>, std::string>;

  static AppState with_runtime(std::shared_ptr<quib::Runtime> runtime);
  static AppState failed(std::string startup_error);

  // Never fails and takes no lock: the slot is filled once, before any
  // command runs, and never changes.
  Core core() const { return slot_; }
  // The way from the state to the session: a new shared reference, or null
  // when the session did not start.
  std::shared_ptr<quib::Runtime> session() const;

 private:
  explicit AppState(Core slot) : slot_(std::move(slot)) {}

  Core slot_;
};

}  // namespace quibos
