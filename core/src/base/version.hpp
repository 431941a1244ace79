// The program version, from the build's project version.
#pragma once

namespace quib {

// Shared by the command line, the layout marker, the Claude client's user
// agent and the self-test report.
inline constexpr const char* kVersion = QUIBOS_VERSION;

}  // namespace quib
