/*
 * Fills the slot by index, 0 for the session and 1 for the error text, so session() gives null for
 * a failed start instead of throwing.
 */
#include "app_state.hpp"

namespace quibos {

AppState AppState::with_runtime(std::shared_ptr<quib::Runtime> runtime) {
  return AppState(Core(std::in_place_index<0>, std::move(runtime)));
}

std::shared_ptr<quib::Runtime> AppState::session() const {
  const auto* runtime = std::get_if<std::shared_ptr<quib::Runtime>>(&slot_);
  return runtime ? *runtime : nullptr;
}

AppState AppState::failed(std::string startup_error) {
  return AppState(Core(std::in_place_index<1>, std::move(startup_error)));
}

}  // namespace quibos
