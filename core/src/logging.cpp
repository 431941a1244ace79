#include "logging.hpp"

namespace quib::log {

// No log file yet: lines are dropped.
void write(Level, std::string_view, std::string_view) {}

}  // namespace quib::log
