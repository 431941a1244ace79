// Commands about the host computer: its facts and its live figures.
#pragma once

#include "dispatcher.hpp"

namespace quibos {

// system_info and live_stats.
void add_system_commands(HandlerTable& table);

}  // namespace quibos
