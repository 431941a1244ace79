// The host computer: its facts and its live figures.
#pragma once

#include "registry.hpp"

namespace quibos {

// system_info and live_stats.
CommandTable system_commands();

}  // namespace quibos
