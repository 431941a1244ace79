/*
 * Controls an X11 desktop over one XCB connection: lists and focuses windows, sends input through
 * XTEST, finds keycodes for characters and captures the screen. X11Backend::connect must succeed
 * first; it checks the server and hands the connection to the backend, which closes it at the end.
 * Requests are buffered and answered later, so the code waits for a reply or calls x11_sync where
 * the server must have caught up. The backend also holds an atom cache and the record of a
 * borrowed keycode, each under its own mutex, and restore_spare_keycode must run before the
 * connection closes.
 */
#include "computer/x11.hpp"

#include <fmt/format.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/utf8.hpp"
#include "computer/capture.hpp"

namespace quib {

namespace {

// Atoms predefined by the core protocol have fixed numbers, so they need no lookup through
// X11Backend::atom.
constexpr std::uint32_t kAtomAtom = 4;
constexpr std::uint32_t kCardinal = 6;
constexpr std::uint32_t kString = 31;
constexpr std::uint32_t kWindow = 33;
constexpr std::uint32_t kWmName = 39;
constexpr std::uint32_t kWmClass = 67;
// Bounds the time a scroll takes: at 12 ms a click, 50 clicks pause for about 600 ms along one
// axis.
constexpr int kMaxScrollClicks = 50;
constexpr auto kScrollPause = std::chrono::milliseconds(12);

// Frees a reply or error of the library.
struct Free {
  void operator()(void* p) const { std::free(p); }
};
// XCB allocates replies with malloc, so they must be released with free and not delete.
template <class T>
using Reply = std::unique_ptr<T, Free>;

std::string connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "the connection to the X server failed";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "an extension isn't supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "a request was too long for the server";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "the display name couldn't be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "no screen";
    default:
      return fmt::format("connection error {}", code);
  }
}

std::string protocol_error_text(const xcb_generic_error_t& error) {
  static constexpr const char* kNames[] = {
      "",          "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
      "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
      "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation"};
  // The table is indexed by the core error codes 1 to 17, with an empty entry for 0. Code 3 on
  // request 20 gives "BadWindow (request 20.0)"; extensions use higher codes, which are shown as
  // numbers.
  const unsigned code = error.error_code;
  if (code > 0 && code < std::size(kNames))
    return fmt::format("{} (request {}.{})", kNames[code], error.major_code, error.minor_code);
  return fmt::format("error {} (request {}.{})", code, error.major_code, error.minor_code);
}

CoreError x11_error(std::string_view text) {
  return CoreError::unavailable(fmt::format("X11: {}", text));
}

// The error of a failed request: the protocol error when there is one, else
// the connection's.
CoreError request_error(xcb_connection_t* c, xcb_generic_error_t* error) {
  Reply<xcb_generic_error_t> owned(error);
  if (owned) return x11_error(protocol_error_text(*owned));
  const int code = xcb_connection_has_error(c);
  return x11_error(code ? connection_error_text(code) : "no reply from the X server");
}

// long_length counts 32-bit units, so 1024 reads at most 4096 bytes. A property that the window
// doesn't have still gives a reply, with format 0 and no bytes, so callers must check the contents
// as well as the pointer.
Reply<xcb_get_property_reply_t> get_property(xcb_connection_t* c, std::uint32_t window,
                                             std::uint32_t property, std::uint32_t type,
                                             std::uint32_t long_length, CoreError* error = nullptr) {
  xcb_generic_error_t* e = nullptr;
  Reply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, long_length), &e));
  if (!reply) {
    if (error) *error = request_error(c, e);
    std::free(e);
  }
  return reply;
}

// The view points into the reply's memory and is valid only while the reply lives.
std::string_view property_bytes(const xcb_get_property_reply_t& reply) {
  return {static_cast<const char*>(xcb_get_property_value(&reply)),
          static_cast<std::size_t>(xcb_get_property_value_length(&reply))};
}

// The 32-bit values of a format-32 property; none for another format.
std::vector<std::uint32_t> property_words(const xcb_get_property_reply_t& reply) {
  std::vector<std::uint32_t> words;
  if (reply.format != 32) return words;
  const std::string_view bytes = property_bytes(reply);
  words.resize(bytes.size() / 4);
  // The bytes are copied because a char view promises no alignment for 32-bit reads; the test
  // avoids handing memcpy the null pointer an empty vector may have.
  if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

// Prefers the UTF-8 name of newer window managers and falls back to WM_NAME. Failures on the way
// are not reported; the worst outcome is an empty title.
std::string window_title(X11Backend& backend, std::uint32_t window) {
  xcb_connection_t* c = backend.connection();
  const Result<std::uint32_t> utf8 = backend.atom("UTF8_STRING");
  // The 0 is a mere filler for when the first atom failed; the test below then skips it.
  const Result<std::uint32_t> net_name = utf8 ? backend.atom("_NET_WM_NAME") : Result<std::uint32_t>(0u);
  if (utf8 && net_name) {
    if (auto reply = get_property(c, window, *net_name, *utf8, 1024)) {
      const std::string_view bytes = property_bytes(*reply);
      // An empty UTF-8 title counts as absent, so the older property gets its turn.
      if (!bytes.empty()) return lossy_utf8(bytes);
    }
  }
  if (auto reply = get_property(c, window, kWmName, kString, 1024)) return lossy_utf8(property_bytes(*reply));
  return {};
}

// WM_CLASS holds the instance, then the class, each ended by NUL.
std::optional<std::string> window_class(xcb_connection_t* c, std::uint32_t window) {
  auto reply = get_property(c, window, kWmClass, kString, 256);
  if (!reply) return std::nullopt;
  std::string_view bytes = property_bytes(*reply);
  int found = 0;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\0');
    const std::string_view part = bytes.substr(0, end);
    // Counts the non-empty parts and takes the second: "xterm", NUL, "XTerm", NUL gives "XTerm". A
    // window with one part only has no class.
    if (!part.empty() && ++found == 2) return lossy_utf8(part);
    // The last part may lack its NUL; without this stop, end + 1 would wrap to 0 and the loop
    // would never advance.
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// "0x2A0", "2a0", "+2a0": the window id in hexadecimal.
std::optional<std::uint32_t> parse_window_id(std::string_view id) {
  while (id.starts_with("0x")) id.remove_prefix(2);
  if (id.starts_with('+')) id.remove_prefix(1);
  if (id.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : id) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(digit);
    // Tested after each digit, so the value stays below 36 bits and can't overflow its 64, however
    // long the text is.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Press and release are both sent before the sync, which waits until the server has handled them;
// the pause then spaces repeated clicks for the application.
Result<void> click(X11Backend& backend, std::uint8_t button) {
  TRY(xtest_fake_input(backend, kButtonPress, button, 0, 0));
  TRY(xtest_fake_input(backend, kButtonRelease, button, 0, 0));
  TRY(x11_sync(backend));
  std::this_thread::sleep_for(kScrollPause);
  return {};
}

}  // namespace

// Without a display name XCB takes the one in DISPLAY. The server must offer XTEST, as all input
// goes through it.
Result<std::unique_ptr<X11Backend>> X11Backend::connect(const std::optional<std::string>& display) {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display ? display->c_str() : nullptr, &screen_number);
  // The connection is owned from here on, also when it failed.
  struct Closer {
    xcb_connection_t* c;
    ~Closer() {
      if (c) xcb_disconnect(c);
    }
  } closer{c};
  // xcb_connect reports failure through the connection's state and not by a null pointer, and even
  // a failed connection must be disconnected, which closer does on each early return.
  if (const int code = xcb_connection_has_error(c)) return fail(x11_error(connection_error_text(code)));

  xcb_generic_error_t* e = nullptr;
  static constexpr std::string_view kXtest = "XTEST";
  Reply<xcb_query_extension_reply_t> extension(xcb_query_extension_reply(
      c, xcb_query_extension(c, static_cast<std::uint16_t>(kXtest.size()), kXtest.data()), &e));
  if (!extension) return fail(request_error(c, e));
  if (!extension->present)
    return fail(CoreError::unavailable("this X server doesn't offer the XTEST extension"));

  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Steps to the screen the display name chose: for ":0.1" screen_number is 1 and the iterator
  // moves once.
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem <= 0 || screen_number < 0) return fail(x11_error("no screen"));
  const xcb_screen_t& screen = *screens.data;
  std::unique_ptr<X11Backend> backend(
      new X11Backend(c, screen.root, screen.width_in_pixels, screen.height_in_pixels));
  // The backend's destructor disconnects from now on; leaving the pointer set would close the
  // connection twice.
  closer.c = nullptr;
  return backend;
}

X11Backend::~X11Backend() {
  // The keyboard mapping belongs to the server and outlives this client, so a borrowed keycode
  // must be given back while the connection still works.
  restore_spare_keycode(*this);
  xcb_disconnect(connection_);
}

// XCB never clears a connection error, so a broken backend stays broken and a new connection is
// needed.
bool X11Backend::broken() const {
  return xcb_connection_has_error(connection_) != 0;
}

// The first request for a name costs a round trip, later ones come from the cache, as an atom
// keeps its number while the server runs. The lock is held during the round trip, so other lookups
// wait. Failures are not cached and may be tried again.
Result<std::uint32_t> X11Backend::atom(std::string_view name) {
  std::lock_guard guard(atoms_mutex_);
  if (const auto it = atoms_.find(name); it != atoms_.end()) return it->second;
  xcb_generic_error_t* e = nullptr;
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
      &e));
  if (!reply) return fail(request_error(connection_, e));
  atoms_.emplace(std::string(name), reply->atom);
  return reply->atom;
}

// The window manager's list on the root window is required; what is asked about a single window is
// not. A window may close between the list and the queries, and then its entry keeps default
// values where answers are missing.
Result<std::vector<WindowInfo>> x11_list_windows(X11Backend& backend) {
  xcb_connection_t* c = backend.connection();
  const std::uint32_t root = backend.root();
  const std::uint32_t client_list = TRY(backend.atom("_NET_CLIENT_LIST"));
  CoreError error = CoreError::plain("");
  auto list = get_property(c, root, client_list, kWindow, 4096, &error);
  if (!list) return fail(error);
  // A missing list arrives as a reply of format 0. A list of format 32 with no entries is valid
  // and gives no windows.
  if (list->format != 32)
    return fail(CoreError::unavailable("the window manager doesn't publish a window list"));
  const std::vector<std::uint32_t> clients = property_words(*list);

  // Stays empty when the window manager doesn't tell, and then no window is marked as focused.
  std::optional<std::uint32_t> active;
  if (const Result<std::uint32_t> active_atom = backend.atom("_NET_ACTIVE_WINDOW"); active_atom)
    if (auto reply = get_property(c, root, *active_atom, kWindow, 1)) {
      const std::vector<std::uint32_t> words = property_words(*reply);
      if (!words.empty()) active = words[0];
    }
  const std::uint32_t pid_atom = TRY(backend.atom("_NET_WM_PID"));
  const std::uint32_t state_atom = TRY(backend.atom("_NET_WM_STATE"));
  const std::uint32_t hidden_atom = TRY(backend.atom("_NET_WM_STATE_HIDDEN"));

  std::vector<WindowInfo> windows;
  windows.reserve(clients.size());
  for (const std::uint32_t window : clients) {
    WindowInfo info;
    // The form parse_window_id reads back, so an id from here can go to x11_focus_window
    // unchanged.
    info.id = fmt::format("0x{:x}", window);
    info.title = window_title(backend, window);
    info.app = window_class(c, window);
    if (auto reply = get_property(c, window, pid_atom, kCardinal, 1)) {
      const std::vector<std::uint32_t> words = property_words(*reply);
      if (!words.empty()) info.pid = words[0];
    }
    if (auto reply = get_property(c, window, state_atom, kAtomAtom, 32))
      for (const std::uint32_t state : property_words(*reply))
        if (state == hidden_atom) info.hidden = true;
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    if (geometry) {
      info.width = geometry->width;
      info.height = geometry->height;
    }
    // Geometry gives a position relative to the parent, which is often the window manager's frame.
    // Translating the window's own corner (0, 0) to the root gives its place on the screen.
    Reply<xcb_translate_coordinates_reply_t> place(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr));
    if (place) {
      info.x = place->dst_x;
      info.y = place->dst_y;
    }
    info.focused = active == window;
    windows.push_back(std::move(info));
  }
  return windows;
}

// Returns once the event has been sent, not once it has taken effect; callers that depend on the
// effect follow it with x11_sync.
Result<void> xtest_fake_input(X11Backend& backend, std::uint8_t type, std::uint8_t detail, std::int16_t x,
                              std::int16_t y) {
  xcb_connection_t* c = backend.connection();
  if (const int code = xcb_connection_has_error(c)) return fail(x11_error(connection_error_text(code)));
  // XCB keeps this answer per connection and owns it, so it is not freed and later calls need no
  // round trip.
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_test_id);
  if (!extension || !extension->present) return fail(x11_error("the XTEST extension is missing"));
  xcb_test_fake_input(c, type, detail, XCB_CURRENT_TIME, backend.root(), x, y, 0);
  // The request sits in XCB's buffer until it is flushed; without this the input could stay unsent
  // until some later call.
  if (xcb_flush(c) <= 0) return fail(x11_error(connection_error_text(xcb_connection_has_error(c))));
  return {};
}

// Asks for the input focus just to get an answer: the server handles a client's requests in order,
// so the reply shows that all earlier ones were processed. Errors of those earlier requests are
// not returned here.
Result<void> x11_sync(X11Backend& backend) {
  xcb_connection_t* c = backend.connection();
  xcb_generic_error_t* e = nullptr;
  Reply<xcb_get_input_focus_reply_t> reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), &e));
  if (!reply) return fail(request_error(c, e));
  return {};
}

// Gives the keycode and whether Shift must be held. If no key carries the keysym, an unused
// keycode is remapped to it, and the caller gives it back with restore_spare_keycode.
Result<std::pair<std::uint8_t, bool>> keycode_for_keysym(X11Backend& backend, std::uint32_t keysym) {
  xcb_connection_t* c = backend.connection();
  const xcb_setup_t* setup = xcb_get_setup(c);
  const std::uint8_t first = setup->min_keycode;
  // The range is inclusive: keycodes 8 to 255 make 248, which fits the 8-bit count of the request.
  const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  xcb_generic_error_t* e = nullptr;
  Reply<xcb_get_keyboard_mapping_reply_t> map(
      xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, count), &e));
  if (!map) return fail(request_error(c, e));
  const int k = map->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
  const int total = xcb_get_keyboard_mapping_keysyms_length(map.get());
  std::optional<std::uint8_t> spare;
  // The table has k keysyms for each keycode, one row after another: with k = 7 and first = 8,
  // entry 14 starts the row of keycode 10.
  for (int i = 0; k > 0 && (i + 1) * k <= total; ++i) {
    const xcb_keysym_t* row = syms + i * k;
    const auto keycode = static_cast<std::uint8_t>(first + i);
    // Column 0 is the plain key and column 1 the key with Shift. Further columns need other
    // modifiers, which the result can't express, so they are not searched.
    if (row[0] == keysym) return std::pair{keycode, false};
    if (k > 1 && row[1] == keysym) return std::pair{keycode, true};
    // Remembers the first wholly empty row but keeps searching, as a real key further on is better
    // than changing the mapping.
    if (!spare) {
      bool empty = true;
      for (int j = 0; j < k; ++j) empty = empty && row[j] == 0;
      if (empty) spare = keycode;
    }
  }
  if (!spare) return fail(x11_error("no free keycode to type this character"));
  // Fills all columns of the row, so the keycode gives the same character whatever modifier or
  // layout group is active.
  const std::vector<xcb_keysym_t> copies(static_cast<std::size_t>(k), keysym);
  // The checked form waits for the server's verdict, so the keycode is recorded as borrowed only
  // if the change was accepted.
  if (Reply<xcb_generic_error_t> failed(xcb_request_check(
          c, xcb_change_keyboard_mapping_checked(c, 1, *spare, static_cast<std::uint8_t>(k), copies.data())));
      failed)
    return fail(x11_error(protocol_error_text(*failed)));
  TRY(x11_sync(backend));
  std::lock_guard guard(backend.spare_mutex_);
  backend.borrowed_ = true;
  backend.spare_keycode_ = *spare;
  return std::pair{*spare, false};
}

// Does nothing unless a keycode is borrowed, so it may be called after any typing, and again by
// the destructor.
void restore_spare_keycode(X11Backend& backend) {
  std::lock_guard guard(backend.spare_mutex_);
  if (!backend.borrowed_) return;
  backend.borrowed_ = false;
  xcb_connection_t* c = backend.connection();
  const std::uint8_t keycode = backend.spare_keycode_;
  // If the mapping can't be read, one column is cleared and the call still goes on.
  int k = 1;
  if (Reply<xcb_get_keyboard_mapping_reply_t> map(
          xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, keycode, 1), nullptr));
      map)
    k = map->keysyms_per_keycode;
  // Keysym 0 means no symbol, so the row is empty again and keycode_for_keysym can find it as a
  // spare.
  const std::vector<xcb_keysym_t> zeros(static_cast<std::size_t>(k), 0);
  xcb_change_keyboard_mapping(c, 1, keycode, static_cast<std::uint8_t>(k), zeros.data());
  (void)x11_sync(backend);
}

// The position is relative to the root window, the same space as the window list. Empty when the
// server gives no answer.
std::optional<std::pair<std::int32_t, std::int32_t>> query_pointer(X11Backend& backend) {
  xcb_connection_t* c = backend.connection();
  Reply<xcb_query_pointer_reply_t> reply(
      xcb_query_pointer_reply(c, xcb_query_pointer(c, backend.root()), nullptr));
  if (!reply) return std::nullopt;
  return std::pair<std::int32_t, std::int32_t>{reply->root_x, reply->root_y};
}

Result<void> x11_scroll(X11Backend& backend, std::int32_t dx, std::int32_t dy) {
  const auto clicks = [](std::int32_t steps) {
    // Widened to 64 bits first, because the absolute value of the lowest 32-bit number doesn't fit
    // in 32 bits.
    return static_cast<int>(
        std::min<std::int64_t>(std::abs(static_cast<std::int64_t>(steps)), kMaxScrollClicks));
  };
  // X11 has no scroll event here but buttons: 4 is up, 5 down, 6 left and 7 right. dy = -3 clicks
  // button 4 three times, and dy = 200 is cut to 50 clicks of button 5. The first failed click
  // ends the scroll.
  for (int i = 0; i < clicks(dy); ++i) TRY(click(backend, dy > 0 ? 5 : 4));
  for (int i = 0; i < clicks(dx); ++i) TRY(click(backend, dx > 0 ? 7 : 6));
  return {};
}

Result<void> x11_focus_window(X11Backend& backend, std::string_view id) {
  const std::optional<std::uint32_t> window = parse_window_id(id);
  if (!window) return fail(CoreError::plain(fmt::format("unknown window id {}", id)));
  const std::uint32_t active = TRY(backend.atom("_NET_ACTIVE_WINDOW"));
  // Zeroed because the unused data fields are sent too; they stay 0.
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = *window;
  event.type = active;
  event.data.data32[0] = 2;  // the request comes from a pager
  xcb_connection_t* c = backend.connection();
  // Goes to the root window with these two masks because that is where a window manager listens
  // for such requests; the target window is named inside the event.
  xcb_send_event(c, 0, backend.root(),
                 XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&event));
  // Success means that the server took the message. The window manager decides by itself whether
  // to bring the window to the front.
  return x11_sync(backend);
}

Result<RgbImage> x11_capture(X11Backend& backend) {
  xcb_connection_t* c = backend.connection();
  xcb_generic_error_t* e = nullptr;
  // The size is asked for anew and not taken from the connection, as the screen may have been
  // resized since; an area beyond the root would make the image request fail.
  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, backend.root()), &e));
  if (!geometry) return fail(request_error(c, e));
  const std::uint16_t width = geometry->width, height = geometry->height;
  Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, backend.root(), 0, 0, width, height, 0xFFFFFFFFu), &e));
  if (!image) return fail(request_error(c, e));

  // The image comes as raw server pixels. Their layout is put together from three places: the byte
  // order from the setup, the pixel size and row padding from the depth's format, and the colour
  // masks from the visual.
  const xcb_setup_t* setup = xcb_get_setup(c);
  X11PixelFormat format;
  format.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  bool found_format = false;
  // Depth and storage size differ: pixels of depth 24 commonly take 32 bits each, so the size must
  // be looked up.
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it))
    if (it.data->depth == image->depth) {
      format.bits_per_pixel = it.data->bits_per_pixel;
      format.scanline_pad = it.data->scanline_pad;
      found_format = true;
      break;
    }
  if (!found_format) return fail(x11_error("unknown pixel format"));
  bool found_visual = false;
  // Visuals are nested under screens and depths. found_visual ends the two outer loops, as the
  // break leaves only the innermost.
  for (auto screen = xcb_setup_roots_iterator(setup); screen.rem > 0 && !found_visual;
       xcb_screen_next(&screen))
    for (auto depth = xcb_screen_allowed_depths_iterator(screen.data); depth.rem > 0 && !found_visual;
         xcb_depth_next(&depth))
      for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem > 0; xcb_visualtype_next(&visual))
        if (visual.data->visual_id == image->visual) {
          format.red_mask = visual.data->red_mask;
          format.green_mask = visual.data->green_mask;
          format.blue_mask = visual.data->blue_mask;
          found_visual = true;
          break;
        }
  if (!found_visual) return fail(x11_error("unknown visual"));
  // The library gives the length as a signed int; a negative one would become a huge size.
  const auto length = static_cast<std::size_t>(std::max(0, xcb_get_image_data_length(image.get())));
  // The span points into the image reply, which is freed when this function returns, so the
  // conversion has to happen here.
  return x11_pixels_to_rgb(std::span(xcb_get_image_data(image.get()), length), width, height, format);
}

}  // namespace quib
