// Claude's models: the list the model pickers show.
#pragma once

#include "registry.hpp"

namespace quibos {

// claude_models.
CommandTable claude_commands();

}  // namespace quibos
