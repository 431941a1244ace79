/*
 * Reads the desktop's active window over the AT-SPI accessibility bus and renders it as an
 * indented text listing. The reader opens a connection, searches the applications for the active
 * window, walks its object tree depth first and passes the collected items to the formatter.
 * Queries run one at a time as jobs on the bus object's own thread, while the caller waits and
 * cancels a job that passes its deadline. A failed or late query gives an empty or default value
 * instead of an error, so one unresponsive application costs time but doesn't end the listing.
 */
#include "computer/atspi.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "computer/capture.hpp"

namespace quib {

namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
// The two search caps drop surplus applications and windows silently; only the tree walk can mark
// the listing as cut short.
constexpr std::size_t kApplications = 80;
constexpr std::size_t kWindowsPerApplication = 30;
// Counts every object taken off the walk's stack, hidden ones included, so a huge tree with little
// to list still ends.
constexpr std::uint64_t kMaxVisits = 2500;
// An object at this depth can still be listed, but its children are not fetched.
constexpr std::uint64_t kMaxDepth = 40;
constexpr std::size_t kChildrenPerObject = 400;
// Counted in Unicode characters, not bytes.
constexpr std::size_t kNameCharacters = 160;
constexpr std::uint64_t kIndentLevels = 12;

// Objects with these roles are listed even without a name, since they can be acted on by position.
constexpr std::string_view kInteractiveRoles[] = {
    "push button", "toggle button",   "check box",       "radio button",
    "menu item",   "check menu item", "radio menu item", "menu",
    "combo box",   "entry",           "password text",   "text",
    "link",        "page tab",        "list item",       "tree item",
    "spin button", "slider",          "table cell",      "icon",
    "search bar"};
// These roles only carry text, so the walk lists them only when their name is not empty.
constexpr std::string_view kTextRoles[] = {"label",   "alert",     "static",     "dialog",
                                           "heading", "paragraph", "status bar", "notification"};

// Accepts null, because a connection attempt can end without a GError to report.
CoreError accessibility_error(const GError* error) {
  return CoreError::unavailable(fmt::format("accessibility: {}", error ? error->message : "unknown error"));
}

template <std::size_t N>
bool among(const std::string_view (&list)[N], std::string_view role) {
  return std::find(std::begin(list), std::end(list), role) != std::end(list);
}

}  // namespace

CoreError accessibility_timeout_error() {
  return CoreError::unavailable("accessibility: an app didn't answer in time");
}

// Turns a name from another program into one line of valid UTF-8: bad bytes are replaced, control
// characters become spaces, the ends are trimmed, and the length is capped last. The cap comes
// after trimming, so leading blanks don't use up the allowance.
std::string clean_accessible_name(std::string_view name) {
  std::string text;
  text.reserve(name.size());
  const char* p = name.data();
  const char* end = name.data() + name.size();
  while (p < end) {
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    // GLib returns -1 for an invalid sequence and -2 for an incomplete one. Only one byte is
    // skipped, so decoding picks up again at the next valid character; two stray bytes give two
    // replacement characters.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      text += "\xEF\xBF\xBD";
      ++p;
      continue;
    }
    const char* next = g_utf8_next_char(p);
    // Line and paragraph separators end lines too.
    if (g_unichar_iscntrl(c) || c == 0x2028 || c == 0x2029)
      text.push_back(' ');
    else
      text.append(p, next);
    p = next;
  }
  // Trim white space at both ends.
  const char* begin = text.data();
  const char* stop = text.data() + text.size();
  while (begin < stop && g_unichar_isspace(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  // Walks back by whole characters, which is possible because the loop above left only valid UTF-8
  // in the text.
  while (stop > begin) {
    const char* last = g_utf8_find_prev_char(begin, stop);
    if (!last || !g_unichar_isspace(g_utf8_get_char(last))) break;
    stop = last;
  }
  std::string trimmed(begin, stop);
  if (static_cast<std::size_t>(g_utf8_strlen(trimmed.data(), static_cast<gssize>(trimmed.size()))) >
      kNameCharacters) {
    // Cuts on a character boundary: 200 two-byte letters take 400 bytes and are cut to 160
    // letters, 320 bytes.
    const char* cut = g_utf8_offset_to_pointer(trimmed.data(), kNameCharacters);
    trimmed.resize(static_cast<std::size_t>(cut - trimmed.data()));
  }
  return trimmed;
}

// The words come out in the table's order, with "disabled" last.
std::vector<std::string> ui_state_words(const AtspiStates& states) {
  std::vector<std::string> words;
  const std::pair<AtspiState, const char*> named[] = {{kFocused, "focused"},
                                                      {kChecked, "checked"},
                                                      {kSelected, "selected"},
                                                      {kExpanded, "expanded"},
                                                      {kEditable, "editable"}};
  for (const auto& [bit, word] : named)
    if (states.has(bit)) words.emplace_back(word);
  // An object counts as usable only with both states set; lacking either one makes it "disabled".
  if (!(states.has(kEnabled) && states.has(kSensitive))) words.emplace_back("disabled");
  return words;
}

// Clamps a non-negative integer to 10…400 and falls back to 150 for anything else: 5 gives 10,
// 1000 gives 400, while -3, 20.5 and "50" give 150.
std::uint32_t read_ui_max_items(const nlohmann::json& input) {
  const auto it = input.is_object() ? input.find("max_items") : input.end();
  if (input.is_object() && it != input.end()) {
    if (it->is_number_unsigned())
      return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 10, 400));
    // The JSON library stores integers built from signed C++ values as signed, so a non-negative
    // one can arrive here and not in the unsigned case.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
      return static_cast<std::uint32_t>(std::clamp<std::int64_t>(it->get<std::int64_t>(), 10, 400));
  }
  return 150;
}

// Writes one line per item, indented two spaces a level up to 12 levels: depth 3 gets 6 spaces,
// depth 20 gets 24.
std::string format_ui_listing(std::string_view window, std::string_view app, const std::vector<UiItem>& items,
                              bool cut_short, double scale) {
  std::string text = fmt::format("Active window: {} ({})\n", window, app);
  for (const UiItem& item : items) {
    std::string line(2 * std::min(item.depth, kIndentLevels), ' ');
    line += fmt::format("{} \u201c{}\u201d", item.role, item.name);
    if (!item.states.empty()) line += fmt::format(" [{}]", fmt::join(item.states, ", "));
    // Items without a real area get no position, as there is no point to aim at.
    if (item.extents && (*item.extents)[2] >= 1 && (*item.extents)[3] >= 1) {
      const auto& [x, y, w, h] = *item.extents;
      // Gives the centre in screenshot pixels. With x 100 and width 41, integer division puts the
      // centre at screen x 120 before scaling.
      line += fmt::format(" @ ({}, {})", screen_to_shot(static_cast<double>(x + w / 2), scale),
                          screen_to_shot(static_cast<double>(y + h / 2), scale));
    }
    text += line + "\n";
  }
  if (cut_short) text += "(list cut short \u2014 ask for fewer items or zoom in)\n";
  return text;
}

AccessibleRef accessibility_registry_root() {
  return {"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};
}

// ---- the bus ----

AccessibilityBus::AccessibilityBus(std::shared_ptr<claude::Clock> clock)
    : clock_(std::move(clock)), thread_([this] { serve(); }) {}

// The worker must be joined before the connection is closed, because a running job may still be
// using it.
AccessibilityBus::~AccessibilityBus() {
  {
    std::lock_guard guard(jobs_mutex_);
    ending_ = true;
  }
  jobs_changed_.notify_all();
  thread_.join();
  if (bus_) g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
}

// Worker loop: waits for a job, runs it and waits again. A job already stored when the end is
// signalled still runs, since the loop returns only once the slot is empty.
void AccessibilityBus::serve() {
  std::unique_lock lock(jobs_mutex_);
  for (;;) {
    jobs_changed_.wait(lock, [this] { return ending_ || job_; });
    if (!job_) return;
    std::function<void()> job = std::move(job_);
    // A moved-from std::function has an unspecified state, so the slot is cleared explicitly;
    // otherwise the wait could see the old job again.
    job_ = nullptr;
    // The mutex is released during the job so that other threads can reach the slot and the ending
    // flag meanwhile.
    lock.unlock();
    job();
    lock.lock();
  }
}

// Runs the work on the worker thread and returns true only if it finished within the limit. There
// is one job slot, so calls must not overlap: a second one could overwrite a waiting job, whose
// caller would then wait forever.
bool AccessibilityBus::run(const std::function<void(GCancellable*)>& work, std::chrono::milliseconds limit) {
  // Taken before the job is queued, so the time until the worker picks it up counts too.
  const claude::Clock::TimePoint deadline = clock_->now() + limit;
  glib::Ref<GCancellable> cancel(g_cancellable_new());
  bool done = false;
  {
    std::lock_guard guard(jobs_mutex_);
    // The job refers to this function's locals, which is why no path may return before it has set
    // the done flag.
    job_ = [&, cancellable = cancel.get()] {
      work(cancellable);
      // The flag is set under the mutex the caller waits with, so the wakeup can't fall between
      // its check and its sleep.
      std::lock_guard done_guard(wakeup_->mutex);
      done = true;
      wakeup_->cv.notify_all();
    };
  }
  jobs_changed_.notify_all();
  std::unique_lock lock(wakeup_->mutex);
  const bool in_time = clock_->wait_until(wakeup_, lock, deadline, [&] { return done; });
  if (!in_time) g_cancellable_cancel(cancel.get());
  // A cancelled call returns at once; the job must end before its state goes.
  wakeup_->cv.wait(lock, [&] { return done; });
  // An answer that came after the deadline counts as late.
  if (!in_time || clock_->now() > deadline) {
    timeouts_.fetch_add(1);
    return false;
  }
  return true;
}

// Connects in two steps: the session bus is asked for the accessibility bus's address, then that
// address is opened. Both happen in one job, so the limit covers the whole sequence.
Result<std::unique_ptr<AccessibilityBus>> AccessibilityBus::open(
    std::shared_ptr<claude::Clock> clock, std::optional<std::chrono::milliseconds> limit) {
  std::unique_ptr<AccessibilityBus> bus(new AccessibilityBus(std::move(clock)));
  glib::Error error;
  glib::Ref<GDBusConnection> connection;
  const auto work = [&](GCancellable* cancel) {
    // Each step runs only if the one before succeeded, so at most one of them sets this error, and
    // GLib needs it null on entry.
    GError* raw = nullptr;
    glib::String session(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancel, &raw));
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    glib::Ref<GDBusConnection> session_bus;
    if (session)
      session_bus.reset(g_dbus_connection_new_for_address_sync(session.get(), flags, nullptr, cancel, &raw));
    glib::Variant reply;
    if (session_bus)
      reply.reset(g_dbus_connection_call_sync(session_bus.get(), "org.a11y.Bus", "/org/a11y/bus",
                                              "org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                              G_DBUS_CALL_FLAGS_NONE, G_MAXINT, cancel, &raw));
    if (reply) {
      const gchar* address = nullptr;
      // The address points into the reply and is not a copy, so the reply has to outlive the
      // connection attempt below.
      g_variant_get(reply.get(), "(&s)", &address);
      connection.reset(g_dbus_connection_new_for_address_sync(address, flags, nullptr, cancel, &raw));
    }
    // This is a private connection, not the process-wide shared one, so closing it affects no
    // other user of the session bus.
    if (session_bus) g_dbus_connection_close_sync(session_bus.get(), nullptr, nullptr);
    error.reset(raw);
  };
  // Without a limit a year stands in, which keeps a single code path for waiting.
  if (!bus->run(work, limit.value_or(std::chrono::hours(24 * 365))))
    return fail(CoreError::unavailable("accessibility: the accessibility bus didn't answer in time"));
  if (!connection) return fail(accessibility_error(error.get()));
  // Losing the accessibility bus must not terminate the process.
  g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
  bus->bus_ = std::move(connection);
  return bus;
}

// Makes one method call and returns its reply, or an empty variant on an unusable reference, a
// D-Bus error, a reply of another type or a missed deadline. Callers therefore need only test for
// empty before unpacking.
glib::Variant AccessibilityBus::call(const AccessibleRef& object, const char* interface, const char* method,
                                     GVariant* parameters, const char* reply_type) {
  // Takes over a floating reference before any early return, so the parameters are released on
  // every path.
  glib::Variant owned_parameters(parameters ? g_variant_ref_sink(parameters) : nullptr);
  glib::Variant reply;
  if (!bus_ || object.bus_name.empty() || !g_variant_is_object_path(object.path.c_str())) return reply;
  const auto work = [&](GCancellable* cancel) {
    // GDBus's own timeout is effectively off; the cancellable ends a slow call. The no-auto-start
    // flag keeps a query from launching a service that isn't running.
    reply.reset(g_dbus_connection_call_sync(
        bus_.get(), object.bus_name.c_str(), object.path.c_str(), interface, method, owned_parameters.get(),
        G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START, G_MAXINT, cancel, nullptr));
  };
  // Discards an answer that arrived after the deadline, so late and missing replies look the same
  // to callers.
  if (!run(work, kAccessibilityCallLimit)) reply.reset();
  return reply;
}

// An empty result means either no children or a failed call.
std::vector<AccessibleRef> AccessibilityBus::children(const AccessibleRef& object) {
  std::vector<AccessibleRef> refs;
  glib::Variant reply = call(object, kAccessible, "GetChildren", nullptr, "(a(so))");
  if (!reply) return refs;
  GVariantIter* iter = nullptr;
  // This format allocates the iterator, which must be freed below; the strings it yields are
  // borrowed from the reply and live only as long as it does.
  g_variant_get(reply.get(), "(a(so))", &iter);
  const gchar* name = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_next(iter, "(&s&o)", &name, &path)) refs.push_back({name, path});
  g_variant_iter_free(iter);
  return refs;
}

// The state set arrives as an array of 32-bit words. The count is checked before each read, so a
// short array leaves the remaining word at its default.
AtspiStates AccessibilityBus::state(const AccessibleRef& object) {
  AtspiStates states;
  glib::Variant reply = call(object, kAccessible, "GetState", nullptr, "(au)");
  if (!reply) return states;
  glib::Variant words(g_variant_get_child_value(reply.get(), 0));
  gsize count = 0;
  const auto* values =
      static_cast<const guint32*>(g_variant_get_fixed_array(words.get(), &count, sizeof(guint32)));
  if (count > 0) states.first = values[0];
  if (count > 1) states.second = values[1];
  return states;
}

std::string AccessibilityBus::name(const AccessibleRef& object) {
  glib::Variant reply = call(object, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", kAccessible, "Name"), "(v)");
  if (!reply) return {};
  glib::Variant value;
  {
    GVariant* inner = nullptr;
    // The property is wrapped in a variant; unpacking it yields a new reference, which the holder
    // takes over.
    g_variant_get(reply.get(), "(v)", &inner);
    value.reset(inner);
  }
  if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return {};
  return g_variant_get_string(value.get(), nullptr);
}

std::string AccessibilityBus::role_name(const AccessibleRef& object) {
  glib::Variant reply = call(object, kAccessible, "GetRoleName", nullptr, "(s)");
  if (!reply) return {};
  const gchar* role = nullptr;
  g_variant_get(reply.get(), "(&s)", &role);
  return role;
}

// Empty when the call fails, as it does for objects that don't implement the Component interface.
std::optional<std::array<std::int32_t, 4>> AccessibilityBus::extents(const AccessibleRef& object) {
  glib::Variant reply =
      call(object, "org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", 0u), "((iiii))");
  if (!reply) return std::nullopt;
  std::array<std::int32_t, 4> box{};
  g_variant_get(reply.get(), "((iiii))", &box[0], &box[1], &box[2], &box[3]);
  return box;
}

// True only if the bus answers and its registry lists at least one child. The connection is
// temporary and closes on return.
bool connect_accessibility_bus(std::shared_ptr<claude::Clock> clock) {
  Result<std::unique_ptr<AccessibilityBus>> bus =
      AccessibilityBus::open(std::move(clock), kAccessibilityConnectLimit);
  if (!bus) return false;
  return !(*bus)->children(accessibility_registry_root()).empty();
}

// Returns an error only when the bus can't be opened or no active window is found; later failures
// just leave items or details out.
Result<std::string> read_ui_listing(const ComputerContext& context, const nlohmann::json& input,
                                    std::shared_ptr<claude::Clock> clock) {
  const std::uint32_t max_items = read_ui_max_items(input);
  const std::unique_ptr<AccessibilityBus> bus = TRY(AccessibilityBus::open(std::move(clock), std::nullopt));
  // Started after connecting, so only the window search and the walk use up the time limit. The
  // limit is tested in the walk alone, so a slow search can leave a listing cut short at its first
  // step.
  const claude::Clock::TimePoint start = bus->clock().now();

  std::optional<AccessibleRef> window, application;
  std::vector<AccessibleRef> apps = bus->children(accessibility_registry_root());
  if (apps.size() > kApplications) apps.resize(kApplications);
  // Stops at the first window that reports itself active, which saves querying the remaining
  // applications.
  for (const AccessibleRef& app : apps) {
    std::vector<AccessibleRef> windows = bus->children(app);
    if (windows.size() > kWindowsPerApplication) windows.resize(kWindowsPerApplication);
    for (const AccessibleRef& candidate : windows)
      if (bus->state(candidate).has(kActive)) {
        window = candidate;
        application = app;
        break;
      }
    if (window) break;
  }
  if (!window)
    return fail(CoreError::unavailable(
        "the active window doesn't publish accessibility information (or nothing is focused)"));
  const std::string app_name = clean_accessible_name(bus->name(*application));
  const std::string window_name = clean_accessible_name(bus->name(*window));

  struct Entry {
    AccessibleRef object;
    std::uint64_t depth;
  };
  // An explicit stack replaces recursion. The window is the root at depth 0; it appears in the
  // heading and not as an item.
  std::vector<Entry> stack{{*window, 0}};
  std::vector<UiItem> items;
  std::uint64_t visited = 0;
  bool cut_short = false;
  while (!stack.empty()) {
    Entry entry = std::move(stack.back());
    stack.pop_back();
    ++visited;
    // Tested only while objects remain, so a tree that ends exactly at a limit is not reported as
    // cut short.
    if (visited > kMaxVisits || items.size() >= max_items || bus->clock().now() - start > kReadUiLimit) {
      cut_short = true;
      break;
    }
    const AtspiStates states = bus->state(entry.object);
    // Skipping a hidden object skips its whole subtree, as its children are never pushed. The
    // window itself is exempt.
    if (entry.depth > 0 && !(states.has(kShowing) && states.has(kVisible))) continue;
    const std::string role = bus->role_name(entry.object);
    const std::string name = clean_accessible_name(bus->name(entry.object));
    const bool listed =
        entry.depth > 0 && (among(kInteractiveRoles, role) || (among(kTextRoles, role) && !name.empty()));
    // Extents are fetched only for listed objects, which saves a round trip for the others.
    if (listed)
      items.push_back({role, name, ui_state_words(states), entry.depth, bus->extents(entry.object)});
    if (entry.depth < kMaxDepth) {
      const std::vector<AccessibleRef> children = bus->children(entry.object);
      // From an oversized list only the last 400 children are kept: of 1000, indexes 600 to 999.
      const std::size_t first =
          children.size() > kChildrenPerObject ? children.size() - kChildrenPerObject : 0;
      // Pushed last to first so they are popped in natural order: if A has child A1 and sibling B,
      // the listing reads A, A1, B.
      for (std::size_t i = children.size(); i > first; --i)
        stack.push_back({children[i - 1], entry.depth + 1});
    }
  }
  return format_ui_listing(window_name, app_name, items, cut_short, context.scale);
}

}  // namespace quib
