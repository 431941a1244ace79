// The portable root: where the QuibOS folder is, how it was found, and the
// preparation of its data layout (the ten data folders of base/layout.hpp
// and the `.quibos` layout marker that identifies the drive).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quib {

// The inputs of the root search, collected once at start-up. Every field is
// absent when it cannot be read; environment values are kept as raw bytes.
struct LaunchEnv {
  std::optional<std::filesystem::path> quibos_home = std::nullopt;  // QUIBOS_HOME, absent when unset or empty
  std::optional<std::filesystem::path> app_image = std::nullopt;    // APPIMAGE, absent when unset or empty
  std::optional<std::filesystem::path> current_exe = std::nullopt;  // the running program (/proc/self/exe)
  std::optional<std::filesystem::path> fallback = std::nullopt;  // a development folder given by the caller
};

// How the root was found, in rule order.
enum class RootSource : std::uint8_t { EnvOverride, AppImage, Executable, Development };

// "EnvOverride", "AppImage", "Executable", "Development": the form in log lines.
std::string_view root_source_log_name(RootSource source);
// "envOverride", "appImage", "executable", "development": the form toward the pages.
std::string_view root_source_json_name(RootSource source);

struct PortableRoot {
  std::filesystem::path path;           // canonical once the layout is prepared
  std::optional<std::string> drive_id;  // the marker's drive id, set by prepare_layout
  RootSource source = RootSource::EnvOverride;
};

// The only layout this build writes, and the highest it accepts.
inline constexpr std::uint32_t LAYOUT_VERSION = 1;

// Reads QUIBOS_HOME, APPIMAGE and the program's own path from this process.
LaunchEnv read_launch_env(std::optional<std::filesystem::path> fallback = std::nullopt);

// Decides the root from the launch environment (the first rule that applies):
// QUIBOS_HOME, the folder of the application image, a folder at or just above
// the program that holds a marker, the fallback. Touches nothing on disk but
// the marker lookups of the program rule.
Result<PortableRoot> find_portable_root(const LaunchEnv& env);

// Creates the root and its data folders, proves the drive takes writes, and
// reads or writes the layout marker. On success the root's path is canonical
// and its drive id is set; the result is true when the root had no marker.
Result<bool> prepare_layout(PortableRoot& root);

// The host's per-user runtime folder: XDG_RUNTIME_DIR when it is set,
// non-empty, absolute and names an existing directory (links followed).
std::optional<std::filesystem::path> xdg_runtime_dir();
// The same rule applied to a given value of the variable (nullopt = unset).
std::optional<std::filesystem::path> runtime_dir_from(const std::optional<std::string>& value);

// The drive id of `<folder>/.quibos`, as stored (either case); absent when the
// marker cannot be read or parsed or holds no valid id.
std::optional<std::string> read_marker_drive_id(const std::filesystem::path& folder);

// True for exactly 32 hexadecimal digits, in either case.
bool is_valid_drive_id(std::string_view text);

}  // namespace quib
