#include "desktop.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include "base/layout.hpp"
#include "base/logging.hpp"
#include "base/tasks.hpp"
#include "commands/drive.hpp"
#include "dispatcher.hpp"
#include "host/child_env.hpp"
#include "plugin_protocol.hpp"
#include "session/portable.hpp"
#include "session/runtime.hpp"
#include "session/shutdown.hpp"
#include "session/signals.hpp"
#include "window.hpp"
#include "window_events.hpp"

namespace quibos {

namespace webview = quib::webview;

namespace {

constexpr std::string_view kScheme = "quibos";

void print_error(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::shared_ptr<quib::Runtime> runtime_of(const webview::AppHandle& app) {
  const std::shared_ptr<AppState> state = app.state<AppState>();
  if (!state) return nullptr;
  return state->session();
}

// Asks the loop to end; when it cannot be reached the process ends here.
void exit_program(const webview::AppHandle& app, int status) {
  if (app.exit(status)) return;
  std::fflush(nullptr);
  ::_exit(status);
}

// The application handle as the commands see it.
class DesktopApp final : public AppHandle {
 public:
  explicit DesktopApp(webview::AppHandle handle) : handle_(std::move(handle)) {}

  void exit(int status) override { exit_program(handle_, status); }

  bool has_window(std::string_view label) const override { return handle_.has_window(std::string(label)); }

  std::expected<void, std::string> set_zoom(std::string_view label, double factor) override {
    return handle_.set_zoom(std::string(label), factor);
  }

  std::expected<void, std::string> create_window(const webview::WindowOptions& options) override {
    return handle_.create_window(options);
  }
  std::expected<void, std::string> set_size(std::string_view label, int width, int height) override {
    return handle_.set_size(std::string(label), width, height);
  }
  bool show_inactive(std::string_view label) override { return handle_.show_inactive(std::string(label)); }
  bool hide(std::string_view label) override { return handle_.hide(std::string(label)); }
  bool minimize(std::string_view label) override { return handle_.minimize(std::string(label)); }
  bool present(std::string_view label) override { return handle_.present(std::string(label)); }
  std::optional<webview::Monitor> monitor(std::string_view label) const override {
    return handle_.monitor(std::string(label));
  }
  std::optional<webview::Monitor> primary_monitor() const override { return handle_.primary_monitor(); }
  void emit(std::string_view label, std::string_view event, std::string_view json) override {
    handle_.emit(std::string(label), std::string(event), std::string(json));
  }

 private:
  webview::AppHandle handle_;
};

// Window events of the background threads, over the layer's event service.
class DesktopEvents final : public WindowEvents {
 public:
  explicit DesktopEvents(webview::AppHandle handle) : handle_(std::move(handle)) {}
  void emit_all(std::string event, std::string json) override {
    handle_.emit_all(std::move(event), std::move(json));
  }

 private:
  webview::AppHandle handle_;
};

// Starts quib-drive: the drive watch over the managed state, with the event
// `drive` to every window.
std::expected<void, std::string> start_drive_thread(const webview::AppHandle& app) {
  AppStateSource state = [app]() -> std::shared_ptr<const AppState> { return app.state<AppState>(); };
  auto started = start_drive_watch(std::move(state), std::make_shared<DesktopEvents>(app));
  if (!started) return std::unexpected(started.error().display());
  return {};
}

void start_signals(const webview::AppHandle& app) {
  quib::SignalListenerHooks hooks;
  hooks.end_session = [app] {
    if (auto session = runtime_of(app)) session->end_before_exit();
  };
  hooks.exit = [app] { exit_program(app, 0); };
  if (auto started = quib::start_signal_thread(std::move(hooks)); !started) {
    quib::log::warn(quib::kShutdownLogTarget, desktop_text::kSignalThreadFailed, started.error().display());
  }
}

// Answers one request through the plugin file server (on a thread of the
// blocking pool).
void answer_scheme_request(const webview::AppHandle& app, const DesktopHooks& hooks,
                           webview::SchemeRequest request, webview::SchemeResponder responder) {
  if (hooks.on_scheme_request) hooks.on_scheme_request(request);
  const bool from_main = request.window == kMainLabel;
  plugin_file_server(app, from_main, std::move(request), std::move(responder));
}

// Makes `folder` (and its missing parents) a folder of this user only, or
// says why it cannot be one. It is made owner-only from the start; an entry
// already there must be this user's own folder, never a link planted in its
// place.
std::expected<void, std::string> make_owner_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(std::system_category().message(errno));
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(std::system_category().message(errno));
  if (S_ISLNK(info.st_mode)) return std::unexpected(std::string(desktop_text::kCacheIsLink));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(std::string(desktop_text::kCacheNotFolder));
  if (info.st_uid != ::geteuid()) return std::unexpected(std::string(desktop_text::kCacheNotOurs));
  (void)::chmod(folder.c_str(), 0700);
  return {};
}

// Carries one call of the layer to the dispatcher.
void dispatch_call(const Dispatcher& dispatcher, const std::shared_ptr<AppHandle>& app,
                   webview::CommandCall& call) {
  CommandCall out;
  out.name = std::move(call.name);
  out.payload = Payload::json(std::move(call.args));
  out.app = app;
  out.reply = [responder = std::move(call.reply)](Reply reply) mutable {
    if (reply.ok) {
      responder.ok(std::move(reply.text));
    } else {
      responder.error(std::move(reply.text));
    }
  };
  out.channels = std::make_shared<const ChannelSink>(
      [channels = call.channels](std::uint32_t id, std::string_view event_json) {
        return channels.channel(id).send(std::string(event_json));
      });
  dispatcher.dispatch(std::move(out));
}

}  // namespace

webview::SchemeExecutor blocking_executor(quib::TaskRuntime& tasks) {
  return [&tasks](webview::SchemeWork work) {
    // A request the pool no longer takes is dropped with its responder,
    // which fails it; nothing waits for the continuation.
    tasks.run_blocking<bool>(
        [work = std::move(work)]() mutable -> quib::Result<bool> {
          work();
          return true;
        },
        [](std::expected<bool, std::string>) {});
  };
}

void apply_webview_workaround(const std::filesystem::path& marker) {
  struct stat info {};
  if (::stat(marker.c_str(), &info) != 0) return;
  const std::string name(kDmabufVariable);
  if (std::getenv(name.c_str())) return;
  quib::remember_host_env(name);
  ::setenv(name.c_str(), "1", 1);
}

PrivateCache make_private_cache(const std::filesystem::path& root,
                                const std::optional<std::filesystem::path>& runtime_dir, pid_t pid) {
  quib::remember_host_env(kCacheHomeVariable);
  PrivateCache out;
  const auto use = [&out](const std::filesystem::path& folder) {
    ::setenv(std::string(kCacheHomeVariable).c_str(), folder.c_str(), 1);
    out.folder = folder;
    return out;
  };
  const std::filesystem::path fallback = quib::Layout(root).host_cache();
  if (runtime_dir) {
    const std::filesystem::path own = *runtime_dir / fmt::format("quibos-cache-{}", pid);
    auto made = make_owner_folder(own);
    if (made) return use(own);
    out.warnings.push_back(
        fmt::format(desktop_text::kCacheRefused, own.string(), made.error(), fallback.string()));
  }
  auto made = make_owner_folder(fallback);
  if (made) return use(fallback);
  out.warnings.push_back(fmt::format(desktop_text::kCacheUnavailable, fallback.string(), made.error()));
  return out;
}

std::filesystem::path use_lasting_shader_cache(const std::filesystem::path& root) {
  const std::filesystem::path folder = quib::Layout(root).shader_cache();
  quib::remember_host_env(kShaderCacheVariable);
  ::setenv(std::string(kShaderCacheVariable).c_str(), folder.c_str(), 1);
  return folder;
}

Startup open_session(const quib::StartOptions& options) {
  Startup out;
  const quib::LaunchEnv env = quib::read_launch_env();
  apply_webview_workaround();
  auto root = quib::find_portable_root(env);
  if (!root) {
    out.error = root.error().display();
  } else {
    PrivateCache cache = make_private_cache(root->path, quib::xdg_runtime_dir(), ::getpid());
    const std::filesystem::path shaders = use_lasting_shader_cache(root->path);
    auto runtime = quib::start_core(std::move(*root), std::move(cache.folder), options);
    if (!runtime) {
      out.error = runtime.error().display();
    } else {
      // The session's log is open from here on.
      for (const std::string& warning : cache.warnings) quib::log::warn(kDesktopLogTarget, "{}", warning);
      std::shared_ptr<quib::Runtime> shared(std::move(*runtime));
      out.webview_data_dir = shared->layout().webview_data();
      // The layout is prepared now; the sandbox shows only folders that exist.
      std::error_code ignored;
      std::filesystem::create_directories(shaders, ignored);
      if (std::filesystem::is_directory(shaders, ignored)) out.shader_cache = shaders;
      out.state = AppState::with_runtime(std::move(shared));
    }
  }
  if (out.error) {
    print_error(fmt::format(desktop_text::kStartupError, *out.error));
    out.state = AppState::failed(*out.error);
  }
  return out;
}

int run_desktop(const DesktopHooks& hooks) {
  Startup startup = open_session(quib::StartOptions{});
  const std::shared_ptr<quib::Runtime> opened = startup.state.session();

  // Declared before the App, so that the window goes first and the workers
  // are joined last.
  quib::TaskRuntime tasks;
  const Dispatcher dispatcher(startup.state, tasks);

  webview::AppConfig config = framework_config(hooks.automation);
  if (startup.shader_cache) config.sandbox_paths.push_back(*startup.shader_cache);
  auto created = webview::App::create(std::move(config));
  if (!created) {
    print_error(fmt::format(desktop_text::kWindowFailed, created.error()));
    // The session that did start is closed, so the next start is not taken
    // for the return after a crash.
    if (opened) opened->end_before_exit();
    return 1;
  }
  webview::App& app = **created;
  const webview::AppHandle handle = app.handle();
  const auto commands_app = std::make_shared<DesktopApp>(handle);

  app.manage(std::make_shared<AppState>(startup.state));
  app.on_command([&dispatcher, commands_app, on_call = hooks.on_call](webview::CommandCall& call) {
    if (on_call) on_call(call.name);
    dispatch_call(dispatcher, commands_app, call);
    return true;
  });
  app.register_scheme(
      std::string(kScheme),
      [handle, &hooks](webview::SchemeRequest request, webview::SchemeResponder responder) {
        answer_scheme_request(handle, hooks, std::move(request), std::move(responder));
      },
      blocking_executor(tasks));
  app.on_setup(
      [&hooks, data_dir = startup.webview_data_dir](webview::App& a) -> std::expected<void, std::string> {
        auto window = a.create_window(main_window_options(data_dir));
        if (!window) return std::unexpected(window.error());
        if (hooks.on_main_window) hooks.on_main_window(**window);
        const webview::AppHandle app_handle = a.handle();
        if (auto started = start_drive_thread(app_handle); !started) return started;
        start_signals(app_handle);
        return {};
      });
  app.on_event([](webview::AppHandle& h, const webview::RunEvent& event) {
    if (event.kind != webview::RunEventKind::Exit) return;
    if (auto session = runtime_of(h)) session->end_before_exit();
  });

  auto status = app.run();
  if (!status) {
    print_error(fmt::format(desktop_text::kWindowFailed, status.error()));
    if (opened) opened->end_before_exit();
    return 1;
  }
  // The window and its web views go now. Their helper processes may still
  // have written into the private cache folder after the session's end
  // handed it to the eject helper for removal, so it is removed once more
  // here: nothing of the run stays on this computer.
  created->reset();
  if (opened) {
    if (auto cache = quib::private_cache_to_remove(opened->cache_dir(), quib::xdg_runtime_dir())) {
      std::error_code ignored;
      std::filesystem::remove_all(*cache, ignored);
    }
  }
  return *status;
}

}  // namespace quibos
