// The installed plugins: their list, the user's permission and on/off
// decisions, their removal and the files handed to them.
#pragma once

#include "registry.hpp"

namespace quibos {

// plugins_list, plugin_set_permissions, plugin_set_enabled,
// plugin_uninstall and plugin_grant_files.
CommandTable plugins_commands();

}  // namespace quibos
