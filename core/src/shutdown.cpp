/*
 * Prepares what happens to the drive and the private cache once the program is leaving.
 * eject_target and private_cache_to_remove decide what may be touched, and each gives nullopt when
 * a condition is missing. Values of those types go to start_eject_helper, which spawns a separate
 * shell running eject_script. shutdown_reply chooses the text for the user, and to_json gives it
 * the form that is sent.
 */
#include "shutdown.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <vector>


namespace quib {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCachePrefix = "quibos-cache-";
constexpr std::string_view kHelperName = "quibos-eject";
// The script sleeps a second after each failed unmount, so a busy drive is given at least 20
// seconds before the helper gives up.
constexpr int kUnmountTries = 20;

// The components of a path without empty ones (a trailing separator) and
// without "." past the first, as a path's components are compared.
std::vector<std::string> path_components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const fs::path& part : path) {
    const std::string& text = part.native();
    // For example, "/run/user/1000/" yields "/", "run", "user", "1000" and an empty last part;
    // dropping that makes it equal to the same path without the final slash.
    if (text.empty()) continue;
    if (text == "." && !parts.empty()) continue;
    parts.push_back(text);
  }
  return parts;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const ShutdownReply& reply) {
  out = nlohmann::ordered_json::object();
  out["ejectScheduled"] = reply.eject_scheduled;
  out["message"] = reply.message;
}

// Both names are required because the script unmounts the partition but powers off the disk.
std::optional<EjectTarget> eject_target(bool eject_wanted, bool eject_available,
                                        const std::optional<StorageInfo>& storage) {
  if (!eject_wanted || !eject_available || !storage) return std::nullopt;
  if (!storage->device || !storage->disk) return std::nullopt;
  return EjectTarget{*storage->device, *storage->disk};
}

// The result is meant for rm -rf, so just a direct child of the runtime folder with the cache
// prefix passes. With runtime folder /run/user/1000, /run/user/1000/quibos-cache-a is accepted,
// while /run/user/1000/x/quibos-cache-a is refused because its parent differs. The components are
// compared as text; links are not resolved.
std::optional<fs::path> private_cache_to_remove(const std::optional<fs::path>& cache_dir,
                                                const std::optional<fs::path>& runtime_dir) {
  if (!cache_dir || !runtime_dir) return std::nullopt;
  std::vector<std::string> parts = path_components(*cache_dir);
  if (parts.size() < 2) return std::nullopt;
  const std::string name = parts.back();
  parts.pop_back();
  if (parts != path_components(*runtime_dir)) return std::nullopt;
  // eject_helper_command passes the path through lossy_utf8, so a name changed by it would point
  // the removal at a different folder.
  if (lossy_utf8(name) != name || !name.starts_with(kCachePrefix)) return std::nullopt;
  return *cache_dir;
}

// The text is a fmt format string, so a literal brace added to the shell code must be doubled. The
// cache is removed first, even when there is nothing to eject. Only the unmount is retried; a
// failed power-off after it ends the script with a warning.
const std::string& eject_script() {
  // The texts are the program's own constants, none holding a quote, "$",
  // "`" or "\", so they sit safely inside double quotes. The paths never
  // enter the text: they arrive as "$1", "$2" and "$3".
  static const std::string script = fmt::format(
      R"(sleep 1
if [ -n "$1" ]; then
  rm -rf -- "$1" >/dev/null 2>&1
fi
if [ -z "$2" ]; then
  exit 0
fi
tries=0
while [ "$tries" -lt {tries} ]; do
  if udisksctl unmount -b "$2" >/dev/null 2>&1; then
    if udisksctl power-off -b "$3" >/dev/null 2>&1; then
      if command -v notify-send >/dev/null 2>&1; then
        notify-send -i {safe_icon} "{title}" "{safe}"
      fi
      exit 0
    fi
    if command -v notify-send >/dev/null 2>&1; then
      notify-send -i {warning_icon} "{title}" "{not_powered_off}"
    fi
    exit 1
  fi
  tries=$((tries + 1))
  sleep 1
done
if command -v notify-send >/dev/null 2>&1; then
  notify-send -i {warning_icon} "{title}" "{still_in_use}"
fi
exit 1
)",
      fmt::arg("tries", kUnmountTries), fmt::arg("safe_icon", shutdown_text::kSafeIcon),
      fmt::arg("warning_icon", shutdown_text::kWarningIcon), fmt::arg("title", shutdown_text::kNotifyTitle),
      fmt::arg("safe", shutdown_text::kSafeToRemove),
      fmt::arg("not_powered_off", shutdown_text::kNotPoweredOff),
      fmt::arg("still_in_use", shutdown_text::kStillInUse));
  return script;
}

Command eject_helper_command(const std::optional<fs::path>& cache_folder,
                             const std::optional<EjectTarget>& target) {
  // The argument after the script becomes "$0", here the helper's name, so the next three are "$1"
  // to "$3". A missing value is passed as an empty string to keep the positions fixed, and the
  // script tests for that. Working in "/" keeps the helper's own current folder from holding the
  // drive busy.
  Command command = shell_command();
  command.arg("-c")
      .arg(eject_script())
      .arg(std::string(kHelperName))
      .arg(cache_folder ? lossy_utf8(cache_folder->native()) : std::string())
      .arg(target ? target->partition : std::string())
      .arg(target ? target->disk : std::string())
      .current_dir("/")
      .set_stdin(Stdio::null())
      .set_stdout(Stdio::null())
      .set_stderr(Stdio::null())
      .new_process_group();
  return command;
}

// Success means that the shell was started, not that the drive was ejected; that outcome reaches
// the user through notify-send.
Result<pid_t> start_eject_helper(const std::optional<fs::path>& cache_folder,
                                 const std::optional<EjectTarget>& target) {
  Child child = TRY(eject_helper_command(cache_folder, target).spawn());
  // Dropping the handle neither waits for nor stops the helper.
  return child.id();
}

// The order of the tests matters: without a wish to eject, the other two arguments are ignored. An
// eject that was wanted but not scheduled gives the reason if there is one, else the general
// failure text.
ShutdownReply shutdown_reply(bool eject_wanted, bool eject_scheduled,
                             const std::optional<std::string>& unavailable_reason) {
  if (!eject_wanted) return {false, std::string(shutdown_text::kSaved)};
  if (eject_scheduled) return {true, std::string(shutdown_text::kEjectScheduled)};
  return {false, unavailable_reason ? *unavailable_reason : std::string(shutdown_text::kEjectFailed)};
}

}  // namespace quib
