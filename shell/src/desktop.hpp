// The desktop start: repairs the process environment for the web view,
// finds the portable root, makes the private cache folder, opens the core
// session and hands the main thread to the web-view framework with the
// command dispatcher, the `quibos` scheme (answered on the blocking pool), the
// managed state, the setup hook (window main, threads quib-drive and
// quib-signals) and the exit callback.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"
#include "webview/webview.hpp"

namespace quib {
struct StartOptions;
class TaskRuntime;
}  // namespace quib

namespace quibos {

namespace desktop_text {
// Standard error when the portable root or the core session failed.
inline constexpr std::string_view kStartupError = "QuibOS: {}\n";
// Standard error when no window can be made ({} = the framework's error).
inline constexpr std::string_view kWindowFailed = "failed to start the QuibOS window: {}\n";
// Warning (target quib_core::shutdown) when quib-signals cannot start.
inline constexpr std::string_view kSignalThreadFailed = "signal thread failed to start: {}";
// Warning when the private cache folder in the runtime folder cannot be
// used ({} = that folder, the reason, the folder used instead).
inline constexpr std::string_view kCacheRefused =
    "private cache folder {} could not be used ({}); using {} instead";
// Warning when the fallback on the drive cannot be used either ({} = that
// folder, the reason).
inline constexpr std::string_view kCacheUnavailable =
    "private cache folder {} could not be used ({}); the web view caches where the host keeps its cache";
// The reasons of those warnings when the folder could be made but is not one
// of this user's own.
inline constexpr std::string_view kCacheIsLink = "a link is in its place";
inline constexpr std::string_view kCacheNotFolder = "something other than a folder is in its place";
inline constexpr std::string_view kCacheNotOurs = "it belongs to another user";
}  // namespace desktop_text

// Target of the start-up's own log lines.
inline constexpr std::string_view kDesktopLogTarget = "quibos_lib::desktop";

inline constexpr std::string_view kNvidiaMarker = "/proc/driver/nvidia";
inline constexpr std::string_view kDmabufVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";
inline constexpr std::string_view kCacheHomeVariable = "XDG_CACHE_HOME";
inline constexpr std::string_view kShaderCacheVariable = "MESA_SHADER_CACHE_DIR";

// Remembers the host's MESA_SHADER_CACHE_DIR, then points it at the root's
// lasting shader cache, so that a start after the first finds the graphics
// shaders compiled (the per-run cache folder is new at every start). Returns
// that folder.
std::filesystem::path use_lasting_shader_cache(const std::filesystem::path& root);

// Sets WEBKIT_DISABLE_DMABUF_RENDERER to "1", its host value remembered
// first, when `marker` exists (of any kind) and the variable is not set at
// all. A value already set, even empty, is left alone.
void apply_webview_workaround(const std::filesystem::path& marker = kNvidiaMarker);

// The per-run cache folder, and why the start-up did not get the one it
// asked for first.
struct PrivateCache {
  // Absent when no folder could be used: XDG_CACHE_HOME keeps its value.
  std::optional<std::filesystem::path> folder;
  // Warnings to log once the session's log is open, in order.
  std::vector<std::string> warnings;
};

// Remembers the host's XDG_CACHE_HOME, then makes the per-run cache folder
// owner-only and points XDG_CACHE_HOME at it: quibos-cache-{pid} in
// `runtime_dir`, else, and also when that one cannot be made, is a link or
// belongs to someone else, cache/host-cache under `root`, so that nothing of
// the run lands in the host's own cache. Each folder refused is a warning.
PrivateCache make_private_cache(const std::filesystem::path& root,
                                const std::optional<std::filesystem::path>& runtime_dir, pid_t pid);

// What the start-up found before the window: the state every command gets,
// the web view's data folder (with a session only) and the start-up error.
struct Startup {
  AppState state = AppState::failed({});
  std::optional<std::filesystem::path> webview_data_dir;
  // The graphics driver's shader cache under the root, for the web process
  // sandbox (with a session only).
  std::optional<std::filesystem::path> shader_cache;
  std::optional<std::string> error;
};

// Reads the launch environment, applies the web-view work-around, finds the
// root, makes the cache folder, points the shader cache at the root and
// opens the core session, in this order;
// prints "QuibOS: {message}" on standard error when that failed, else logs
// the cache folder's warnings. Changes the process environment: call before
// any other thread exists.
Startup open_session(const quib::StartOptions& options);

// What test and benchmark programs add to the start-up.
struct DesktopHooks {
  // WebKit automation allowed (WebDriver).
  bool automation = false;
  // Sees the name of every command call as it arrives (main thread).
  std::function<void(std::string_view name)> on_call;
  // Sees every `quibos` request on the thread that answers it (a thread of
  // the blocking pool), before the plugin file server answers it.
  std::function<void(const quib::webview::SchemeRequest&)> on_scheme_request;
  // Runs once window main exists (main thread).
  std::function<void(quib::webview::Window&)> on_main_window;
};

// Runs the `quibos` scheme's requests on the blocking pool of `tasks`, which
// must outlive every request. A request the pool no longer takes (it has
// stopped) fails.
quib::webview::SchemeExecutor blocking_executor(quib::TaskRuntime& tasks);

// The whole desktop start and its event loop; returns the exit status.
int run_desktop(const DesktopHooks& hooks = {});

}  // namespace quibos
