// The Files commands.
#pragma once

#include "registry.hpp"

namespace quibos {

// files_list, files_entry, files_places, files_properties,
// files_folder_size, files_search_cancel and files_cancel_job.
CommandTable files_commands();

}  // namespace quibos
