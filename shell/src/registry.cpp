/*
 * Joins the command tables of all domains into one sorted vector and finds rows in it by binary
 * search. The constructor copies, sorts and checks the rows, and nothing changes them afterwards,
 * so lookups need no lock and the pointers they return stay valid as long as the registry lives.
 * The listing walks the same rows in the same order.
 */
#include "registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "commands/apps.hpp"
#include "commands/backup.hpp"
#include "commands/chat.hpp"
#include "commands/claude.hpp"
#include "commands/computer.hpp"
#include "commands/drive.hpp"
#include "commands/files.hpp"
#include "commands/plugins.hpp"
#include "commands/session.hpp"
#include "commands/shell.hpp"
#include "commands/stores.hpp"
#include "commands/system.hpp"
#include "commands/terminal.hpp"
#include "commands/themes.hpp"

namespace quibos {

namespace {

// Length decides first, so "zip" comes before "abcd"; bytes decide only between equal lengths. The
// sort and the search must both use this order, or find would miss rows that exist.
bool shorter_or_before(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

}  // namespace

Registry::Registry(std::initializer_list<CommandTable> tables) {
  for (const CommandTable table : tables)
    for (const Command& row : table) rows_.push_back(row);
  std::sort(rows_.begin(), rows_.end(),
            [](const Command& a, const Command& b) { return shorter_or_before(a.name(), b.name()); });
  // After sorting, equal names stand side by side, so comparing neighbours finds every duplicate.
  // Starting at 1 also covers an empty registry.
  for (std::size_t i = 1; i < rows_.size(); ++i)
    if (rows_[i - 1].name() == rows_[i].name())
      throw std::logic_error(fmt::format("the command {} has two rows", rows_[i].name()));
}

std::shared_ptr<const Registry> Registry::built_in() {
  // Built on the first call and shared by all later ones; the language makes this safe when
  // several threads call at once. A duplicate name therefore throws at first use.
  static const auto registry = std::make_shared<const Registry>(Registry{
      session_commands(),
      drive_commands(),
      system_commands(),
      store_commands(),
      shell_commands(),
      files_commands(),
      terminal_commands(),
      claude_commands(),
      chat_commands(),
      apps_commands(),
      computer_commands(),
      plugins_commands(),
      themes_commands(),
      backup_commands(),
  });
  return registry;
}

const Command* Registry::find(std::string_view name) const {
  const auto it = std::lower_bound(
      rows_.begin(), rows_.end(), name,
      [](const Command& row, std::string_view n) { return shorter_or_before(row.name(), n); });
  // The search stops at the first row not ordered before the name, which may be a different
  // command or the end.
  if (it == rows_.end() || it->name() != name) return nullptr;
  return &*it;
}

nlohmann::ordered_json Registry::listing() const {
  using json = nlohmann::ordered_json;
  json out = json::array();
  for (const Command& row : rows_) {
    json args = json::array();
    for (const Param& p : row.params()) {
      // Made an array explicitly, so a parameter without choices lists [] and not null.
      json choices = json::array();
      for (const std::string_view c : p.choices) choices.push_back(c);
      args.push_back(json{{"key", p.key},
                          {"type", arg_kind_name(p.kind)},
                          {"optional", p.optional},
                          {"choices", std::move(choices)}});
    }
    // An empty key means the command has no channel and is listed as null.
    const std::string_view channel = channel_key(row.channel());
    out.push_back(json{{"name", row.name()},
                       {"mode", run_mode_name(row.mode())},
                       {"state", state_use_name(row.state())},
                       {"app", row.app_handle()},
                       {"channel", channel.empty() ? json(nullptr) : json(channel)},
                       {"args", std::move(args)}});
  }
  return out;
}

std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

}  // namespace quibos
