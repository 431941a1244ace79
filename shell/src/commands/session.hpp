// The session's end: shutdown and busy_status. The exit thread that
// exit_later starts is detached on purpose: it lives until it ends the process.
#pragma once

#include <chrono>
#include <memory>

#include "registry.hpp"

namespace quib {
class Runtime;
}  // namespace quib

namespace quibos {

CommandTable session_commands();

// Starts a plain thread that sleeps `delay`, waits (bounded) for the
// session's first end to finish and then asks the application to exit with
// status 0. Nobody joins it.
void exit_later(std::shared_ptr<quib::Runtime> session, std::shared_ptr<AppHandle> app,
                std::chrono::nanoseconds delay);

}  // namespace quibos
