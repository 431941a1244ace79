// The commands of Computer mode: releasing screen control and forgetting
// the desktop's approval.
#pragma once

#include "registry.hpp"

namespace quibos {

// computer_release and computer_forget_approval.
CommandTable computer_commands();

}  // namespace quibos
