#include "registry.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "dispatcher.hpp"

namespace quibos {
namespace {

// The registry as the command contract lists it, subsystem by subsystem.
// Modes: P task with blocking pool, T task, I immediate; channels: E onEvent,
// R onProgress.
struct Listed {
  const char* name;
  char mode = 'P';
  char channel = '-';
};

const Listed kListed[] = {
    // Portable session core (17).
    {"action_log"},
    {"action_log_clear"},
    {"busy_status"},
    {"drive_restart_elsewhere"},
    {"drive_status", 'I'},
    {"live_stats"},
    {"logs_tail"},
    {"notification_add"},
    {"notifications_clear"},
    {"notifications_list"},
    {"notifications_mark_read"},
    {"open_portable_folder"},
    {"portable_usage"},
    {"settings_get_all"},
    {"settings_set"},
    {"shutdown"},
    {"system_info"},
    // Application shell (3).
    {"boot_status", 'I'},
    {"exit_app", 'I'},
    {"set_interface_scale", 'I'},
    // Claude API client and key vault (7).
    {"claude_status"},
    {"claude_models", 'T'},
    {"key_setup"},
    {"key_unlock"},
    {"key_lock"},
    {"key_remember_here"},
    {"key_forget"},
    // Conversations and chat turns (16).
    {"conversations_list"},
    {"conversation_new"},
    {"conversation_detail"},
    {"conversation_update"},
    {"conversation_delete"},
    {"conversation_truncate"},
    {"conversation_export"},
    {"attachment_add"},
    {"attachment_add_path"},
    {"attachment_preview"},
    {"chat_send", 'T', 'E'},
    {"chat_regenerate", 'T', 'E'},
    {"chat_cancel", 'I'},
    {"chat_tool_answer", 'I'},
    {"usage_summary"},
    {"usage_clear"},
    // Computer use (10).
    {"computer_report", 'T'},
    {"computer_run", 'T', 'E'},
    {"computer_decide", 'I'},
    {"computer_pause", 'I'},
    {"computer_stop", 'I'},
    {"computer_state", 'I'},
    {"computer_thumb"},
    {"computer_release", 'T'},
    {"computer_forget_approval", 'T'},
    {"computer_show_main", 'I'},
    // Files, applications and MIME (29).
    {"files_places"},
    {"files_list"},
    {"files_entry"},
    {"files_create_folder"},
    {"files_create_file"},
    {"files_rename"},
    {"files_trash"},
    {"files_delete"},
    {"files_trash_list"},
    {"files_trash_restore"},
    {"files_trash_purge"},
    {"files_preview"},
    {"files_thumbnail"},
    {"files_save_text"},
    {"files_properties"},
    {"files_folder_size"},
    {"files_search"},
    {"files_search_cancel", 'I'},
    {"files_conflicts"},
    {"files_transfer", 'P', 'E'},
    {"files_cancel_job", 'I'},
    {"files_open"},
    {"files_open_with"},
    {"files_apps_for"},
    {"apps_list"},
    {"app_icon"},
    {"app_launch"},
    {"apps_running"},
    {"open_external"},
    // Terminal (9).
    {"terminal_spawn", 'P', 'E'},
    {"terminal_write"},
    {"terminal_resize"},
    {"terminal_ack", 'I'},
    {"terminal_status"},
    {"terminal_close"},
    {"terminal_close_all"},
    {"terminal_history"},
    {"terminal_history_clear"},
    // Plugins (11).
    {"plugins_list"},
    {"plugins_available"},
    {"plugin_review"},
    {"plugin_review_bundled"},
    {"plugin_discard"},
    {"plugin_install"},
    {"plugin_set_permissions"},
    {"plugin_set_enabled"},
    {"plugin_uninstall"},
    {"plugin_grant_files"},
    {"plugin_call"},
    // Backup and restore (7).
    {"backups_list"},
    {"backup_estimate"},
    {"backup_create", 'P', 'R'},
    {"backup_delete"},
    {"backup_copy_to_files"},
    {"backup_restore", 'P', 'R'},
    {"backup_auto_check"},
    // Themes (5).
    {"themes_list"},
    {"theme_save"},
    {"theme_delete"},
    {"theme_import"},
    {"theme_export"},
};

char mode_letter(RunMode mode) {
  switch (mode) {
    case RunMode::TaskWithPool:
      return 'P';
    case RunMode::Task:
      return 'T';
    case RunMode::Immediate:
      return 'I';
  }
  return '?';
}

char channel_letter(ChannelKind kind) {
  switch (kind) {
    case ChannelKind::OnEvent:
      return 'E';
    case ChannelKind::OnProgress:
      return 'R';
    case ChannelKind::None:
      break;
  }
  return '-';
}

TEST(CommandRegistry, HoldsEveryListedCommandWithItsRunModeAndChannel) {
  ASSERT_EQ(std::size(kListed), kCommandCount);
  std::map<std::string_view, const CommandEntry*> registered;
  for (const auto& entry : command_table()) registered[entry.name] = &entry;
  ASSERT_EQ(registered.size(), kCommandCount);

  std::map<char, int> modes;
  int channels = 0;
  for (const auto& listed : kListed) {
    SCOPED_TRACE(listed.name);
    const auto it = registered.find(listed.name);
    ASSERT_NE(it, registered.end());
    EXPECT_EQ(mode_letter(it->second->mode), listed.mode);
    EXPECT_EQ(channel_letter(it->second->channel), listed.channel);
    ++modes[listed.mode];
    channels += listed.channel != '-';
  }
  EXPECT_EQ(modes['P'], 93);
  EXPECT_EQ(modes['T'], 7);
  EXPECT_EQ(modes['I'], 14);
  EXPECT_EQ(channels, 7);
}

TEST(CommandRegistry, FrameworkSuppliedParametersFollowTheContract) {
  const std::set<std::string_view> with_app = {
      "exit_app",          "shutdown", "drive_restart_elsewhere", "computer_run", "set_interface_scale",
      "computer_show_main"};
  const std::set<std::string_view> without_state = {"set_interface_scale", "computer_show_main"};
  const std::set<std::string_view> own_rule = {"boot_status", "exit_app"};
  for (const auto& entry : command_table()) {
    SCOPED_TRACE(std::string(entry.name));
    EXPECT_EQ(entry.app_handle, with_app.contains(entry.name));
    const StateUse expected = without_state.contains(entry.name) ? StateUse::None
                              : own_rule.contains(entry.name)    ? StateUse::OwnRule
                                                                 : StateUse::Required;
    EXPECT_EQ(entry.state, expected);
    // A channel is no JSON argument of its own: it is read after them.
    if (entry.params) {
      for (const auto& param : *entry.params) EXPECT_NE(param.key, channel_key(entry.channel));
    }
  }
}

TEST(CommandRegistry, MatchesWholeNamesByteForByte) {
  for (const auto& entry : command_table()) {
    SCOPED_TRACE(std::string(entry.name));
    // Each name reaches its own entry, also where one name begins another
    // (files_trash and files_trash_list, terminal_close and terminal_close_all).
    EXPECT_EQ(find_command(entry.name), &entry);
    EXPECT_EQ(command_table()[command_index(entry)].name, entry.name);
    const std::string name(entry.name);
    for (const std::string& variant :
         {name.substr(0, name.size() - 1), name + "s", name + " ", " " + name,
          std::string(1, static_cast<char>(name[0] - 'a' + 'A')) + name.substr(1),
          name + std::string(1, '\0')}) {
      SCOPED_TRACE(variant);
      const CommandEntry* found = find_command(variant);
      // Shortening or lengthening may land on another registered name, never
      // on this one.
      if (found) {
        EXPECT_EQ(found->name, variant);
      }
    }
  }
  for (const char* unknown : {"", "files_lis", "Files_list", "files_list ", "files_listx", "FILES_LIST"}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(find_command(unknown), nullptr);
  }
  EXPECT_EQ(find_command("exit_app")->name, "exit_app");
  EXPECT_EQ(find_command("computer_forget_approval")->name, "computer_forget_approval");
  EXPECT_EQ(command_not_found("files_lis"), "Command files_lis not found");
}

TEST(CommandRegistry, HandlersNeedARegisteredNameWithDeclaredArguments) {
  HandlerTable table;
  const ResultBody body = [](Invocation&) { return quib::Result<JsonText>(json_null()); };
  EXPECT_THROW(table.set("files_lis", body), std::logic_error);
  EXPECT_THROW(table.set("files_list", body), std::logic_error);  // its arguments come with its body
  EXPECT_NO_THROW(table.set("busy_status", body));
  EXPECT_TRUE(static_cast<bool>(table.of(*find_command("busy_status"))));
  EXPECT_FALSE(static_cast<bool>(table.of(*find_command("action_log"))));
}

}  // namespace
}  // namespace quibos
