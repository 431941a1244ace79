// The command registry: the 114 names the pages call, each with its run mode,
// what the framework supplies to it, its JSON arguments and its channel.
// Fixed when the program is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quibos {

enum class RunMode : std::uint8_t {
  TaskWithPool,  // a task that hands its work to the blocking pool
  Task,          // a task that does its work (awaiting network or bus calls) itself
  Immediate,     // runs at once on the thread that received the call
};

enum class StateUse : std::uint8_t {
  None,      // takes no state
  Required,  // a failed start-up is answered with its error text
  OwnRule,   // gets the start-up error text and decides itself (boot_status, exit_app)
};

enum class ChannelKind : std::uint8_t { None, OnEvent, OnProgress };

// The value types of JSON arguments. U16, U32 and U64 are kept as unsigned
// 64-bit values, I64 as signed ones; Any is a free-form JSON value, `null`
// included.
enum class ArgType : std::uint8_t { Text, Flag, U16, U32, U64, I64, Number, Any, Texts, Overrides, Choice };

struct Param {
  std::string_view key;
  ArgType type;
  bool optional = false;                           // a missing key or `null` means absent
  std::span<const std::string_view> choices = {};  // the accepted texts of a Choice
};

struct CommandEntry {
  std::string_view name;
  RunMode mode;
  StateUse state;
  bool app_handle;  // the framework's application handle is supplied too
  ChannelKind channel;
  // The JSON arguments in order; the channel, when there is one, comes after
  // them. Unset until the command's handler is built, which declares them.
  std::optional<std::span<const Param>> params;
};

inline constexpr std::size_t kCommandCount = 114;

// Every command, grouped by subsystem.
std::span<const CommandEntry> command_table();

// The command with exactly this name (byte for byte), or null. Allocates
// nothing.
const CommandEntry* find_command(std::string_view name);

// The command's position in command_table().
std::size_t command_index(const CommandEntry& entry);

// "onEvent" or "onProgress"; empty for None.
std::string_view channel_key(ChannelKind kind);

// "Command {name} not found"
std::string command_not_found(std::string_view name);

}  // namespace quibos
