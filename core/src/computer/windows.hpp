// One window of a back end's window list.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quib {

struct WindowInfo {
  std::string id;  // decimal container id (Sway), address (Hyprland), "0x…" (X11)
  std::string title;
  std::optional<std::string> app;
  std::optional<std::uint32_t> pid;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool focused = false;
  bool hidden = false;  // minimised (Hyprland and X11)
  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

// {"id", "title", "app", "pid", "x", "y", "width", "height", "focused",
// "hidden"}, absent values as null.
void to_json(nlohmann::ordered_json& out, const WindowInfo& window);

}  // namespace quib
