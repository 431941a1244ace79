/*
 * Lists and focuses windows and scrolls by running small command-line programs, and turns their
 * JSON output into WindowInfo values. WlrootsTools::detect runs first: it picks the compositor
 * from the desktop name and finds the program paths, which the later calls use without searching
 * again. Listing runs the compositor's own tool, parses its output and hands the JSON to a parser
 * that does no I/O; focusing sends an id from that list back. The parsers replace missing or
 * mistyped fields with defaults, so one odd window does not lose the whole list.
 */
#include "computer/wlroots.hpp"

#include <fmt/format.h>

namespace quib {

namespace {

using nlohmann::json;

// Changes A to Z only, so the result doesn't depend on the locale and other bytes stay as they
// are.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// Turns the parser's exception into a Result error, so callers can pass it on with TRY.
Result<json> parse_output(const std::string& output) {
  try {
    return json::parse(output);
  } catch (const json::exception& e) {
    return fail(CoreError::invalid_data(e.what()));
  }
}

// The path may step through objects and arrays alike: "/rect/x" for Sway, "/at/0" for Hyprland. A
// missing or non-integer value gives 0.
std::int64_t integer_at(const json& node, const char* pointer) {
  const json::json_pointer at(pointer);
  if (!node.contains(at)) return 0;
  const json& value = node.at(at);
  if (!value.is_number_integer()) return 0;
  return value.is_number_unsigned() ? static_cast<std::int64_t>(value.get<std::uint64_t>())
                                    : value.get<std::int64_t>();
}

std::optional<std::uint32_t> pid_of(const json& node) {
  const auto it = node.find("pid");
  if (it == node.end() || !it->is_number_integer()) return std::nullopt;
  // A negative pid means no process here and must not reach the unsigned read below.
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

std::string text_member(const json& node, const char* key) {
  const auto it = node.find(key);
  return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unlike text_member, keeps an absent value apart from an empty string, so the app can be null or
// fall back to another field.
std::optional<std::string> optional_text(const json& node, const char* key) {
  const auto it = node.find(key);
  if (it != node.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// A negative size becomes 0; a bare cast would turn -1 into 4294967295.
std::uint32_t size_of(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint32_t>(value);
}

// Appends a node before its children, which gives the depth-first order. Outputs, workspaces and
// plain split containers are not listed themselves but are still searched.
void visit_sway(const json& node, std::vector<WindowInfo>& windows) {
  if (!node.is_object()) return;
  const std::string type = text_member(node, "type");
  const auto pid = node.find("pid");
  // Split containers have the type "con" as well; the pid is what tells a real window from them.
  if ((type == "con" || type == "floating_con") && pid != node.end() && !pid->is_null()) {
    WindowInfo window;
    const auto id = node.find("id");
    window.id = id != node.end() && id->is_number_integer() ? std::to_string(integer_at(node, "/id")) : "0";
    window.title = text_member(node, "name");
    window.app = optional_text(node, "app_id");
    // Windows that run through Xwayland have no app_id, so their X11 class serves as the
    // application name.
    if (!window.app) {
      const json::json_pointer at("/window_properties/class");
      if (node.contains(at) && node.at(at).is_string()) window.app = node.at(at).get<std::string>();
    }
    window.pid = pid_of(node);
    window.x = static_cast<std::int32_t>(integer_at(node, "/rect/x"));
    window.y = static_cast<std::int32_t>(integer_at(node, "/rect/y"));
    window.width = size_of(integer_at(node, "/rect/width"));
    window.height = size_of(integer_at(node, "/rect/height"));
    const auto focused = node.find("focused");
    window.focused = focused != node.end() && focused->is_boolean() && focused->get<bool>();
    windows.push_back(std::move(window));
  }
  // Floating windows hang in a list of their own and would be missed if only "nodes" were
  // followed.
  for (const char* key : {"nodes", "floating_nodes"}) {
    const auto children = node.find(key);
    if (children == node.end() || !children->is_array()) continue;
    for (const json& child : *children) visit_sway(child, windows);
  }
}

// Letting only letters and digits through keeps brackets, spaces and commas out of the
// compositor's command. Both id forms pass: "12" and "0x55d0".
bool alphanumeric(std::string_view id) {
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

}  // namespace

WlrootsTools WlrootsTools::detect(std::string_view desktop, const EnvMap& env) {
  WlrootsTools tools;
  const std::string name = ascii_lower(desktop);
  tools.grim = find_executable("grim", env);
  tools.wtype = find_executable("wtype", env);
  tools.wlrctl = find_executable("wlrctl", env);
  // The desktop name may be a list such as "sway:wlroots", hence a substring search. With neither
  // name found, window_tool stays empty, and listing and focusing report themselves unavailable.
  if (name.find("sway") != std::string::npos) {
    tools.compositor = Compositor::Sway;
    tools.window_tool = find_executable("swaymsg", env);
  } else if (name.find("hyprland") != std::string::npos) {
    tools.compositor = Compositor::Hyprland;
    tools.window_tool = find_executable("hyprctl", env);
  }
  return tools;
}

WlrootsTools WlrootsTools::detect(std::string_view desktop) {
  return detect(desktop, host_environment());
}

// Written out because a mutex can't be moved: the new object gets its own, and the pointer
// position is read through last_pointer under the other object's lock.
WlrootsTools::WlrootsTools(WlrootsTools&& other) noexcept
    : grim(std::move(other.grim)),
      wtype(std::move(other.wtype)),
      wlrctl(std::move(other.wlrctl)),
      window_tool(std::move(other.window_tool)),
      compositor(other.compositor),
      limits(other.limits),
      pointer_(other.last_pointer()) {}

// Returns a copy taken under the lock, so a reader never sees half of a position that another
// thread is writing.
std::optional<ScreenPoint> WlrootsTools::last_pointer() const {
  std::lock_guard guard(pointer_mutex_);
  return pointer_;
}

void WlrootsTools::set_last_pointer(ScreenPoint point) {
  std::lock_guard guard(pointer_mutex_);
  pointer_ = point;
}

std::optional<ScreenPoint> wlr_last_pointer(const WlrootsTools& tools) {
  return tools.last_pointer();
}

std::string decimal_text(std::int32_t value) {
  return std::to_string(value);
}

// wlrctl takes the vertical amount first, so dy comes before dx: two steps down and none sideways
// sends "30" and "0".
Result<void> wlr_scroll(const WlrootsTools& tools, std::int32_t dx, std::int32_t dy) {
  const std::filesystem::path wlrctl = TRY(require_program(tools.wlrctl, "wlrctl", "Scrolling"));
  // In 64 bits: a step count near the 32-bit limit must not wrap.
  const auto units = [](std::int32_t steps) { return std::to_string(static_cast<std::int64_t>(steps) * 15); };
  (void)TRY(run_program(wlrctl, {"pointer", "scroll", units(dy), units(dx)}, tools.limits));
  return {};
}

Result<std::vector<WindowInfo>> wlr_list_windows(const WlrootsTools& tools) {
  if (!tools.window_tool)
    return fail(CoreError::unavailable("listing windows needs Sway (swaymsg) or Hyprland (hyprctl)"));
  if (tools.compositor == Compositor::Sway) {
    const std::string output = TRY(run_program(*tools.window_tool, {"-t", "get_tree"}, tools.limits));
    const json tree = TRY(parse_output(output));
    return sway_tree_windows(tree);
  }
  // What is left is Hyprland, as detect sets window_tool for these two compositors only. The
  // client list doesn't mark the active window, so a second query is needed.
  const std::string clients_output = TRY(run_program(*tools.window_tool, {"-j", "clients"}, tools.limits));
  const json clients = TRY(parse_output(clients_output));
  const std::string active_output =
      TRY(run_program(*tools.window_tool, {"-j", "activewindow"}, tools.limits));
  // Parsed without exceptions: unreadable output gives a value that is no object and so an empty
  // address, and the list is still returned. A failed run of the program does end the call.
  const json active = json::parse(active_output, nullptr, false);
  const std::string address = active.is_object() ? text_member(active, "address") : std::string();
  return hyprland_client_windows(clients, address);
}

Result<void> wlr_focus_window(const WlrootsTools& tools, std::string_view id) {
  if (!tools.window_tool) return fail(CoreError::unavailable("switching windows isn't available here"));
  // The id goes into the compositor's own command language: only the forms
  // the window list gives may pass.
  if (!alphanumeric(id)) return fail(CoreError::plain(fmt::format("unknown window id {}", id)));
  // The same id is addressed differently: 12 becomes "[con_id=12]" for Sway, 0x55d0 becomes
  // "address:0x55d0" for Hyprland.
  if (tools.compositor == Compositor::Sway)
    (void)TRY(run_program(*tools.window_tool, {fmt::format("[con_id={}]", id), "focus"}, tools.limits));
  else
    (void)TRY(run_program(*tools.window_tool, {"dispatch", "focuswindow", fmt::format("address:{}", id)},
                          tools.limits));
  return {};
}

std::vector<WindowInfo> sway_tree_windows(const json& tree) {
  std::vector<WindowInfo> windows;
  visit_sway(tree, windows);
  return windows;
}

std::vector<WindowInfo> hyprland_client_windows(const json& clients, std::string_view active_address) {
  std::vector<WindowInfo> windows;
  if (!clients.is_array()) return windows;
  for (const json& client : clients) {
    WindowInfo window;
    // An entry that is no object still gives a window with default values, so the result has as
    // many entries as the input.
    if (!client.is_object()) {
      windows.push_back(std::move(window));
      continue;
    }
    window.id = text_member(client, "address");
    window.focused = window.id == active_address;
    window.title = text_member(client, "title");
    window.app = optional_text(client, "class");
    window.pid = pid_of(client);
    window.x = static_cast<std::int32_t>(integer_at(client, "/at/0"));
    window.y = static_cast<std::int32_t>(integer_at(client, "/at/1"));
    window.width = size_of(integer_at(client, "/size/0"));
    window.height = size_of(integer_at(client, "/size/1"));
    const auto hidden = client.find("hidden");
    window.hidden = hidden != client.end() && hidden->is_boolean() && hidden->get<bool>();
    windows.push_back(std::move(window));
  }
  return windows;
}

}  // namespace quib
