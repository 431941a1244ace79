#include "registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "commands/drive.hpp"
#include "commands/session.hpp"
#include "commands/shell.hpp"
#include "commands/stores.hpp"
#include "commands/system.hpp"
#include "dispatcher.hpp"

namespace quibos {

namespace {

using enum ArgType;

// Argument lists, in the order the commands read them.
constexpr std::span<const Param> no_args() {
  return {};
}

constexpr Param kActionLog[] = {{"limit", U32}};
constexpr Param kLogsTail[] = {{"lines", U64}};
constexpr Param kNotificationAdd[] = {{"title", Text}, {"body", Text}, {"level", Text}, {"source", Text}};
constexpr Param kNotificationsList[] = {{"limit", U32}};
constexpr Param kNotificationsMarkRead[] = {{"id", I64, true}};
constexpr Param kOpenPortableFolder[] = {{"sub", Text, true}};
constexpr Param kSettingsSet[] = {{"key", Text}, {"value", Any}};
constexpr Param kShutdown[] = {{"eject", Flag}};
constexpr Param kSetInterfaceScale[] = {{"scale", Number}};
constexpr Param kClaudeModels[] = {{"refresh", Flag}};
constexpr Param kChatSend[] = {
    {"conversationId", Text}, {"text", Text}, {"attachmentIds", Texts}, {"overrides", Overrides}};
constexpr Param kChatRegenerate[] = {{"conversationId", Text}, {"overrides", Overrides}};
constexpr Param kChatCancel[] = {{"conversationId", Text}};
constexpr Param kChatToolAnswer[] = {{"requestId", Text}, {"value", Any}};
constexpr Param kComputerRun[] = {{"conversationId", Text}, {"text", Text}, {"overrides", Overrides}};
constexpr std::string_view kDecisions[] = {"allow", "allowTask", "deny", "stop"};
constexpr Param kComputerDecide[] = {
    {"requestId", Text}, {"decision", Choice, false, kDecisions}, {"reason", Text, true}};
constexpr Param kComputerPause[] = {{"paused", Flag}};
constexpr std::string_view kTransferOps[] = {"copy", "move"};
constexpr std::string_view kConflictPolicies[] = {"replace", "keepBoth", "skip"};
constexpr Param kFilesTransfer[] = {{"op", Choice, false, kTransferOps},
                                    {"sources", Texts},
                                    {"dest", Text},
                                    {"policy", Choice, false, kConflictPolicies}};
constexpr Param kFilesCancelJob[] = {{"jobId", U32}};
constexpr Param kTerminalSpawn[] = {
    {"cols", U16}, {"rows", U16}, {"cwd", Text, true}, {"appId", Text, true}, {"file", Text, true}};
constexpr Param kTerminalAck[] = {{"id", U32}, {"bytes", U64}};
constexpr Param kPluginCall[] = {{"id", Text}, {"method", Text}, {"params", Any}};
constexpr Param kBackupRestore[] = {{"path", Text}};

constexpr std::optional<std::span<const Param>> kUndeclared = std::nullopt;

struct Row {
  RunMode mode = RunMode::TaskWithPool;
  StateUse state = StateUse::Required;
  bool app = false;
  ChannelKind channel = ChannelKind::None;
};

constexpr CommandEntry command(std::string_view name, std::optional<std::span<const Param>> params,
                               Row row = {}) {
  return CommandEntry{name, row.mode, row.state, row.app, row.channel, params};
}

constexpr Row kImmediate{RunMode::Immediate};
constexpr Row kTask{RunMode::Task};

// Commands whose rows the shell's own contract gives in full declare their
// arguments here; the rest declare them with their handlers.
constexpr CommandEntry kCommands[] = {
    // Portable session core.
    command("action_log", kActionLog),
    command("action_log_clear", no_args()),
    command("busy_status", no_args()),
    command("drive_restart_elsewhere", no_args(), {.app = true}),
    command("drive_status", no_args(), kImmediate),
    command("live_stats", no_args()),
    command("logs_tail", kLogsTail),
    command("notification_add", kNotificationAdd),
    command("notifications_clear", no_args()),
    command("notifications_list", kNotificationsList),
    command("notifications_mark_read", kNotificationsMarkRead),
    command("open_portable_folder", kOpenPortableFolder),
    command("portable_usage", no_args()),
    command("settings_get_all", no_args()),
    command("settings_set", kSettingsSet),
    command("shutdown", kShutdown, {.app = true}),
    command("system_info", no_args()),
    // Application shell.
    command("boot_status", no_args(), {RunMode::Immediate, StateUse::OwnRule}),
    command("exit_app", no_args(), {RunMode::Immediate, StateUse::OwnRule, true}),
    command("set_interface_scale", kSetInterfaceScale, {RunMode::Immediate, StateUse::None, true}),
    // Claude API client and key vault.
    command("claude_status", kUndeclared),
    command("claude_models", kClaudeModels, kTask),
    command("key_setup", kUndeclared),
    command("key_unlock", kUndeclared),
    command("key_lock", kUndeclared),
    command("key_remember_here", kUndeclared),
    command("key_forget", kUndeclared),
    // Conversations and chat turns.
    command("conversations_list", kUndeclared),
    command("conversation_new", kUndeclared),
    command("conversation_detail", kUndeclared),
    command("conversation_update", kUndeclared),
    command("conversation_delete", kUndeclared),
    command("conversation_truncate", kUndeclared),
    command("conversation_export", kUndeclared),
    command("attachment_add", kUndeclared),
    command("attachment_add_path", kUndeclared),
    command("attachment_preview", kUndeclared),
    command("chat_send", kChatSend, {.mode = RunMode::Task, .channel = ChannelKind::OnEvent}),
    command("chat_regenerate", kChatRegenerate, {.mode = RunMode::Task, .channel = ChannelKind::OnEvent}),
    command("chat_cancel", kChatCancel, kImmediate),
    command("chat_tool_answer", kChatToolAnswer, kImmediate),
    command("usage_summary", kUndeclared),
    command("usage_clear", kUndeclared),
    // Computer use.
    command("computer_report", no_args(), kTask),
    command("computer_run", kComputerRun, {RunMode::Task, StateUse::Required, true, ChannelKind::OnEvent}),
    command("computer_decide", kComputerDecide, kImmediate),
    command("computer_pause", kComputerPause, kImmediate),
    command("computer_stop", no_args(), kImmediate),
    command("computer_state", no_args(), kImmediate),
    command("computer_thumb", kUndeclared),
    command("computer_release", no_args(), kTask),
    command("computer_forget_approval", no_args(), kTask),
    command("computer_show_main", no_args(), {RunMode::Immediate, StateUse::None, true}),
    // Files, applications and MIME.
    command("files_places", kUndeclared),
    command("files_list", kUndeclared),
    command("files_entry", kUndeclared),
    command("files_create_folder", kUndeclared),
    command("files_create_file", kUndeclared),
    command("files_rename", kUndeclared),
    command("files_trash", kUndeclared),
    command("files_delete", kUndeclared),
    command("files_trash_list", kUndeclared),
    command("files_trash_restore", kUndeclared),
    command("files_trash_purge", kUndeclared),
    command("files_preview", kUndeclared),
    command("files_thumbnail", kUndeclared),
    command("files_save_text", kUndeclared),
    command("files_properties", kUndeclared),
    command("files_folder_size", kUndeclared),
    command("files_search", kUndeclared),
    command("files_search_cancel", no_args(), kImmediate),
    command("files_conflicts", kUndeclared),
    command("files_transfer", kFilesTransfer, {.channel = ChannelKind::OnEvent}),
    command("files_cancel_job", kFilesCancelJob, kImmediate),
    command("files_open", kUndeclared),
    command("files_open_with", kUndeclared),
    command("files_apps_for", kUndeclared),
    command("apps_list", kUndeclared),
    command("app_icon", kUndeclared),
    command("app_launch", kUndeclared),
    command("apps_running", kUndeclared),
    command("open_external", kUndeclared),
    // Terminal.
    command("terminal_spawn", kTerminalSpawn, {.channel = ChannelKind::OnEvent}),
    command("terminal_write", kUndeclared),
    command("terminal_resize", kUndeclared),
    command("terminal_ack", kTerminalAck, kImmediate),
    command("terminal_status", kUndeclared),
    command("terminal_close", kUndeclared),
    command("terminal_close_all", kUndeclared),
    command("terminal_history", kUndeclared),
    command("terminal_history_clear", kUndeclared),
    // Plugins.
    command("plugins_list", kUndeclared),
    command("plugins_available", kUndeclared),
    command("plugin_review", kUndeclared),
    command("plugin_review_bundled", kUndeclared),
    command("plugin_discard", kUndeclared),
    command("plugin_install", kUndeclared),
    command("plugin_set_permissions", kUndeclared),
    command("plugin_set_enabled", kUndeclared),
    command("plugin_uninstall", kUndeclared),
    command("plugin_grant_files", kUndeclared),
    command("plugin_call", kPluginCall),
    // Backup and restore. `include` of backup_create is a record of the
    // backup's own; its decoder comes with the backup commands.
    command("backups_list", kUndeclared),
    command("backup_estimate", kUndeclared),
    command("backup_create", kUndeclared, {.channel = ChannelKind::OnProgress}),
    command("backup_delete", kUndeclared),
    command("backup_copy_to_files", kUndeclared),
    command("backup_restore", kBackupRestore, {.channel = ChannelKind::OnProgress}),
    command("backup_auto_check", kUndeclared),
    // Themes.
    command("themes_list", kUndeclared),
    command("theme_save", kUndeclared),
    command("theme_delete", kUndeclared),
    command("theme_import", kUndeclared),
    command("theme_export", kUndeclared),
};

static_assert(std::size(kCommands) == kCommandCount);

constexpr bool shorter_or_before(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// The commands ordered by name length, then bytes: a lookup compares lengths
// first and the bytes of only the few names of the same length.
constexpr auto kByName = [] {
  std::array<std::uint8_t, kCommandCount> order{};
  for (std::size_t i = 0; i < kCommandCount; ++i) order[i] = static_cast<std::uint8_t>(i);
  std::sort(order.begin(), order.end(), [](std::uint8_t a, std::uint8_t b) {
    return shorter_or_before(kCommands[a].name, kCommands[b].name);
  });
  return order;
}();

constexpr bool names_are_well_formed() {
  for (const auto& c : kCommands) {
    if (c.name.size() < 8 || c.name.size() > 24) return false;
    for (const char ch : c.name)
      if (!(ch == '_' || (ch >= 'a' && ch <= 'z'))) return false;
  }
  for (std::size_t i = 1; i < kCommandCount; ++i)
    if (kCommands[kByName[i - 1]].name == kCommands[kByName[i]].name) return false;
  return true;
}
static_assert(names_are_well_formed(), "command names: 8 to 24 of a-z and _, each once");

}  // namespace

std::span<const CommandEntry> command_table() {
  return kCommands;
}

const CommandEntry* find_command(std::string_view name) {
  const auto it = std::lower_bound(
      kByName.begin(), kByName.end(), name,
      [](std::uint8_t i, std::string_view n) { return shorter_or_before(kCommands[i].name, n); });
  if (it == kByName.end() || kCommands[*it].name != name) return nullptr;
  return &kCommands[*it];
}

std::size_t command_index(const CommandEntry& entry) {
  return static_cast<std::size_t>(&entry - kCommands);
}

std::string_view channel_key(ChannelKind kind) {
  switch (kind) {
    case ChannelKind::OnEvent:
      return "onEvent";
    case ChannelKind::OnProgress:
      return "onProgress";
    case ChannelKind::None:
      break;
  }
  return {};
}

std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

HandlerTable HandlerTable::built_in() {
  HandlerTable table;
  add_drive_commands(table);
  add_session_commands(table);
  add_shell_commands(table);
  add_store_commands(table);
  add_system_commands(table);
  return table;
}

}  // namespace quibos
