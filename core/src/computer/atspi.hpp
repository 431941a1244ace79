// The host desktop's accessibility tree over AT-SPI: whether it can be read
// at all, and the listing of the active window's controls behind Claude's
// read_ui action. Every call to the accessibility bus is bounded (900 ms on
// the given clock) and one that fails or runs out counts as an empty answer.
#pragma once

#include <gio/gio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/waiting.hpp"
#include "glib/handles.hpp"

namespace quib {

struct ComputerContext;

inline constexpr std::chrono::milliseconds kAccessibilityCallLimit{900};
inline constexpr std::chrono::milliseconds kAccessibilityConnectLimit{2000};
inline constexpr std::chrono::milliseconds kReadUiLimit{8000};

// Unavailable "accessibility: an app didn't answer in time".
CoreError accessibility_timeout_error();

// One accessible object: its application's unique bus name and its path.
struct AccessibleRef {
  std::string bus_name;
  std::string path;
  friend bool operator==(const AccessibleRef&, const AccessibleRef&) = default;
};

// The AT-SPI state bits used here, all in the first word.
enum AtspiState : std::uint8_t {
  kActive = 1,
  kChecked = 4,
  kEditable = 7,
  kEnabled = 8,
  kExpanded = 10,
  kFocused = 12,
  kSelected = 23,
  kSensitive = 24,
  kShowing = 25,
  kVisible = 30,
};
struct AtspiStates {
  std::uint32_t first = 0, second = 0;
  bool has(AtspiState bit) const { return (first >> bit) & 1u; }
};

struct UiItem {
  std::string role;
  std::string name;  // cleaned, at most 160 characters
  std::vector<std::string> states;
  std::uint64_t depth = 0;
  std::optional<std::array<std::int32_t, 4>> extents;  // x, y, width, height in screen pixels
};

// A name as a listing line may carry it: control characters become spaces
// (no name can start a line of its own), white space trimmed, the first 160
// characters kept.
std::string clean_accessible_name(std::string_view name);
// The state words of a listed item, in their fixed order.
std::vector<std::string> ui_state_words(const AtspiStates& states);
// read_ui's max_items: a non-negative integer clamped to 10…400, else 150.
std::uint32_t read_ui_max_items(const nlohmann::json& input);
// The listing text: the header, one line per item, the cut-short line.
std::string format_ui_listing(std::string_view window, std::string_view app, const std::vector<UiItem>& items,
                              bool cut_short, double scale);

// A connection to the accessibility bus whose calls run one at a time on a
// thread of its own, each awaited against the clock.
class AccessibilityBus {
 public:
  // The session bus's org.a11y.Bus gives the address; `limit` bounds the
  // whole opening (none: unbounded). Unavailable "accessibility: {}".
  static Result<std::unique_ptr<AccessibilityBus>> open(std::shared_ptr<claude::Clock> clock,
                                                        std::optional<std::chrono::milliseconds> limit);
  ~AccessibilityBus();
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  std::vector<AccessibleRef> children(const AccessibleRef& object);
  AtspiStates state(const AccessibleRef& object);
  std::string name(const AccessibleRef& object);
  std::string role_name(const AccessibleRef& object);
  std::optional<std::array<std::int32_t, 4>> extents(const AccessibleRef& object);

  claude::Clock& clock() { return *clock_; }
  // Calls that ran out of time so far.
  std::uint64_t timeouts() const { return timeouts_.load(); }

 private:
  struct Job;
  explicit AccessibilityBus(std::shared_ptr<claude::Clock> clock);
  // Runs `work` on the bus thread, bounded by `limit`; false when it ran out
  // (it is then cancelled and awaited).
  bool run(const std::function<void(GCancellable*)>& work, std::chrono::milliseconds limit);
  glib::Variant call(const AccessibleRef& object, const char* interface, const char* method,
                     GVariant* parameters, const char* reply_type);
  void serve();

  std::shared_ptr<claude::Clock> clock_;
  glib::Ref<GDBusConnection> bus_;
  std::atomic<std::uint64_t> timeouts_{0};
  std::shared_ptr<claude::Wakeup> wakeup_ = std::make_shared<claude::Wakeup>();
  std::mutex jobs_mutex_;
  std::condition_variable jobs_changed_;
  std::function<void()> job_;
  bool ending_ = false;
  std::thread thread_;  // last: starts once the rest is in place
};

// The registry root, whose children are the applications.
AccessibleRef accessibility_registry_root();

// Whether the tree can be read: the bus opens within 2 s and the registry
// root has a child. Never fails, logs nothing.
bool connect_accessibility_bus(std::shared_ptr<claude::Clock> clock = claude::system_clock());

// The active window's visible controls and texts, in walk order, with their
// centres in screenshot pixels (the context's scale).
Result<std::string> read_ui_listing(const ComputerContext& context, const nlohmann::json& input,
                                    std::shared_ptr<claude::Clock> clock = claude::system_clock());

}  // namespace quib
