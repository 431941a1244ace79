// Backups of the portable data: making, listing, estimating, copying and
// deleting them, and the automatic backup.
#pragma once

#include "registry.hpp"

namespace quibos {

// backup_create, backups_list, backup_estimate, backup_copy_to_files,
// backup_delete and backup_auto_check.
CommandTable backup_commands();

}  // namespace quibos
