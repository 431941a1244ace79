// The program's whole start-up.
#pragma once

#include <span>

namespace quibos {

// Answers the command-line options or starts the desktop; returns the
// process's exit status.
int run(std::span<char*> args);

}  // namespace quibos
