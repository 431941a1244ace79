// The command registry: every command row of every domain, looked up by its
// exact name. Fixed when the program is built.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command.hpp"

namespace quibos {

// The rows of one domain, in its file's order.
using CommandTable = std::span<const Command>;

class Registry {
 public:
  // Joins copies of the domain tables. A name given twice is a fault of the
  // build and throws std::logic_error.
  explicit Registry(std::initializer_list<CommandTable> tables);

  // The commands built into this program.
  static std::shared_ptr<const Registry> built_in();

  // The row with exactly this name (byte for byte), or null. Allocates
  // nothing: names are told apart by length first, then by bytes.
  const Command* find(std::string_view name) const;

  // Every row, ordered by name length, then bytes.
  std::span<const Command> rows() const { return rows_; }

  // [{"name", "mode", "state", "app", "channel", "args": [{"key", "type",
  // "optional", "choices"}]}] in row order: what `quib-cmd --list` prints.
  nlohmann::ordered_json listing() const;

 private:
  std::vector<Command> rows_;
};

// "Command {name} not found"
std::string command_not_found(std::string_view name);

}  // namespace quibos
