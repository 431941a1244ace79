// Commands answered in the shell itself: the start-up report, leaving the
// program and the main window's zoom.
#pragma once

#include <string_view>

#include "registry.hpp"

namespace quibos {

namespace shell_text {
inline constexpr std::string_view kScaleOutOfRange = "scale must be between 75% and 175%";
inline constexpr std::string_view kNoMainWindow = "the main window isn't open";
}  // namespace shell_text

// The accepted interface scale, both ends included.
inline constexpr double kMinInterfaceScale = 0.75;
inline constexpr double kMaxInterfaceScale = 1.75;

// boot_status, exit_app and set_interface_scale.
CommandTable shell_commands();

}  // namespace quibos
