// The helper programs of a wlroots compositor: which of them this computer
// has, and scrolling, the window list and focusing through them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "computer/programs.hpp"
#include "computer/windows.hpp"
#include "host/child_env.hpp"

namespace quib {

enum class Compositor : std::uint8_t { Sway, Hyprland, Other };

using ScreenPoint = std::pair<std::int32_t, std::int32_t>;

// Built once per connection: the program paths are not looked up again.
struct WlrootsTools {
  std::optional<std::filesystem::path> grim;
  std::optional<std::filesystem::path> wtype;
  std::optional<std::filesystem::path> wlrctl;
  std::optional<std::filesystem::path> window_tool;  // swaymsg or hyprctl
  Compositor compositor = Compositor::Other;
  ProgramLimits limits;  // of every helper run through these tools

  // Looks the programs up on the PATH of `env` for the desktop name
  // (XDG_CURRENT_DESKTOP, empty when absent).
  static WlrootsTools detect(std::string_view desktop, const EnvMap& env);
  static WlrootsTools detect(std::string_view desktop);

  WlrootsTools() = default;
  WlrootsTools(WlrootsTools&& other) noexcept;
  WlrootsTools& operator=(WlrootsTools&&) = delete;

  // Where the back end last put the pointer; empty until the first move.
  std::optional<ScreenPoint> last_pointer() const;
  void set_last_pointer(ScreenPoint point);

 private:
  mutable std::mutex pointer_mutex_;
  std::optional<ScreenPoint> pointer_;
};

std::optional<ScreenPoint> wlr_last_pointer(const WlrootsTools& tools);

// "-30", "15".
std::string decimal_text(std::int32_t value);

// dx steps to the right, dy steps down; 15 units a step.
Result<void> wlr_scroll(const WlrootsTools& tools, std::int32_t dx, std::int32_t dy);
Result<std::vector<WindowInfo>> wlr_list_windows(const WlrootsTools& tools);
Result<void> wlr_focus_window(const WlrootsTools& tools, std::string_view id);

// The windows of a Sway tree (`swaymsg -t get_tree`), depth first.
std::vector<WindowInfo> sway_tree_windows(const nlohmann::json& tree);
// The windows of `hyprctl -j clients`, the one at `active_address` focused.
std::vector<WindowInfo> hyprland_client_windows(const nlohmann::json& clients,
                                                std::string_view active_address);

}  // namespace quib
