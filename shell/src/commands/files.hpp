// The Files commands.
#pragma once

#include "registry.hpp"

namespace quibos {

// files_search_cancel and files_cancel_job.
CommandTable files_commands();

}  // namespace quibos
