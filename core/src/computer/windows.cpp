/*
 * Turns one window into an ordered JSON object whose keys keep the order of the assignments below.
 */
#include "computer/windows.hpp"

namespace quib {

void to_json(nlohmann::ordered_json& out, const WindowInfo& window) {
  out = nlohmann::ordered_json::object();
  out["id"] = window.id;
  out["title"] = window.title;
  // The explicit ordered_json gives both branches one type, as nullptr alone converts to JSON
  // null.
  out["app"] = window.app ? nlohmann::ordered_json(*window.app) : nullptr;
  out["pid"] = window.pid ? nlohmann::ordered_json(*window.pid) : nullptr;
  out["x"] = window.x;
  out["y"] = window.y;
  out["width"] = window.width;
  out["height"] = window.height;
  out["focused"] = window.focused;
  out["hidden"] = window.hidden;
}

}  // namespace quib
