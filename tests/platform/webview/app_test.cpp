// The application in the real engine: setup hook, exit paths and callbacks,
// window services from other threads, managed state, data folders and the
// web process sandbox.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gdk/gdkx.h>

#include "webview/util.hpp"
#include "webview_fixture.hpp"

namespace quib::test {
namespace {

using quib::webview::App;
using quib::webview::AppHandle;
using quib::webview::RunEvent;
using quib::webview::RunEventKind;
using quib::webview::WindowOptions;

// Tests that call run() queue their later steps with when() beforehand, because run() only returns
// once the loop has ended. The other tests never call run(); they wait in run_until or pump_for
// and look at results in between. events_ is filled on the loop and read after it has ended.
class WebviewApp : public WebviewTest {
 protected:
  // Records every run event as "Kind label status".
  void record_events(App& a) {
    // The callback keeps a pointer to the fixture. An empty label leaves two spaces in a row, so
    // an exit request with status 3 is recorded as "ExitRequested  3". A kind that is neither of
    // the first two is recorded as "Exit".
    a.on_event([this](AppHandle&, const RunEvent& e) {
      const char* kind = e.kind == RunEventKind::WindowClosed    ? "WindowClosed"
                         : e.kind == RunEventKind::ExitRequested ? "ExitRequested"
                                                                 : "Exit";
      events_.push_back(std::string(kind) + " " + e.label + " " + std::to_string(e.status));
    });
  }

  static WindowOptions options(const std::string& label) {
    WindowOptions o;
    o.label = label;
    o.title = "window " + label;
    return o;
  }

  // Runs `step` on the main loop once `ready` holds (checked every 20 ms).
  static void when(std::function<bool()> ready, std::function<void()> step) {
    // The pair lives on the heap because the timer outlasts this call. GLib runs the destroy
    // callback when the source goes away, so the pair is freed whether or not the step ever ran.
    struct Pending {
      std::function<bool()> ready;
      std::function<void()> step;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 20,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Pending*>(data);
          // Keeping the source makes GLib ask again after the next interval. Once the condition
          // holds, the step runs a single time and the source is removed.
          if (!p->ready()) return G_SOURCE_CONTINUE;
          p->step();
          return G_SOURCE_REMOVE;
        },
        new Pending{std::move(ready), std::move(step)},
        [](gpointer data) { delete static_cast<Pending*>(data); });
  }

  // A missing application or window counts as not loaded, so when() can poll this before the setup
  // hook has created anything.
  bool loaded(const std::string& label) {
    auto* w = app_ ? app_->window(label) : nullptr;
    return w && !webkit_web_view_is_loading(w->web_view());
  }

  std::vector<std::string> events_;
};

TEST_F(WebviewApp, RunCallsTheSetupHookOnceAndEndsWithTheRequestedStatus) {
  auto& a = app();
  record_events(a);
  int setups = 0;
  // The label list must be empty on entry, as the hook is where the first window is made. A
  // creation error is passed on as the hook's own error, which would make run() fail with that
  // text.
  a.on_setup([&](App& self) -> std::expected<void, std::string> {
    ++setups;
    EXPECT_TRUE(self.labels().empty());
    auto w = self.create_window(options("main"));
    if (!w) return std::unexpected(w.error());
    return {};
  });
  // This has to be registered before run(), which blocks until the loop ends. Waiting for the page
  // means the exit is asked for while a window is open and loaded.
  when([&] { return loaded("main"); }, [&] { EXPECT_TRUE(a.handle().exit(3)); });
  auto status = a.run();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 3);
  EXPECT_EQ(setups, 1);
  // The requested status appears in both exit events as well as in the result of run(). The open
  // window is not reported as closed on this path.
  EXPECT_EQ(events_, (std::vector<std::string>{"ExitRequested  3", "Exit  3"}));
}

TEST_F(WebviewApp, ASetupErrorStopsTheStartAndIsReturned) {
  auto& a = app();
  record_events(a);
  a.on_setup(
      [](App&) -> std::expected<void, std::string> { return std::unexpected(std::string("no window")); });
  auto status = a.run();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "no window");
  // Both exit events are still sent when the start fails, with status 1, while the error text
  // comes back through the expected value.
  EXPECT_EQ(events_, (std::vector<std::string>{"ExitRequested  1", "Exit  1"}));
}

TEST_F(WebviewApp, ClosingWindowsEndsTheLoopWithStatusZero) {
  struct Case {
    const char* name;
    bool exit_on_close;
    std::vector<std::string> events;
  };
  // Closing `first`: with exit_on_close the loop ends though `second` is
  // open; without it, only closing the last window ends it.
  const std::vector<Case> cases = {
      {"exit on close", true, {"WindowClosed first 0", "ExitRequested  0", "Exit  0"}},
      {"last window",
       false,
       {"WindowClosed first 0", "WindowClosed second 0", "ExitRequested  0", "Exit  0"}},
  };
  // Each round registers its hooks afresh on app() and drops the application at the end, so no
  // window labelled "first" is left over when the next round creates one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    auto& a = app();
    record_events(a);
    a.on_setup([&](App& self) -> std::expected<void, std::string> {
      auto first = options("first");
      first.exit_on_close = c.exit_on_close;
      EXPECT_TRUE(self.create_window(first));
      EXPECT_TRUE(self.create_window(options("second")));
      return {};
    });
    // Both pages must be loaded first, so that "second" is certainly open when "first" closes. In
    // the first case the expected list then has no closing event for "second", although that
    // window was still there.
    when([&] { return loaded("first") && loaded("second"); },
         [&] {
           a.window("first")->close();
           // The second close is put on a new timer, so it runs about 20 ms later, after the first
           // close call has returned. The two windows are also closed by different routes, one on
           // the window itself and one through the handle.
           if (!c.exit_on_close) when([] { return true; }, [&] { a.handle().close("second"); });
         });
    auto status = a.run();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(events_, c.events);
    app_.reset();
  }
}

TEST_F(WebviewApp, WindowServicesWorkFromOtherThreads) {
  auto& a = app();
  open("main");
  AppHandle handle = a.handle();
  // The worker alone writes these fields and the test reads them after join(), so they need no
  // lock. closed_missing starts as true so that the false expected later can only come from the
  // call.
  struct Seen {
    std::expected<void, std::string> zoom_set, missing;
    std::optional<double> zoom, missing_zoom;
    std::optional<bool> maximized;
    std::expected<void, std::string> created, duplicate;
    bool hidden = false, presented = false, closed = false, closed_missing = true;
  } seen;
  // The main thread keeps the loop turning until this flag is set instead of joining at once. GTK
  // work belongs to that thread, and a worker waiting for an answer from it would otherwise block
  // against the join.
  std::atomic<bool> done = false;
  std::thread worker([&] {
    seen.zoom_set = handle.set_zoom("main", 1.25);
    seen.zoom = handle.zoom("main");
    seen.missing = handle.set_zoom("nowhere", 1.5);
    seen.missing_zoom = handle.zoom("nowhere");
    seen.maximized = handle.is_maximized("main");
    seen.created = handle.create_window(options("extra"));
    // The label is already taken by the line before, so this call must fail and leave the first
    // "extra" window usable for the calls that follow.
    seen.duplicate = handle.create_window(options("extra"));
    seen.hidden = handle.hide("extra");
    seen.presented = handle.present("extra");
    seen.closed = handle.close("extra");
    seen.closed_missing = handle.close("nowhere");
    done = true;
  });
  ASSERT_TRUE(run_until([&] { return done.load(); }));
  worker.join();
  EXPECT_TRUE(seen.zoom_set);
  EXPECT_EQ(seen.zoom, 1.25);
  // The zoom is read back from WebKit itself, which shows that the value reached the view and was
  // not just remembered by the handle.
  EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(a.window("main")->web_view()), 1.25);
  EXPECT_EQ(seen.missing, std::unexpected(std::string("no window labelled nowhere")));
  EXPECT_EQ(seen.missing_zoom, std::nullopt);
  EXPECT_EQ(seen.maximized, false);
  EXPECT_TRUE(seen.created);
  EXPECT_EQ(seen.duplicate, std::unexpected(std::string("a window labelled extra is already open")));
  EXPECT_TRUE(seen.hidden && seen.presented && seen.closed);
  EXPECT_FALSE(seen.closed_missing);
  // The loop gets some time to finish closing "extra" before the labels are read. Only "main" may
  // remain, so the refused duplicate added no window either.
  pump_for(std::chrono::milliseconds(50));
  EXPECT_EQ(a.labels(), std::vector<std::string>{"main"});
}

TEST_F(WebviewApp, HandlesOutliveTheApp) {
  AppHandle handle = app().handle();
  app_.reset();
  // The value starts as true, so the empty result checked below must have been stored by the call.
  std::optional<bool> maximized = true;
  std::thread worker([&] { maximized = handle.is_maximized("main"); });
  // No loop runs during this join, so the call in the worker has to return by itself once the
  // application is gone.
  worker.join();
  EXPECT_EQ(maximized, std::nullopt);
  // Each service reports the missing application in its own return type: false, an empty optional,
  // or the same error text as for an unknown label.
  EXPECT_FALSE(handle.exit(0));
  EXPECT_FALSE(handle.post([](App&) {}));
  EXPECT_EQ(handle.set_zoom("main", 1.0), std::unexpected(std::string("no window labelled main")));
}

TEST_F(WebviewApp, ManagedStateIsReachedThroughTheHandle) {
  struct Counter {
    int value = 41;
  };
  auto& a = app();
  a.manage(std::make_shared<Counter>());
  std::shared_ptr<Counter> seen;
  std::shared_ptr<std::string> absent;
  // The thread owns a copy of the handle. The plain join works because looking up state needs no
  // turn of the main loop.
  std::thread worker([&, handle = a.handle()] {
    seen = handle.state<Counter>();
    absent = handle.state<std::string>();
  });
  worker.join();
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->value, 41);
  // State is looked up by type. Nothing of type std::string was put under management, so the
  // result is a null pointer and not an error.
  EXPECT_EQ(absent, nullptr);
}

TEST_F(WebviewApp, WebDataGoesToTheGivenFolderAndTheCacheUnderTheCacheHome) {
  TempDir root("quib-webview-data");
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  // The cache variable is already set when the application is made and stays set until both pages
  // have loaded, so the engine's folders are chosen while it points into the temporary root.
  auto& a = app();
  auto with_data = options("main");
  with_data.data_dir = root / "webview";
  ASSERT_TRUE(a.create_window(with_data));
  auto* w = a.window("main");
  ASSERT_TRUE(wait_loaded(w));
  ASSERT_TRUE(a.create_window(options("plain")));
  auto* plain = a.window("plain");
  ASSERT_TRUE(wait_loaded(plain));
  ::unsetenv("XDG_CACHE_HOME");

  // With a temporary root R, the engine must report R/webview for data and R/cache/webview for the
  // cache. The window without a data folder gets an ephemeral context, which keeps its website
  // data in memory.
  WebKitWebsiteDataManager* data =
      webkit_web_context_get_website_data_manager(webkit_web_view_get_context(w->web_view()));
  EXPECT_EQ(std::string(webkit_website_data_manager_get_base_data_directory(data)),
            (root / "webview").string());
  EXPECT_EQ(std::string(webkit_website_data_manager_get_base_cache_directory(data)),
            (root / "cache" / "webview").string());
  EXPECT_TRUE(webkit_web_context_is_ephemeral(webkit_web_view_get_context(plain->web_view())));

  // Storing an item gives the engine something to keep. The folder is polled for because the
  // engine writes in its own time, not before the script returns.
  ASSERT_TRUE(eval(w, "localStorage.setItem('k', 'v'); return true;"));
  EXPECT_TRUE(run_until([&] { return std::filesystem::exists(root / "webview"); }));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(g_get_user_cache_dir()) / "webview-test"));
}

TEST_F(WebviewApp, ARelatedWindowSharesTheWebProcessAndSettings) {
  auto& a = app();
  auto* main = open("main");
  auto overlay = options("second");
  overlay.related_to = "main";
  overlay.decorated = false;
  overlay.keep_above = true;
  overlay.skip_taskbar = true;
  ASSERT_TRUE(a.create_window(overlay));
  auto* second = a.window("second");
  ASSERT_TRUE(wait_loaded(second));
  // This compares pointers: the related view must use the very same settings object, not one with
  // equal values. Its label below is still its own.
  EXPECT_EQ(webkit_web_view_get_settings(second->web_view()), webkit_web_view_get_settings(main->web_view()));
  EXPECT_EQ(eval(second, "return window.__quibos.window.label").value_or(""), "\"second\"");
  EXPECT_FALSE(gtk_window_get_decorated(second->gtk_window()));

  // An unknown related window makes the creation fail with the usual text for a missing label; it
  // does not fall back to an unrelated window.
  auto missing = options("third");
  missing.related_to = "nowhere";
  EXPECT_EQ(a.create_window(missing).error(), "no window labelled nowhere");
}

// xprop's lines about a window.
std::string window_properties(GtkWindow* window) {
  // The X window exists only once the widget is realized, so callers must pass a window that has
  // been shown, and the display must be X11.
  const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window)));
  // The search for the program happens on the first call only. If it finds nothing, the bare name
  // is used.
  static const std::string xprop = find_program("xprop").value_or("xprop");
  return run_process({xprop, "-id", std::to_string(xid), "_NET_WM_STATE", "_NET_WM_DESKTOP", "WM_HINTS",
                      "WM_NORMAL_HINTS"})
      .out;
}

TEST_F(WebviewApp, AStripWindowIsBuiltHiddenOnEveryDesktopAndSizedOnRequest) {
  auto& a = app();
  open("main");
  AppHandle handle = a.handle();
  auto strip = options("second");
  strip.related_to = "main";
  strip.width = 620;
  strip.height = 60;
  strip.resizable = false;
  strip.visible = false;
  strip.decorated = false;
  strip.keep_above = true;
  strip.accept_focus = false;
  strip.all_workspaces = true;
  strip.skip_taskbar = true;
  strip.position = std::pair{650, 8};
  ASSERT_TRUE(a.create_window(strip));
  GtkWindow* window = a.window("second")->gtk_window();
  // Any show still waiting in the loop would happen during this pause, so the check after it
  // proves that the window stays hidden.
  pump_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
  EXPECT_EQ(handle.monitor("second"), std::nullopt) << "not on screen yet";

  std::atomic<int> step = 0;
  std::thread worker([&] {
    EXPECT_TRUE(handle.has_window("second"));
    EXPECT_FALSE(handle.has_window("nowhere"));
    EXPECT_TRUE(handle.show_inactive("second"));
    EXPECT_FALSE(handle.show_inactive("nowhere"));
    step = 1;
  });
  ASSERT_TRUE(run_until([&] { return step.load() == 1; }));
  worker.join();
  std::string seen;
  // Checks the window and the web view together, because the view gets its new allocation in a
  // later layout pass. The last sizes measured stay in `seen` for the failure message, for example
  // "620x60 view 620x60".
  auto size_is = [&](int width, int height) {
    return run_until(
        [&] {
          int w = 0, h = 0;
          gtk_window_get_size(window, &w, &h);
          GtkAllocation view{};
          gtk_widget_get_allocation(GTK_WIDGET(a.window("second")->web_view()), &view);
          seen = std::to_string(w) + "x" + std::to_string(h) + " view " + std::to_string(view.width) + "x" +
                 std::to_string(view.height);
          return w == width && h == height && view.width == width && view.height == height;
        },
        std::chrono::seconds(10));
  };
  ASSERT_TRUE(size_is(620, 60));
  // The window manager places the window in its own time, so the position is polled. With no
  // decoration around it, the origin of the content is exactly the requested 650, 8.
  EXPECT_TRUE(run_until(
      [&] {
        int x = 0, y = 0;
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &x, &y);
        return x == 650 && y == 8;
      },
      std::chrono::seconds(10)));
  // 4294967295 is 0xFFFFFFFF, the desktop number that stands for all desktops in the window
  // manager hints. It is polled because the window manager handles the window asynchronously; the
  // remaining properties are then read in one go.
  ASSERT_TRUE(run_until(
      [&] {
        return window_properties(window).find("_NET_WM_DESKTOP(CARDINAL) = 4294967295") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << window_properties(window);
  const std::string properties = window_properties(window);
  EXPECT_NE(properties.find("_NET_WM_STATE_ABOVE"), std::string::npos) << properties;
  EXPECT_NE(properties.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << properties;
  EXPECT_NE(properties.find("Client accepts input or input focus: False"), std::string::npos) << properties;
  // The window manager offers no resizing: the smallest and largest sizes are equal.
  EXPECT_NE(properties.find("program specified minimum size: 620 by 60"), std::string::npos) << properties;
  EXPECT_NE(properties.find("program specified maximum size: 620 by 60"), std::string::npos) << properties;
  EXPECT_FALSE(gtk_window_has_toplevel_focus(window));

  // The user cannot resize it, the program can: grown and shrunk again.
  EXPECT_TRUE(handle.set_size("second", 620, 360));
  EXPECT_TRUE(size_is(620, 360)) << seen;
  // Shrinking is tested separately from growing because the view has to give back the height as
  // well, and size_is only accepts the two together.
  EXPECT_TRUE(handle.set_size("second", 620, 60));
  EXPECT_TRUE(size_is(620, 60)) << seen;
  EXPECT_EQ(handle.set_size("nowhere", 1, 1), std::unexpected(std::string("no window labelled nowhere")));

  // These calls come from the loop's own thread while it is not turning, so the handle must answer
  // at once here, unlike in the worker above. The expected geometry needs a screen of 1920 by 1080
  // at the origin.
  const auto monitor = handle.monitor("second");
  ASSERT_TRUE(monitor.has_value());
  EXPECT_EQ(*monitor, (quib::webview::Monitor{0, 0, 1920, 1080, 1}));
  EXPECT_EQ(handle.monitor("nowhere"), std::nullopt);
  const auto primary = handle.primary_monitor();
  ASSERT_TRUE(primary.has_value());
  EXPECT_EQ(*primary, *monitor);

  GtkWindow* main = a.window("main")->gtk_window();
  EXPECT_TRUE(handle.minimize("main"));
  // Minimizing is a request to the window manager. GDK learns the new state from a later event, so
  // both this change and its undoing by present() are polled.
  EXPECT_TRUE(run_until(
      [&] {
        return gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(main))) & GDK_WINDOW_STATE_ICONIFIED;
      },
      std::chrono::seconds(10)));
  EXPECT_TRUE(handle.present("main"));
  EXPECT_TRUE(run_until(
      [&] {
        return !(gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(main))) & GDK_WINDOW_STATE_ICONIFIED);
      },
      std::chrono::seconds(10)));
}

// The process ids below `pid` (children, grandchildren, ...).
std::vector<std::pair<int, std::string>> descendants(int pid) {
  std::vector<std::pair<int, std::string>> all;  // (pid, parent) pairs as read
  // Maps each process id to its parent's id and its command name. The whole table is read first,
  // since /proc lists processes in no order that follows the tree.
  std::map<int, std::pair<int, std::string>> table;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
    const int id = std::atoi(entry->d_name);
    // Entries such as "self" or "meminfo" are not numbers, so atoi gives 0 and they are passed
    // over.
    if (id <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
    std::string line;
    // A process may end between listing and reading. The line then stays empty, no parenthesis is
    // found and the entry is skipped.
    std::getline(stat, line);
    const auto open = line.find('(');
    // The command name may itself hold spaces or parentheses, so it runs from the first "(" to the
    // last ")". In "42 (a) b) S 7" the name is "a) b", and reading two characters past the last
    // ")" gives state S and parent 7.
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int parent = 0;
    char state = 0;
    std::sscanf(line.c_str() + close + 2, "%c %d", &state, &parent);
    table[id] = {parent, line.substr(open + 1, close - open - 1)};
  }
  if (proc) ::closedir(proc);
  // Walks down from `pid`, which is not part of the result itself. If 10 started 11 and 11 started
  // 12, asking for 10 gives 11 and 12. Each process has one parent, so it is added at most once.
  std::vector<int> frontier{pid};
  while (!frontier.empty()) {
    const int current = frontier.back();
    frontier.pop_back();
    for (const auto& [id, info] : table) {
      if (info.first == current) {
        all.emplace_back(id, info.second);
        frontier.push_back(id);
      }
    }
  }
  return all;
}

TEST_F(WebviewApp, WebProcessesRunInTheSandboxWhereTheHostAllowsIt) {
  // The expectation follows the machine the test runs on, so the test is meaningful both where the
  // sandbox can start and where it cannot.
  const bool supported = !quib::webview::sandbox_unavailable_reason().has_value();
  auto* w = open("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(app_->sandboxed(), supported);
  bool bwrap = false;
  // WebKitGTK starts its sandbox through bubblewrap, whose process is named bwrap. Looking at all
  // descendants finds it however deep it sits below the test process.
  for (const auto& [id, name] : descendants(::getpid())) bwrap |= (name == "bwrap");
  EXPECT_EQ(bwrap, supported);
  EXPECT_EQ(eval(w, "return 1 + 1").value_or(""), "2");  // the page runs either way
  // Running without the sandbox must be logged exactly once, and nothing may be logged when it is
  // in use.
  if (!supported) {
    ASSERT_EQ(log_lines_.size(), 1u);
    EXPECT_TRUE(log_lines_[0].starts_with("web process sandbox unavailable ("));
  } else {
    EXPECT_TRUE(log_lines_.empty());
  }
}

}  // namespace
}  // namespace quib::test
