// The session's stores: settings, the activity log, notifications and the
// log file.
#pragma once

#include "registry.hpp"

namespace quibos {

// settings_get_all, settings_set, action_log, action_log_clear,
// notification_add, notifications_list, notifications_mark_read,
// notifications_clear and logs_tail.
CommandTable store_commands();

}  // namespace quibos
