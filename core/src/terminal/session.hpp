// Opening a terminal session: the shell (or a program the user chose) on a
// new pseudo-terminal with a clean copy of the host's environment, its two
// threads (the output reader "term-{id}-read" and the exit waiter
// "term-{id}-wait"), and its entry in the registry.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "host/child_env.hpp"
#include "terminal/registry.hpp"

namespace quib {

inline constexpr std::string_view kTerminalLogTarget = "quib_core::terminal";

// The variables of other terminals, never passed to a session's child.
inline constexpr std::array<std::string_view, 19> kBlockedEnvNames = {"COLUMNS",
                                                                      "LINES",
                                                                      "TERM_PROGRAM",
                                                                      "TERM_PROGRAM_VERSION",
                                                                      "TERM_SESSION_ID",
                                                                      "VTE_VERSION",
                                                                      "TMUX",
                                                                      "TMUX_PANE",
                                                                      "STY",
                                                                      "WINDOW",
                                                                      "WINDOWID",
                                                                      "TERMINATOR_UUID",
                                                                      "TILIX_ID",
                                                                      "WT_SESSION",
                                                                      "WT_PROFILE_ID",
                                                                      "LC_TERMINAL",
                                                                      "LC_TERMINAL_VERSION",
                                                                      "PTYXIS_VERSION",
                                                                      "COLORTERM"};
inline constexpr std::array<std::string_view, 6> kBlockedEnvPrefixes = {
    "KONSOLE_", "KITTY_", "ALACRITTY_", "WEZTERM_", "GNOME_TERMINAL_", "ITERM_"};

// The texts of this module.
namespace terminal_text {
inline constexpr const char* kTooMany = "At most {} terminals can be open at once.";
inline constexpr const char* kNoDevice = "couldn't open a terminal device: {}";
inline constexpr const char* kCannotStart = "couldn't start {}: {}";
inline constexpr const char* kNoReader = "terminal reader: {}";
inline constexpr const char* kNoWriter = "terminal writer: {}";
inline constexpr const char* kStarted = "terminal {} started: {} (pid {})";
inline constexpr const char* kClosed = "terminal {} ({}) closed";
inline constexpr const char* kUnknown = "terminal {}";
}  // namespace terminal_text

struct TerminalRequest {
  std::optional<std::string> cwd;
  std::optional<std::vector<std::string>> command;  // the program first, then its arguments
  std::optional<std::string> title;
  std::optional<std::filesystem::path> history_dir;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

struct TerminalInfo {
  std::uint32_t id = 0;
  std::optional<std::uint32_t> pid;
  std::string title;
  std::string shell;
  std::string cwd;
  std::int64_t started_at = 0;
  std::optional<std::string> history_file;
};

// {"id","pid","title","shell","cwd","startedAt","historyFile"}.
nlohmann::ordered_json to_json(const TerminalInfo& info);

// A terminal's cells: 2 to 1000 each way.
std::uint16_t clamp_cells(std::uint16_t n);

// The last component of a path as text (lossy UTF-8), or the whole text when
// it has none: "/usr/bin/htop" gives "htop".
std::string title_from_path(std::string_view path);

// The shell: SHELL of the environment when it is absolute and executable,
// else the user's login shell when executable, else the first executable of
// /bin/bash, /usr/bin/bash, /bin/sh, else /bin/sh.
std::string choose_shell(const EnvMap& host_env);

// The child's environment: the host's without other terminals' variables,
// with TERM, COLORTERM, TERM_PROGRAM, TERM_PROGRAM_VERSION and SHELL set, and
// with a history file HISTFILE (and for bash a PROMPT_COMMAND that appends
// each command at once).
EnvMap terminal_environment(const EnvMap& host_env, const std::string& shell,
                            const std::optional<std::string>& history_file);

// Starts the session and registers it; its events go to `sink`. Runs on the
// blocking pool.
Result<TerminalInfo> open_terminal(TerminalRegistry& terminals, const TerminalRequest& request,
                                   TerminalEventSink sink);

}  // namespace quib
