// Commands over the session's stores: settings, the activity log,
// notifications and the log file.
#pragma once

#include "dispatcher.hpp"

namespace quibos {

// settings_get_all, settings_set, action_log, action_log_clear,
// notification_add, notifications_list, notifications_mark_read,
// notifications_clear and logs_tail.
void add_store_commands(HandlerTable& table);

}  // namespace quibos
