#include "app_state.hpp"

namespace quibos {

AppState AppState::with_runtime(std::shared_ptr<quib::Runtime> runtime) {
  return AppState(Core(std::in_place_index<0>, std::move(runtime)));
}

AppState AppState::failed(std::string startup_error) {
  return AppState(Core(std::in_place_index<1>, std::move(startup_error)));
}

}  // namespace quibos
