// The commands of Computer mode: running a task, its status and controls,
// the capability report, screenshots, releasing screen control and
// forgetting the desktop's approval.
#pragma once

#include "registry.hpp"

namespace quibos {

CommandTable computer_commands();

}  // namespace quibos
