/*
 * Reads the bash and zsh history files back as one list of distinct commands and deletes them on
 * request. Each file is decoded leniently, split into lines and filtered by its shell's format
 * into a shared candidate list, oldest first. The reader then walks that list backwards, so the
 * order in which files and lines are added decides which commands come first.
 */
#include "terminal/history.hpp"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <unordered_set>

#include "base/layout.hpp"
#include "base/utf8.hpp"
#include "store/activity.hpp"

namespace quib {

namespace fs = std::filesystem;

namespace {

// read_shell_history picks these by index: bash must stay at 0 and zsh at 1.
constexpr const char* kHistoryFiles[] = {"bash_history", "zsh_history"};

std::optional<std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The file's text split at line feeds, a carriage return before one dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines = split(text, '\n');
  // A closing line feed leaves an empty piece after it, which is no line of its own.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (auto& line : lines)
    if (line.ends_with('\r')) line.remove_suffix(1);
  return lines;
}

// With time stamps on, bash writes a line such as #1700000000 before each command. A lone # or
// "#12 note" does not match and is kept as a command.
bool is_time_stamp(std::string_view line) {
  if (line.size() < 2 || line[0] != '#') return false;
  for (char c : line.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

void keep(std::vector<std::string>& out, std::string_view candidate) {
  const std::string_view trimmed = trim_white_space(candidate);
  if (!trimmed.empty() && trimmed.size() <= kHistoryLineMax) out.emplace_back(trimmed);
}

void bash_candidates(std::string_view text, std::vector<std::string>& out) {
  for (std::string_view line : lines_of(text)) {
    if (line.empty() || is_time_stamp(line)) continue;
    keep(out, line);
  }
}

// Commands over several lines are left out whole. For the lines "echo a\", "b", "ls", the first
// sets continued, the second is skipped and clears it, and only "ls" is kept.
void zsh_candidates(std::string_view text, std::vector<std::string>& out) {
  bool continued = false;
  for (std::string_view line : lines_of(text)) {
    if (line.empty()) {
      continued = false;
      continue;
    }
    const bool ends_continued = line.ends_with('\\');
    if (continued || ends_continued) {
      continued = ends_continued;
      continue;
    }
    if (line.size() > 1 && line.starts_with(": ")) {
      // In ": 1700000000:0;ls" the first semicolon is at 14, so 15 characters go and "ls" stays;
      // later semicolons belong to the command.
      const std::size_t semicolon = line.find(';', 2);
      if (semicolon != std::string_view::npos) line.remove_prefix(semicolon + 1);
    }
    keep(out, line);
  }
}

}  // namespace

fs::path terminal_history_dir(const fs::path& root) {
  return Layout(root).terminal_history();
}

std::vector<std::string> read_shell_history(const fs::path& dir, std::uint64_t limit) {
  limit = std::min(limit, kHistoryLimitMax);
  std::vector<std::string> candidates;
  if (auto bash = read_bytes(dir / kHistoryFiles[0])) bash_candidates(lossy_utf8(*bash), candidates);
  if (auto zsh = read_bytes(dir / kHistoryFiles[1])) zsh_candidates(lossy_utf8(*zsh), candidates);

  std::vector<std::string> result;
  // The views point into candidates, which must not change while this set is in use.
  std::unordered_set<std::string_view> taken;
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    // Walking from the end keeps the newest of equal commands: ls, cd, ls gives ls, cd.
    if (!taken.insert(*it).second) continue;
    result.push_back(*it);
    // Tested after the push, so a limit of 0 still gives one command.
    if (result.size() >= limit) break;
  }
  return result;
}

Result<void> clear_shell_history(Db& db, const fs::path& dir) {
  for (const char* name : kHistoryFiles) {
    const fs::path file = dir / name;
    // When the second delete fails, the first file is already gone and nothing is recorded.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return fail(CoreError::io_errno(errno));
  }
  (void)log_action(db, "user", "terminal.history_clear", kHistoryClearedDetail, "ok");
  return {};
}

}  // namespace quib
