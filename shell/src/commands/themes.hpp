// The user's themes: the list, saving, deleting, and theme files moving in
// and out of My files.
#pragma once

#include "registry.hpp"

namespace quibos {

// themes_list, theme_save, theme_delete, theme_import and theme_export.
CommandTable themes_commands();

}  // namespace quibos
