// The Terminal commands.
#pragma once

#include "registry.hpp"

namespace quibos {

// terminal_ack.
CommandTable terminal_commands();

}  // namespace quibos
