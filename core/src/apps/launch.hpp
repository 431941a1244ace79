// Starting the host's installed applications: the command line of a desktop
// entry (a terminal application inside a terminal emulator), the start as a
// detached child, and the bookkeeping of every start (the activity log and
// the session's list of running applications, which each program leaves
// when its reaper sees it exit).
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/catalog.hpp"
#include "base/error.hpp"
#include "host/child_env.hpp"

namespace quib {

class Db;

// A terminal emulator: the program looked up on the host, and the fixed
// arguments between it and the application's command.
struct TerminalEmulator {
  std::string_view program;
  std::array<std::string_view, 2> before;  // empty entries are left out
};

// Tried in this order.
inline constexpr std::array<TerminalEmulator, 13> kTerminalEmulators = {{
    {"x-terminal-emulator", {"-e", ""}},
    {"gnome-terminal", {"--", ""}},
    {"ptyxis", {"--", ""}},
    {"kgx", {"-e", ""}},
    {"konsole", {"-e", ""}},
    {"xfce4-terminal", {"-x", ""}},
    {"mate-terminal", {"-x", ""}},
    {"tilix", {"-e", ""}},
    {"kitty", {"", ""}},
    {"alacritty", {"-e", ""}},
    {"foot", {"", ""}},
    {"wezterm", {"start", "--"}},
    {"xterm", {"-e", ""}},
}};

inline constexpr std::string_view kNoTerminalEmulator =
    "this app needs a terminal, and no terminal emulator was found on this computer";
inline constexpr std::string_view kNoApplicationName = "no application name given";

// The command that starts the application with `args` (files or links):
// split_exec_line of its Exec line, inside the first terminal emulator found
// for a terminal application, the program found on the host's PATH, the
// host's environment, the three standard streams on the null device, the
// entry's Path as working folder when it is an existing folder (else the
// home folder) and a process group of its own. Plain errors of the Exec
// line, Unavailable kNoTerminalEmulator, NotFound "program "{}" is not
// installed".
Result<Command> desktop_command(const AppInfo& app, const std::vector<std::string>& args);
// Starts desktop_command; a failed start is the Io error of the system. Does
// not wait for the child and records nothing.
Result<Child> desktop_command_line(const AppInfo& app, const std::vector<std::string>& args);

// Records a start attempt: the log line, the activity-log entry app.launch
// (`detail`, `actor`, "ok" or "failed") and, for a started child, its entry
// in the running applications and a reaper thread "reap-{pid}" that removes
// it when the program exits. Gives the process id, or the start's error
// unchanged.
Result<std::uint32_t> launch_app(AppsService& apps, Db& db, const AppInfo& app, Result<Child> started,
                                 std::string_view detail, std::string_view actor);

// The application of the catalogue Claude named (trimmed, compared in lower
// case): a name or generic name equal to it, else the first beginning with
// it, else the first holding it or with a keyword equal to it; started with
// actor "claude". Gives the application's name. Plain kNoApplicationName,
// NotFound "No installed application is called “{}”.", Unavailable "{} runs
// in a terminal; it can't be opened this way." (nothing started or logged).
Result<std::string> launch_app_by_name(AppsService& apps, Db& db, std::string_view name);

// The running applications, the newest start first; of two started in the
// same second, the later start first.
std::vector<RunningApp> running_apps(const AppsService& apps);

// {"pid","appId","name","startedAt"}.
nlohmann::ordered_json to_json(const RunningApp& app);

}  // namespace quib
