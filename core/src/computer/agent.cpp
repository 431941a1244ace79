/*
 * Carries out one named desktop action for the model and returns its output, or a sentence saying
 * why it failed. The dispatcher at the end checks what the connected desktop can do, then calls a
 * helper, which reads its arguments from the JSON input and drives the X11, portal or wlroots
 * backend. The context is shared between actions: it holds the connection, the stop flag, the last
 * pointer position, the last screenshot and the scale between screenshot and screen pixels. Keys
 * and buttons pressed within an action are held by scope objects, so early returns let them go
 * too.
 */
#include "computer/agent.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "chat/attachments.hpp"
#include "computer/atspi.hpp"
#include "computer/connection.hpp"
#include "computer/imaging.hpp"
#include "computer/input.hpp"
#include "computer/programs.hpp"
#include "computer/run_command.hpp"
#include "computer/windows.hpp"
#include "computer/wlroots.hpp"
#include "computer/x11.hpp"

namespace quib {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct Failed {
  std::string text;
};

ActionOutput text_output(std::string text) {
  return ActionOutput{{json{{"type", "text"}, {"text", std::move(text)}}}, std::nullopt};
}
ActionOutput ok_output() {
  return text_output("OK");
}

std::string unavailable(std::string_view label) {
  return fmt::format("{} isn't available on this desktop.", label);
}

// Bridges the two error styles used here: a Result becomes an optional sentence, empty on success,
// which callers can test and return in one step.
template <class T>
std::optional<std::string> error_of(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error().display();
}

// The screen point of an argument; no point, or the sentence.
std::variant<std::optional<Point32>, std::string> point_arg(const ComputerContext& context, const json& input,
                                                            std::string_view key) {
  // Three outcomes are kept apart: a sentence for a bad point, a point, or an empty optional when
  // the argument gives none. Callers decide whether a missing point is an error or means the
  // current pointer position.
  auto point = action_point(context, input, key);
  if (auto* error = std::get_if<std::string>(&point)) return *error;
  if (auto* p = std::get_if<Point32>(&point)) return std::optional<Point32>(*p);
  return std::optional<Point32>();
}

std::optional<std::string_view> text_arg(const json& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  const auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  // The view points into the input's own string, so it is valid only while that JSON is alive and
  // unchanged.
  return std::string_view(it->get_ref<const std::string&>());
}

// No point means the pointer stays where it is, which counts as success.
std::optional<std::string> move_to_point(ComputerContext& context, const std::optional<Point32>& point) {
  if (!point) return std::nullopt;
  if (auto error = error_of(move_pointer(*context.connection, point->first, point->second))) return error;
  // Recorded only after the move succeeded, so thumbnails and the cursor position fallback don't
  // report a place the pointer failed to reach.
  context.last_pointer = *point;
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> thumb_at(const ComputerContext& context,
                                                  const std::optional<Point32>& point) {
  return make_action_thumbnail(context.last_screenshot.get(), point ? point : context.last_pointer);
}

// Keys held down by an action; whatever is still down is let up in reverse
// order when the action ends, on every path. Release failures are ignored.
class HeldKeys {
 public:
  explicit HeldKeys(const DesktopConnection& connection) : connection_(connection) {}
  ~HeldKeys() { release(); }
  HeldKeys(const HeldKeys&) = delete;
  HeldKeys& operator=(const HeldKeys&) = delete;

  std::optional<std::string> press(Keysym keysym) {
    if (auto error = error_of(press_key(connection_, keysym, true))) return error;
    // A key is recorded only once its press succeeded. If the third key of a combination fails,
    // the first two are the ones let up.
    held_.push_back(keysym);
    return std::nullopt;
  }
  std::optional<std::string> press_all(const std::vector<Keysym>& keys) {
    for (Keysym key : keys)
      if (auto error = press(key)) return error;
    return std::nullopt;
  }
  // Lets every key up in reverse order; the first failure, if any.
  std::optional<std::string> release() {
    std::optional<std::string> first;
    while (!held_.empty()) {
      auto error = error_of(press_key(connection_, held_.back(), false));
      if (error && !first) first = error;
      // Popped even when the release failed, so the loop ends and the destructor doesn't try the
      // same key again.
      held_.pop_back();
    }
    return first;
  }

 private:
  const DesktopConnection& connection_;
  std::vector<Keysym> held_;
};

// A mouse button let up when the scope ends unless it was let up already.
class HeldButton {
 public:
  HeldButton(const DesktopConnection& connection, MouseButton button)
      : connection_(connection), button_(button) {}
  ~HeldButton() {
    if (down_) (void)press_mouse_button(connection_, button_, false);
  }
  HeldButton(const HeldButton&) = delete;
  HeldButton& operator=(const HeldButton&) = delete;
  std::optional<std::string> down() {
    auto error = error_of(press_mouse_button(connection_, button_, true));
    // A failed press leaves nothing for the destructor to let up.
    down_ = !error;
    return error;
  }
  std::optional<std::string> up() {
    // Cleared before the attempt, so a failed release is reported once and not repeated by the
    // destructor.
    down_ = false;
    return error_of(press_mouse_button(connection_, button_, false));
  }

 private:
  const DesktopConnection& connection_;
  MouseButton button_;
  bool down_ = false;
};

std::variant<std::vector<Keysym>, std::string> modifiers(const json& input) {
  return parse_modifier_keys(text_arg(input, "text"));
}

// Clicks at the given coordinate, or where the pointer already is when there is none, with the
// keys named in "text" held down throughout.
ActionResult click(ComputerContext& context, const json& input, MouseButton button, int clicks,
                   const ActionSleep& sleep) {
  auto point = point_arg(context, input, "coordinate");
  if (auto* error = std::get_if<std::string>(&point)) return *error;
  const auto target = std::get<std::optional<Point32>>(point);
  auto thumb = thumb_at(context, target);
  if (auto error = move_to_point(context, target)) return *error;
  const auto keys = modifiers(input);
  if (auto* error = std::get_if<std::string>(&keys)) return *error;
  const DesktopConnection& connection = *context.connection;
  // Declared before the loop's button, so on an early return the button goes up first and the
  // modifiers after it.
  HeldKeys held(connection);
  if (auto error = held.press_all(std::get<std::vector<Keysym>>(keys))) return *error;
  for (int i = 0; i < clicks; ++i) {
    // Here a click is one program run that presses and releases by itself, so no HeldButton is
    // needed. The continue also skips the pause between clicks.
    if (const WlrootsTools* tools = connection.wlroots()) {
      auto wlrctl = require_program(tools->wlrctl, "wlrctl", "Clicking");
      if (!wlrctl) return wlrctl.error().display();
      if (auto error = error_of(
              run_program(*wlrctl, {"pointer", "click", std::string(button_name(button))}, tools->limits)))
        return *error;
      continue;
    }
    HeldButton pressed(connection, button);
    if (auto error = pressed.down()) return *error;
    if (auto error = pressed.up()) return *error;
    // Pauses between clicks but not after the last: a triple click waits twice, 90 ms in all.
    if (i + 1 < clicks) sleep(45ms);
  }
  // Its result is dropped because the clicks have already happened; a failed key release doesn't
  // turn them into an error.
  held.release();
  ActionOutput out = ok_output();
  out.thumb = std::move(thumb);
  return out;
}

// Both ends are checked before anything moves, so a missing or bad end point leaves the pointer
// and the button untouched.
ActionResult drag(ComputerContext& context, const json& input, const ActionSleep& sleep) {
  auto start = point_arg(context, input, "start_coordinate");
  if (auto* error = std::get_if<std::string>(&start)) return *error;
  if (!std::get<std::optional<Point32>>(start)) return std::string("`start_coordinate` is required");
  auto end = point_arg(context, input, "coordinate");
  if (auto* error = std::get_if<std::string>(&end)) return *error;
  if (!std::get<std::optional<Point32>>(end)) return std::string("`coordinate` is required");
  const Point32 from = *std::get<std::optional<Point32>>(start);
  const Point32 to = *std::get<std::optional<Point32>>(end);
  auto thumb = thumb_at(context, from);
  if (auto error = move_to_point(context, from)) return *error;
  const auto keys = modifiers(input);
  if (auto* error = std::get_if<std::string>(&keys)) return *error;
  const DesktopConnection& connection = *context.connection;
  HeldKeys held(connection);
  if (auto error = held.press_all(std::get<std::vector<Keysym>>(keys))) return *error;
  {
    // The inner scope lets the button up while the modifiers are still held, so the drop happens
    // with them down.
    HeldButton button(connection, MouseButton::Left);
    if (auto error = button.down()) return *error;
    // Moves in 12 even steps of 16 ms, about 192 ms in all, instead of one jump. From x 100 to x
    // 220 the first step lands on 110, and the last has t = 1 and so lands on the end point.
    for (int i = 1; i <= 12; ++i) {
      const double t = i / 12.0;
      // Both points are screen coordinates already, so the scale is 1.0.
      const auto x = shot_to_screen(from.first + t * (to.first - from.first), 1.0);
      const auto y = shot_to_screen(from.second + t * (to.second - from.second), 1.0);
      if (auto error = error_of(move_pointer(connection, x, y))) return *error;
      sleep(16ms);
    }
    if (auto error = button.up()) return *error;
  }
  held.release();
  // The steps above bypass move_to_point, so the end is recorded here. If a step fails,
  // last_pointer still holds the start.
  context.last_pointer = to;
  ActionOutput out = ok_output();
  out.thumb = std::move(thumb);
  return out;
}

// Missing or non-integer amounts such as 2.5 or "5" give 3. Small and large counts are brought
// into 1 to 50: 0 gives 1 and 80 gives 50.
std::int32_t scroll_amount(const json& input) {
  if (!input.is_object() || !input.contains("scroll_amount")) return 3;
  const json& value = input["scroll_amount"];
  if (value.is_number_integer())
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value.get<std::int64_t>(), 1, 50));
  if (value.is_number_unsigned()) return 50;
  return 3;
}

ActionResult scroll(ComputerContext& context, const json& input) {
  auto point = point_arg(context, input, "coordinate");
  if (auto* error = std::get_if<std::string>(&point)) return *error;
  const auto target = std::get<std::optional<Point32>>(point);
  const std::int32_t n = scroll_amount(input);
  const std::string direction(text_arg(input, "scroll_direction").value_or("down"));
  // Up and left are negative, down and right positive. One of the two stays 0, and an unknown
  // direction returns before the pointer moves or a key goes down.
  std::int32_t dx = 0, dy = 0;
  if (direction == "up")
    dy = -n;
  else if (direction == "down")
    dy = n;
  else if (direction == "left")
    dx = -n;
  else if (direction == "right")
    dx = n;
  else
    return fmt::format("unknown scroll direction “{}”", direction);
  auto thumb = thumb_at(context, target);
  if (auto error = move_to_point(context, target)) return *error;
  const auto keys = modifiers(input);
  if (auto* error = std::get_if<std::string>(&keys)) return *error;
  const DesktopConnection& connection = *context.connection;
  HeldKeys held(connection);
  if (auto error = held.press_all(std::get<std::vector<Keysym>>(keys))) return *error;
  // A sideways scroll through the portal skips the vertical call and then tests this value, so it
  // depends on the default counting as success.
  Result<void> scrolled;
  if (X11Backend* x11 = connection.x11()) {
    scrolled = x11_scroll(*x11, dx, dy);
  } else if (const PortalSession* portal = connection.portal()) {
    if (dy != 0) scrolled = scroll_portal(*portal, ScrollAxis::Vertical, dy);
    if (scrolled && dx != 0) scrolled = scroll_portal(*portal, ScrollAxis::Horizontal, dx);
  } else if (const WlrootsTools* tools = connection.wlroots()) {
    scrolled = wlr_scroll(*tools, dx, dy);
  } else {
    // With the three backends ruled out, the connection holds NoDesktop, whose reason becomes the
    // error.
    scrolled = fail(CoreError::unavailable(std::get<NoDesktop>(connection.value).reason));
  }
  if (auto error = error_of(scrolled)) return *error;
  held.release();
  ActionOutput out = ok_output();
  out.thumb = std::move(thumb);
  return out;
}

ActionResult cursor_position(const ComputerContext& context) {
  const DesktopConnection& connection = *context.connection;
  std::optional<std::pair<std::int32_t, std::int32_t>> position;
  if (X11Backend* x11 = connection.x11())
    position = query_pointer(*x11);
  else if (const PortalSession* portal = connection.portal())
    position = portal->last_pointer();
  else if (const WlrootsTools* tools = connection.wlroots())
    position = tools->last_pointer();
  // The backend's own answer comes first, as the user may have moved the mouse since. The last
  // position set by an action is the fallback.
  if (!position) position = context.last_pointer;
  if (!position) return std::string("this desktop doesn't reveal the pointer position");
  // Converted to screenshot pixels, the same space in which the model gives its coordinates.
  return text_output(fmt::format("X={}, Y={}", screen_to_shot(position->first, context.scale),
                                 screen_to_shot(position->second, context.scale)));
}

// The code points of the text (valid UTF-8, as JSON text is).
std::vector<char32_t> characters(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length, and the mask below keeps its payload bits. For "é", bytes C3
    // A9, n is 2: C3 & 1F is 3, and 3 << 6 | 29 is E9.
    const std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    // The size check keeps a sequence cut off at the end from reading past the text.
    for (std::size_t k = 1; k < n && i + k < text.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

// The bytes of the characters [from, to) of the text.
std::string_view block_of(std::string_view text, std::size_t from_char, std::size_t to_char) {
  // Both ends start at the text's end, so a range beyond the last character is empty. For "aéb"
  // and [1, 2), begin is byte 1 and end is byte 3, which gives the two bytes of "é".
  std::size_t index = 0, begin = text.size(), end = text.size();
  // Runs one past the last byte, so that a to_char equal to the character count is still met.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (index == from_char) begin = std::min(begin, i);
    if (index == to_char) {
      end = i;
      break;
    }
    ++index;
  }
  return text.substr(begin, end - begin);
}

ActionResult type_text(ComputerContext& context, const json& input, const ActionSleep& sleep) {
  const auto text = text_arg(input, "text");
  if (!text) return std::string("`text` is required");
  const auto chars = characters(*text);
  // The limit counts code points, not bytes, so accented or Asian text gets the same allowance as
  // ASCII.
  if (chars.size() > 10'000)
    return std::string("that's too much text to type at once (10,000 characters max)");
  const DesktopConnection& connection = *context.connection;
  // Works in blocks of 64 characters with a look at the stop flag before each: 150 characters go
  // as 64, 64 and 22. What was typed before a stop stays typed.
  for (std::size_t start = 0; start < chars.size(); start += 64) {
    if (context.stop->load()) return std::string(kStoppedText);
    const std::size_t end = std::min(chars.size(), start + 64);
    if (const WlrootsTools* tools = connection.wlroots()) {
      auto wtype = require_program(tools->wtype, "wtype", "Typing");
      if (!wtype) return wtype.error().display();
      // The "--" ends the options, so text that begins with a dash is typed and not read as one.
      if (auto error =
              error_of(run_program(*wtype, {"--", std::string(block_of(*text, start, end))}, tools->limits)))
        return *error;
      continue;
    }
    for (std::size_t i = start; i < end; ++i) {
      // One holder per character: its key is up again before the next goes down, so a doubled
      // letter arrives as two presses. A failed release ends the typing with an error.
      HeldKeys held(connection);
      if (auto error = held.press(keysym_for_character(chars[i]))) return *error;
      if (auto error = held.release()) return *error;
      sleep(8ms);
    }
  }
  ActionOutput out = ok_output();
  out.thumb = thumb_at(context, std::nullopt);
  return out;
}

// On wlroots each wtype run is a keyboard of its own whose keys die with it,
// so a whole combination is one run: presses in order, releases in reverse,
// with an optional hold between them.
std::vector<std::string> wtype_combination(const std::vector<Keysym>& keys,
                                           std::optional<double> hold_seconds) {
  // Keys A and B with a hold of 1.5 seconds become press A, press B, -s 1500, release B, release
  // A. The sleep is given in whole milliseconds.
  std::vector<std::string> args;
  for (Keysym key : keys) {
    auto [option, name] = wtype_key_args(key, true);
    args.push_back(option);
    args.push_back(name);
  }
  if (hold_seconds) {
    args.push_back("-s");
    args.push_back(std::to_string(static_cast<std::int64_t>(std::llround(*hold_seconds * 1000))));
  }
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    auto [option, name] = wtype_key_args(*it, false);
    args.push_back(option);
    args.push_back(name);
  }
  return args;
}

std::int32_t repeat_count(const json& input) {
  if (!input.is_object() || !input.contains("repeat")) return 1;
  const json& value = input["repeat"];
  // Tested first so that values too large for a signed integer still clamp to 100. A repeat of 0
  // gives 1 and 250 gives 100; negative, fractional and non-numeric values give 1.
  if (value.is_number_unsigned())
    return static_cast<std::int32_t>(std::clamp<std::uint64_t>(value.get<std::uint64_t>(), 1, 100));
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value.get<std::int64_t>(), 1, 100));
  return 1;
}

ActionResult press_keys(ComputerContext& context, const json& input, bool hold, const ActionSleep& sleep) {
  const auto text = text_arg(input, "text");
  if (!text) return std::string("`text` is required");
  auto parsed = parse_key_combination(*text);
  if (auto* error = std::get_if<std::string>(&parsed)) return *error;
  const auto& keys = std::get<std::vector<Keysym>>(parsed);
  const DesktopConnection& connection = *context.connection;
  double duration = 1.0;
  // Read only for a hold; a plain key press ignores any duration in the input.
  if (hold && input.is_object() && input.contains("duration") && input["duration"].is_number())
    duration = input["duration"].get<double>();
  // NaN is replaced first, because clamp would let it through to the integer conversions below.
  duration = std::isnan(duration) ? 0.0 : std::clamp(duration, 0.0, 300.0);
  if (const WlrootsTools* tools = connection.wlroots()) {
    auto wtype = require_program(tools->wtype, "wtype", "Pressing keys");
    if (!wtype) return wtype.error().display();
    // A hold is a single press, so any repeat count is ignored for it.
    const int times = hold ? 1 : repeat_count(input);
    ProgramLimits limits = tools->limits;
    // The run itself lasts as long as the hold, so its time limit grows by that much: a limit of
    // 10 seconds with a hold of 60 becomes 70. Without this a long hold would be cut off as
    // overdue.
    if (hold) limits.time += std::chrono::milliseconds(static_cast<std::int64_t>(duration * 1000));
    // A hold lasts until its run ends: a stop ends the run.
    limits.stop = context.stop.get();
    for (int i = 0; i < times; ++i) {
      if (auto error = error_of(run_program(
              *wtype, wtype_combination(keys, hold ? std::optional(duration) : std::nullopt), limits))) {
        // A run ended by the stop also comes back as an error, so the flag decides which sentence
        // is returned.
        if (context.stop->load()) return std::string(kStoppedText);
        return *error;
      }
      if (i + 1 < times) sleep(30ms);
    }
    return ok_output();
  }
  if (hold) {
    HeldKeys held(connection);
    if (auto error = held.press_all(keys)) return *error;
    const bool whole = wait_interruptible(*context.stop, duration, sleep);
    // The keys go up before the outcome is looked at, so a stopped hold lets them go as well.
    held.release();
    if (!whole) return std::string(kStoppedText);
    return ok_output();
  }
  const int times = repeat_count(input);
  for (int i = 0; i < times; ++i) {
    // Made anew for each repeat, so the whole combination goes up before it is pressed again. Here
    // a failed release is reported, unlike after a hold.
    HeldKeys held(connection);
    if (auto error = held.press_all(keys)) return *error;
    if (auto error = held.release()) return *error;
    if (i + 1 < times) sleep(30ms);
  }
  return ok_output();
}

ActionResult wait(ComputerContext& context, const json& input, const ActionSleep& sleep) {
  double seconds = 1.0;
  if (input.is_object() && input.contains("duration") && input["duration"].is_number())
    seconds = input["duration"].get<double>();
  // The duration is passed on as given; wait_interruptible limits it to 0 to 300 seconds.
  if (!wait_interruptible(*context.stop, seconds, sleep)) return std::string(kStoppedText);
  return ok_output();
}

// Stores the picture in the conversation and returns its id in place of the image data. Screenshot
// and zoom both end here.
ActionResult image_output(ComputerContext& context, const RgbImage& image) {
  auto jpeg = encode_jpeg(image, 80);
  if (!jpeg) return jpeg.error().display();
  auto id = store_screenshot(context.conversations, context.conversation_id,
                             std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()));
  if (!id) return id.error().display();
  ActionOutput out{{json{{"type", "quibos_screenshot"}, {"id", *id}}}, std::nullopt};
  // The thumbnail is optional: if encoding it fails, the action still succeeds without one.
  if (auto thumb = encode_jpeg(fit_within_thumbnail(image), 70)) out.thumb = std::move(*thumb);
  return out;
}

ActionResult screenshot(ComputerContext& context) {
  auto capture = capture_screenshot(context);
  if (!capture) return capture.error().display();
  // Brought to the context's screenshot size, the size against which zoom regions are checked.
  return image_output(context, resize_rgb(*capture->image, context.shot_width, context.shot_height));
}

ActionResult zoom(ComputerContext& context, const json& input) {
  const json* region = input.is_object() && input.contains("region") ? &input["region"] : nullptr;
  if (!region || !region->is_array() || region->size() != 4)
    return std::string("`region` must be [x0, y0, x1, y1]");
  double v[4];
  // A value that isn't a number becomes -1, which the range check below refuses in any of the four
  // places.
  for (std::size_t i = 0; i < 4; ++i) v[i] = (*region)[i].is_number() ? (*region)[i].get<double>() : -1.0;
  // Written as the negation of what must hold, so that a NaN, which fails every comparison, is
  // refused too.
  if (!(v[0] >= 0 && v[1] >= 0 && v[0] < v[2] && v[1] < v[3] && v[2] <= context.shot_width &&
        v[3] <= context.shot_height))
    return fmt::format("the region must lie inside the {}×{} screen, top-left before bottom-right",
                       context.shot_width, context.shot_height);
  auto capture = capture_screenshot(context);
  if (!capture) return capture.error().display();
  const double scale = context.scale;
  // The region is in screenshot pixels, and dividing by the scale gives screen pixels. The start
  // is rounded down and the end up, so partly covered pixels are kept: at scale 0.75, 100 to 200
  // becomes 133 to 267.
  const auto left = static_cast<std::int64_t>(v[0] / scale), top = static_cast<std::int64_t>(v[1] / scale);
  const auto right = static_cast<std::int64_t>(std::ceil(v[2] / scale));
  const auto bottom = static_cast<std::int64_t>(std::ceil(v[3] / scale));
  const RgbImage crop = crop_rgb(*capture->image, left, top, std::max<std::int64_t>(1, right - left),
                                 std::max<std::int64_t>(1, bottom - top));
  // The largest factor that fits both sides, at most 4, with the proportions kept. On a 1280×800
  // shot, a 200×100 crop could grow 6.4 times but stops at 4, giving 800×400; a 640×200 crop
  // doubles to 1280×400.
  const double factor = std::min({static_cast<double>(context.shot_width) / crop.width,
                                  static_cast<double>(context.shot_height) / crop.height, 4.0});
  const auto width = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(crop.width * factor));
  const auto height = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(crop.height * factor));
  return image_output(context, resize_rgb(crop, width, height));
}

// A window manager's text on one line of its own: control characters
// (C0, DEL, C1) become spaces, so no title can start a line.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // In UTF-8 the C1 controls are C2 followed by 80 to 9F, so both bytes become one space. C2 A0,
    // a no-break space, is kept.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) {
      out += ' ';
    } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += ' ';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

ActionResult list_windows(const ComputerContext& context) {
  const DesktopConnection& connection = *context.connection;
  Result<std::vector<WindowInfo>> windows;
  if (X11Backend* x11 = connection.x11())
    windows = x11_list_windows(*x11);
  else if (connection.portal())
    windows = fail(CoreError::unavailable(
        "Wayland doesn't let apps list other windows; use alt+Tab or the activities overview"));
  else if (const WlrootsTools* tools = connection.wlroots())
    windows = wlr_list_windows(*tools);
  else
    windows = fail(CoreError::unavailable(std::get<NoDesktop>(connection.value).reason));
  if (!windows) return windows.error().display();
  return text_output(format_window_lines(*windows, context.scale));
}

ActionResult run_command(ComputerContext& context, const json& input) {
  // The setting is checked before the input, so with commands off the answer is the same whatever
  // was asked.
  if (!context.settings.commands_allowed) return std::string("Running commands is turned off in Settings.");
  const auto command = text_arg(input, "command");
  if (!command) return std::string("`command` is required");
  if (command->size() > kCommandMaxBytes) return std::string("command too long");
  // The stop flag goes along with the command, and the report becomes the action's text.
  auto report = run_shell_command(*command, context.stop.get(), context.now);
  if (!report) return report.error().display();
  return text_output(std::move(*report));
}

}  // namespace

std::string format_window_lines(const std::vector<WindowInfo>& windows, double scale) {
  if (windows.empty()) return "No windows are open.";
  std::string out;
  for (const WindowInfo& w : windows) {
    if (!out.empty()) out += '\n';
    // Id, application and title all go through one_line, since a line break in any of them would
    // look like another window. A line reads "7 · Editor — notes · at (10, 20) size 300×200
    // [active]", with position and size in screenshot pixels.
    out += fmt::format("{} · {} — {} · at ({}, {}) size {}×{}{}{}", one_line(w.id),
                       w.app ? one_line(*w.app) : std::string("?"), one_line(w.title),
                       screen_to_shot(w.x, scale), screen_to_shot(w.y, scale), screen_to_shot(w.width, scale),
                       screen_to_shot(w.height, scale), w.focused ? " [active]" : "",
                       w.hidden ? " [minimized]" : "");
  }
  return out;
}

// Lets up a left button that a left_mouse_down action left pressed. It does nothing when none is
// held, so calling it again is harmless.
void release_held_input(ComputerContext& context) {
  if (!context.left_button_held || !context.connection) return;
  (void)press_mouse_button(*context.connection, MouseButton::Left, false);
  // Cleared whatever the release returned, so a failure is not retried later.
  context.left_button_held = false;
}

void real_sleep(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

bool wait_interruptible(const std::atomic<bool>& stop, double seconds, const ActionSleep& sleep) {
  if (std::isnan(seconds)) seconds = 0;
  // Limited to 300 seconds before the conversion, which keeps the millisecond count small;
  // negative times become 0.
  auto left = std::chrono::milliseconds(std::llround(std::clamp(seconds, 0.0, 300.0) * 1000));
  while (left > 0ms) {
    if (stop.load()) return false;
    // Sleeps in slices of at most 50 ms so that a stop is noticed soon: 120 ms is slept as 50, 50
    // and 20.
    const auto slice = std::min<std::chrono::milliseconds>(left, 50ms);
    sleep(slice);
    left -= slice;
  }
  // Looks once more, so a stop raised during the last slice, or before a wait of zero, still
  // returns false.
  return !stop.load();
}

// Tab and both line-end characters map to the Tab and Return keys. Printable Latin-1 characters
// are their own keysyms, and others are offset by 0x1000000 as X11 defines for Unicode: U+20AC
// becomes 0x10020AC.
Keysym keysym_for_character(char32_t c) {
  if (c == U'\t') return 0xFF09;
  if (c == U'\n' || c == U'\r') return 0xFF0D;
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x1000000 + c;
}

// Compares the action name with one case after another. Capabilities are checked before the input
// is read, so an unsupported action says so even when its arguments are wrong too.
ActionResult execute_computer_action(ComputerContext& context, std::string_view action, const json& input,
                                     const ActionSleep& sleep) {
  const BackendCapabilities can = backend_capabilities(*context.connection);
  struct Click {
    std::string_view name;
    MouseButton button;
    int clicks;
  };
  // The five click actions differ only in button and count, so a new one needs just a row here.
  constexpr Click kClicks[] = {{"left_click", MouseButton::Left, 1},
                               {"right_click", MouseButton::Right, 1},
                               {"middle_click", MouseButton::Middle, 1},
                               {"double_click", MouseButton::Left, 2},
                               {"triple_click", MouseButton::Left, 3}};
  for (const Click& c : kClicks)
    if (action == c.name) {
      if (!can.pointer) return unavailable("Using the mouse");
      return click(context, input, c.button, c.clicks, sleep);
    }
  if (action == "mouse_move") {
    if (!can.pointer) return unavailable("Moving the pointer");
    auto point = point_arg(context, input, "coordinate");
    if (auto* error = std::get_if<std::string>(&point)) return *error;
    const auto target = std::get<std::optional<Point32>>(point);
    // Unlike a click, a move without a coordinate has nothing to do, so it is an error.
    if (!target) return std::string("`coordinate` is required");
    if (auto error = move_to_point(context, target)) return *error;
    ActionOutput out = ok_output();
    out.thumb = thumb_at(context, target);
    return out;
  }
  if (action == "left_mouse_down" || action == "left_mouse_up") {
    // The button has to stay down after this action returns, which takes press_hold as well as a
    // pointer.
    if (!can.pointer || !can.press_hold) return unavailable("Holding a mouse button");
    const bool down = action == "left_mouse_down";
    if (auto error = error_of(press_mouse_button(*context.connection, MouseButton::Left, down)))
      return *error;
    // Set only after the press or release succeeded; release_held_input relies on it to know
    // whether a button is still down.
    context.left_button_held = down;
    return ok_output();
  }
  if (action == "left_click_drag") {
    if (!can.pointer || !can.press_hold) return unavailable("Dragging");
    return drag(context, input, sleep);
  }
  if (action == "scroll") {
    if (!can.pointer) return unavailable("Scrolling");
    return scroll(context, input);
  }
  if (action == "cursor_position") return cursor_position(context);
  if (action == "type") {
    if (!can.keyboard) return unavailable("Typing");
    return type_text(context, input, sleep);
  }
  if (action == "key" || action == "hold_key") {
    if (!can.keyboard) return unavailable("Pressing keys");
    return press_keys(context, input, action == "hold_key", sleep);
  }
  if (action == "wait") return wait(context, input, sleep);
  if (action == "focus_window") {
    const auto id = text_arg(input, "window_id");
    if (!id) return std::string("`window_id` is required");
    const DesktopConnection& connection = *context.connection;
    Result<void> focused;
    if (X11Backend* x11 = connection.x11())
      focused = x11_focus_window(*x11, *id);
    else if (connection.portal())
      focused = fail(CoreError::unavailable("Wayland doesn't let apps switch windows; use alt+Tab"));
    else if (const WlrootsTools* tools = connection.wlroots())
      focused = wlr_focus_window(*tools, *id);
    else
      focused = fail(CoreError::unavailable(std::get<NoDesktop>(connection.value).reason));
    if (auto error = error_of(focused)) return *error;
    return ok_output();
  }
  if (action == "open_application") {
    const auto name = text_arg(input, "name");
    if (!name) return std::string("`name` is required");
    // The launcher may be unset in the context, and calling an empty one would throw, so this is
    // checked first.
    if (!context.launcher) return CoreError::unavailable("starting applications").display();
    auto started = context.launcher(*name);
    if (!started) return started.error().display();
    return text_output(fmt::format("Started {}. Take a screenshot to see it once it has opened.", *started));
  }
  if (action == "screenshot") return screenshot(context);
  if (action == "zoom") return zoom(context, input);
  if (action == "list_windows") return list_windows(context);
  if (action == "read_ui") {
    // The user's setting is checked before any of the interface is read.
    if (!context.settings.read_ui_allowed)
      return std::string("Reading UI elements is turned off in Settings.");
    auto listing = read_ui_listing(context, input);
    if (!listing) return listing.error().display();
    return text_output(std::move(*listing));
  }
  if (action == "run_command") return run_command(context, input);
  // An unknown name is answered with a sentence like any other failure.
  return fmt::format("QuibOS doesn't support the action “{}”.", action);
}

}  // namespace quib
