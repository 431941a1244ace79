/*
 * Answers which applications suit a path by guessing a type from the name, ranking catalogue
 * entries over that type's ancestors, and asking xdg-mime for the default. apps_for_file drives
 * this, and query_default_app runs the program and accepts its answer only if it matches a
 * catalogue id. run_for_output does the waiting in one loop that watches the pipe, the exit and a
 * deadline together. When no type is guessed, the result has neither applications nor a default
 * and no program is started.
 */
#include "apps/for_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "apps/desktop_entries.hpp"
#include "base/utf8.hpp"
#include "files/context.hpp"
#include "files/paths.hpp"
#include "host/child_env.hpp"
#include "mime/database.hpp"

namespace quib {

namespace {

// More than any desktop file id: such output names no application.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
// The longest single wait, so the loop regularly returns to the exit check and the deadline. A
// child that exits while another process holds the pipe open would not wake poll.
constexpr int kPollMilliseconds = 20;

bool is_plain_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '+' ||
         c == '-' || c == '.' || c == '_';
}

// Stops the whole group (xdg-mime is a script whose own children may hold
// the pipe) and reaps xdg-mime.
void stop_group(Child& child) {
  (void)::kill(-child.id(), SIGKILL);
  (void)child.wait();
}

// What xdg-mime wrote, once it has exited and its output has ended; none on
// time-out, too much output or a failure.
std::optional<std::string> run_for_output(Child& child, UniqueFd out, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  // Without O_NONBLOCK, a read that finds the pipe empty after all could block past the deadline;
  // with it, such a read fails with EAGAIN and the loop goes on.
  const int flags = ::fcntl(out.get(), F_GETFL);
  if (flags < 0 || ::fcntl(out.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    stop_group(child);
    return std::nullopt;
  }
  std::string output;
  bool ended = false;
  bool exited = false;
  for (;;) {
    if (!exited) {
      auto status = child.try_wait();
      if (!status) break;
      exited = status->has_value();
    }
    // Both conditions are needed: after the exit alone, text may still be in the pipe, and after
    // the end of output alone, the child is not yet reaped.
    if (ended && exited) return output;
    // The cast truncates, so 0.4 ms left counts as 0 and ends the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    // Once the output has ended only the exit is awaited, by sleeping: polling a pipe at its end
    // returns at once and would spin.
    if (!ended) {
      pollfd fd{out.get(), POLLIN, 0};
      const int rc = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, kPollMilliseconds)));
      if (rc < 0 && errno != EINTR) break;
      if (rc > 0) {
        char buffer[4096];
        const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
        if (n == 0) {
          ended = true;
        } else if (n > 0) {
          output.append(buffer, static_cast<std::size_t>(n));
          if (output.size() > kMaxAnswerBytes) break;
        } else if (errno != EAGAIN && errno != EINTR) {
          break;
        }
      }
    } else {
      ::usleep(kPollMilliseconds * 1000);
    }
  }
  stop_group(child);
  return std::nullopt;
}

}  // namespace

nlohmann::ordered_json to_json(const AppsForFile& apps) {
  using json = nlohmann::ordered_json;
  json out;
  out["mime"] = apps.mime ? json(*apps.mime) : json(nullptr);
  out["appIds"] = apps.app_ids;
  out["defaultApp"] = apps.default_app ? json(*apps.default_app) : json(nullptr);
  return out;
}

bool is_plain_mime_type(std::string_view type) {
  // The empty case is tested apart because all_of accepts an empty range. "text/plain;
  // charset=utf-8" is refused for its semicolon and space.
  return !type.empty() && std::all_of(type.begin(), type.end(), is_plain_byte);
}

std::optional<std::string> query_default_app(std::string_view type, const std::vector<AppInfo>& catalogue,
                                             std::chrono::milliseconds limit) {
  if (!is_plain_mime_type(type)) return std::nullopt;
  const auto program = find_executable("xdg-mime");
  if (!program) return std::nullopt;
  Command command = host_command(program->string());
  command.arg("query").arg("default").arg(std::string(type));
  // stop_group signals the negative process id, which reaches the script's children only because
  // the child leads a group of its own.
  command.set_stdin(Stdio::null()).set_stdout(Stdio::piped()).set_stderr(Stdio::null()).new_process_group();
  auto child = command.spawn();
  if (!child) return std::nullopt;
  const auto output = run_for_output(*child, child->take_stdout(), limit);
  if (!output || !is_valid_utf8(*output)) return std::nullopt;
  const std::string answer(trim_white_space(*output));
  if (!answer.ends_with(".desktop") || answer.find('/') != std::string::npos) return std::nullopt;
  const bool listed =
      std::any_of(catalogue.begin(), catalogue.end(), [&](const AppInfo& app) { return app.id == answer; });
  if (!listed) return std::nullopt;
  return answer;
}

Result<AppsForFile> apps_for_file(FilesService& files, AppsService& apps, std::string_view path,
                                  std::chrono::milliseconds limit) {
  const std::filesystem::path resolved = TRY(resolve_user_path(path));
  AppsForFile out;
  if (const auto mime = guess_mime_for_path(files.mime(), resolved)) out.mime = std::string(*mime);
  const AppsService::Catalogue catalogue = installed_apps(apps, false);
  if (!out.mime) return out;
  // The views point into ids held by the catalogue, which must therefore outlive this set.
  std::set<std::string_view> listed;
  // With the types outermost, an application declaring an earlier type precedes one declaring a
  // later type, wherever they stand in the catalogue.
  for (const std::string& type : mime_ancestors(files.mime().get(), *out.mime))
    for (const AppInfo& app : *catalogue) {
      if (std::find(app.mime_types.begin(), app.mime_types.end(), type) == app.mime_types.end()) continue;
      if (listed.insert(app.id).second) out.app_ids.push_back(app.id);
    }
  out.default_app = query_default_app(*out.mime, *catalogue, limit);
  return out;
}

}  // namespace quib
