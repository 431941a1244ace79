// The Terminal commands.
#pragma once

#include "registry.hpp"

namespace quibos {

// terminal_spawn, terminal_write, terminal_resize, terminal_ack,
// terminal_status, terminal_close, terminal_close_all, terminal_history and
// terminal_history_clear.
CommandTable terminal_commands();

}  // namespace quibos
