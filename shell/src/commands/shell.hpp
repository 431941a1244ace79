// Commands answered in the shell itself, at once on the main thread: the
// start-up report, leaving the program, the main window's zoom and the quick
// acknowledgements of terminal output and file work.
#pragma once

#include <string_view>

#include "dispatcher.hpp"

namespace quibos {

namespace shell_text {
inline constexpr std::string_view kScaleOutOfRange = "scale must be between 75% and 175%";
inline constexpr std::string_view kNoMainWindow = "the main window isn't open";
}  // namespace shell_text

// The accepted interface scale, both ends included.
inline constexpr double kMinInterfaceScale = 0.75;
inline constexpr double kMaxInterfaceScale = 1.75;

// boot_status, exit_app, set_interface_scale, terminal_ack,
// files_search_cancel and files_cancel_job.
void add_shell_commands(HandlerTable& table);

}  // namespace quibos
