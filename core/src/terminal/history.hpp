// The shells' command history kept on the drive: bash and zsh write their
// files in the history folder (given to them through HISTFILE); the Terminal
// window reads the commands back, newest first, and can delete the files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quib {

class Db;

// The most lines read_shell_history gives.
inline constexpr std::uint64_t kHistoryLimitMax = 5000;
// Longer lines (after trimming) are left out.
inline constexpr std::size_t kHistoryLineMax = 4096;

inline constexpr std::string_view kHistoryClearedDetail = "Terminal history on the drive deleted";

// <root>/data/terminal; touches nothing on disk.
std::filesystem::path terminal_history_dir(const std::filesystem::path& root);

// The commands of bash_history and then zsh_history in the folder, newest
// first (zsh's before bash's), each once, at most `limit` (capped at 5000,
// and at least one when there is any). Files that can't be read are skipped.
std::vector<std::string> read_shell_history(const std::filesystem::path& dir, std::uint64_t limit);

// Deletes both files (a missing one is fine) and records the action; the Io
// error of a failed delete, after which nothing more is done.
Result<void> clear_shell_history(Db& db, const std::filesystem::path& dir);

}  // namespace quib
