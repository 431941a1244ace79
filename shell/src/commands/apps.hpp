// The Applications commands.
#pragma once

#include "registry.hpp"

namespace quibos {

// apps_list.
CommandTable apps_commands();

}  // namespace quibos
