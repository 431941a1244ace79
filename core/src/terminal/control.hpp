// What the Terminal window asks of a terminal: a shell or an installed
// terminal application opened in a folder, input, size, status.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "apps/catalog.hpp"
#include "base/error.hpp"
#include "terminal/registry.hpp"
#include "terminal/session.hpp"

namespace quib {

class Db;

// The most bytes one write takes.
inline constexpr std::size_t kMaxTerminalWrite = 4194304;
inline constexpr std::string_view kPasteTooLarge = "That paste is too large for the terminal (4 MB limit).";
inline constexpr std::string_view kHistoryOnDriveKey = "terminal.historyOnDrive";

struct SpawnRequest {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> cwd;
  std::optional<std::string> app_id;
  std::optional<std::string> file;
};

struct TerminalStatus {
  std::uint32_t id = 0;
  bool running = false;
  std::optional<std::string> foreground;
  std::optional<std::string> cwd;
};

// {"id","running","foreground","cwd"}.
nlohmann::ordered_json to_json(const TerminalStatus& status);

// The bytes of a write: the UTF-8 of `data`, or with `binary` one byte per
// character ("?" for one of 256 and above).
std::string terminal_input_bytes(std::string_view data, bool binary);

// Opens a shell in the folder (checked first), or with an application id
// the application's Exec line (with the file) as the command; with the
// setting terminal.historyOnDrive on (the default) the shell keeps its
// history in the root's history folder. Records the opening.
Result<TerminalInfo> spawn_terminal(TerminalRegistry& terminals, Db& db, AppsService& apps,
                                    const std::filesystem::path& root, const SpawnRequest& request,
                                    TerminalEventSink sink);

// Writes the input in order after the inputs before it; `done` gets the
// outcome, at once for a paste over kMaxTerminalWrite (checked first) or an
// unknown id, else once the child has taken every byte or the terminal was
// closed first. Never blocks.
void write_terminal(TerminalRegistry& terminals, std::uint32_t id, std::string_view data, bool binary,
                    TerminalWriter::Done done);

// Sets the size, each side clamped to 2..1000.
Result<void> resize_terminal(TerminalRegistry& terminals, std::uint32_t id, std::uint16_t cols,
                             std::uint16_t rows);

// Whether the child runs, the program in the foreground when it is not the
// child itself, and the child's working folder, read under `proc`.
Result<TerminalStatus> read_terminal_status(TerminalRegistry& terminals, std::uint32_t id,
                                            const std::filesystem::path& proc = "/proc");

}  // namespace quib
