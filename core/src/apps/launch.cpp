/*
 * Builds, starts and records the commands of installed applications. desktop_command turns an
 * entry into a command, desktop_command_line spawns it, and launch_app takes the outcome, success
 * or failure, and writes it to the logs and the running list. launch_app_by_name puts a name
 * search in front of that chain. The running list is held by AppsService: launch_app adds an
 * entry, and the reaper's callback takes it out.
 */
#include "apps/launch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "apps/desktop_entries.hpp"
#include "apps/exec_line.hpp"
#include "base/logging.hpp"
#include "base/utf8.hpp"
#include "files/paths.hpp"
#include "store/activity.hpp"

namespace quib {

namespace {

constexpr std::string_view kRuntimeTarget = "quib_core::runtime";

bool is_folder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// The first candidate of an application that `test` accepts.
template <class Test>
bool any_candidate(const AppInfo& app, const Test& test) {
  // The candidates reach the test in lower case, so the text they are compared with must be lower
  // case already.
  if (test(lower_case(app.name))) return true;
  return app.generic_name && test(lower_case(*app.generic_name));
}

}  // namespace

Result<Command> desktop_command(const AppInfo& app, const std::vector<std::string>& args) {
  std::vector<std::string> words = TRY(split_exec_line(app.exec, app.name, app.icon, app.desktop_file, args));
  if (app.terminal) {
    std::vector<std::string> wrapped;
    // The first emulator found wins, and its arguments go before the application's words: with
    // wezterm, "htop" becomes "wezterm start -- htop", with kitty just "kitty htop".
    for (const TerminalEmulator& emulator : kTerminalEmulators) {
      const auto found = find_executable(emulator.program);
      if (!found) continue;
      wrapped.push_back(found->string());
      for (std::string_view before : emulator.before)
        if (!before.empty()) wrapped.emplace_back(before);
      break;
    }
    if (wrapped.empty()) return fail(CoreError::unavailable(std::string(kNoTerminalEmulator)));
    wrapped.insert(wrapped.end(), std::make_move_iterator(words.begin()),
                   std::make_move_iterator(words.end()));
    words = std::move(wrapped);
  }
  // For a terminal application the first word is now the emulator, so the program inside it is not
  // looked up here.
  const auto program = find_executable(words.front());
  if (!program)
    return fail(CoreError::not_found(fmt::format("program \"{}\" is not installed", words.front())));
  Command command = host_command(program->string());
  command.args(std::vector<std::string>(words.begin() + 1, words.end()));
  command.set_stdin(Stdio::null()).set_stdout(Stdio::null()).set_stderr(Stdio::null());
  if (app.working_dir && is_folder(*app.working_dir)) command.current_dir(*app.working_dir);
  command.new_process_group();
  return command;
}

Result<Child> desktop_command_line(const AppInfo& app, const std::vector<std::string>& args) {
  const Command command = TRY(desktop_command(app, args));
  return command.spawn();
}

Result<std::uint32_t> launch_app(AppsService& apps, Db& db, const AppInfo& app, Result<Child> started,
                                 std::string_view detail, std::string_view actor) {
  if (!started) {
    log::warn(kRuntimeTarget, "failed to launch {}: {}", app.id, started.error().display());
    (void)log_action(db, actor, "app.launch", detail, "failed");
    return fail(std::move(started.error()));
  }
  // The id is read before the child is moved into the reaper below.
  const auto pid = static_cast<std::uint32_t>(started->id());
  log::info(kRuntimeTarget, "launched {} (pid {})", app.id, pid);
  (void)log_action(db, actor, "app.launch", detail, "ok");
  // The entry must be added before the reaper gets the child: a program that exits at once could
  // otherwise be removed before it was listed, and would then stay listed.
  apps.started(RunningApp{.pid = pid, .app_id = app.id, .name = app.name, .started_at = unix_now()});
  // The callback holds a reference to the service, which must outlive every child being reaped.
  apps.reaper().reap(
      std::move(*started), [&apps, pid] { (void)apps.exited(pid); }, fmt::format("reap-{}", pid));
  return pid;
}

Result<std::string> launch_app_by_name(AppsService& apps, Db& db, std::string_view name) {
  const std::string_view trimmed = trim_white_space(name);
  const std::string query = lower_case(trimmed);
  // An empty query has to stop here, because every name starts with the empty string and the first
  // application would be launched.
  if (query.empty()) return fail(CoreError::plain(std::string(kNoApplicationName)));
  const AppsService::Catalogue catalogue = installed_apps(apps, false);

  const AppInfo* found = nullptr;
  // The result points into the catalogue, so it is valid only while the local catalogue handle is
  // held.
  auto first = [&](const auto& accepts) {
    for (const AppInfo& app : *catalogue)
      if (accepts(app)) return &app;
    return static_cast<const AppInfo*>(nullptr);
  };
  // Each rule gets a full pass of its own, so for "files" an application named "Files" wins even
  // if "Files Backup" stands earlier in the catalogue.
  found = first([&](const AppInfo& app) {
    return any_candidate(app, [&](const std::string& c) { return c == query; });
  });
  if (!found)
    found = first([&](const AppInfo& app) {
      return any_candidate(app, [&](const std::string& c) { return c.starts_with(query); });
    });
  if (!found)
    found = first([&](const AppInfo& app) {
      if (any_candidate(app, [&](const std::string& c) { return c.find(query) != std::string::npos; }))
        return true;
      // Keywords count only in this last pass and only when equal; they rank level with names
      // holding the query, so catalogue order decides between them.
      return std::any_of(app.keywords.begin(), app.keywords.end(),
                         [&](const std::string& keyword) { return lower_case(keyword) == query; });
    });
  if (!found)
    return fail(CoreError::not_found(fmt::format("No installed application is called “{}”.", trimmed)));
  if (found->terminal)
    return fail(CoreError::unavailable(
        fmt::format("{} runs in a terminal; it can't be opened this way.", found->name)));
  // The start's result is passed on unopened, so that launch_app also records a failed start
  // before its error is returned.
  TRY(launch_app(apps, db, *found, desktop_command_line(*found, {}), found->name, "claude"));
  return found->name;
}

std::vector<RunningApp> running_apps(const AppsService& apps) {
  std::vector<RunningApp> list = apps.running();  // in start order
  // The reversal lets the stable sort put the later of two equal times first: starts A at 12, B at
  // 10 and C at 10 become C, B, A and then A, C, B.
  std::reverse(list.begin(), list.end());
  std::stable_sort(list.begin(), list.end(),
                   [](const RunningApp& a, const RunningApp& b) { return a.started_at > b.started_at; });
  return list;
}

nlohmann::ordered_json to_json(const RunningApp& app) {
  nlohmann::ordered_json out;
  out["pid"] = app.pid;
  out["appId"] = app.app_id;
  out["name"] = app.name;
  out["startedAt"] = app.started_at;
  return out;
}

}  // namespace quib
