/*
 * Passes links and files to programs of the host after checking that they may be passed on. A link
 * is checked, given to xdg-open, and the child process left to OpenerWaits; a file goes to the
 * host's opener unless it could itself be run, and that child is left to the reaper. Opening with
 * a chosen application goes through launch_app instead. In OpenerWaits the mutex guards the list,
 * while each waiting thread touches only its own child and `done` flag.
 */
#include "files/open.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "apps/desktop_entries.hpp"
#include "apps/launch.hpp"
#include "base/utf8.hpp"
#include "files/context.hpp"
#include "files/paths.hpp"
#include "mime/database.hpp"
#include "store/activity.hpp"

namespace quib {

// Blocks until every opener still running has ended. Holding the lock while joining can't
// deadlock, because the waiting threads never take the mutex.
OpenerWaits::~OpenerWaits() {
  std::lock_guard lock(mutex_);
  for (Wait& wait : waits_) wait.thread.join();
}

// The caller must hold the mutex. Running waits are moved to the front and the finished tail is
// joined and erased: of running, done, running, two stay and one goes. A set flag means the child
// has been waited for, so each join is brief.
void OpenerWaits::join_finished() {
  auto finished = std::partition(waits_.begin(), waits_.end(), [](const Wait& w) { return !w.done->load(); });
  for (auto it = finished; it != waits_.end(); ++it) it->thread.join();
  waits_.erase(finished, waits_.end());
}

Result<void> OpenerWaits::watch(Child child) {
  std::lock_guard lock(mutex_);
  join_finished();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Shared rather than moved into the thread, so that the child can still be reached in the catch
  // block when the thread can't be started.
  auto shared_child = std::make_shared<Child>(std::move(child));
  try {
    std::thread thread([shared_child, done] {
      (void)shared_child->wait();
      done->store(true);
    });
    waits_.push_back(Wait{std::move(thread), std::move(done)});
  } catch (const std::system_error& e) {
    (void)shared_child->wait();
    return fail(CoreError::io_errno(e.code().value()));
  }
  return {};
}

std::size_t OpenerWaits::running() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(waits_.begin(), waits_.end(), [](const Wait& w) { return !w.done->load(); }));
}

namespace {

// The next code point of valid UTF-8 text, advancing `at`; an invalid byte
// is passed over as U+FFFD (neither white space nor a control character).
char32_t next_code_point(std::string_view text, std::size_t& at) {
  // `at` must be below the text's size.
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // Checked before decoding, so the loop below never reads past the end. A bad sequence advances
  // by one byte only, and the bytes after it are looked at again.
  if (length == 1 || at + length > text.size() || valid_utf8_prefix(text.substr(at, length)) != length) {
    ++at;
    return lead < 0x80 ? lead : U'\uFFFD';
  }
  // The mask keeps the payload bits of the lead byte. For "é" (C3 A9) the length is 2 and the mask
  // 0x1F, giving 3; then (3 << 6) | 0x29 is U+00E9.
  char32_t c = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  at += length;
  return c;
}

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

bool is_web_link(std::string_view url) {
  if (url.size() > kMaxExternalLinkBytes) return false;
  std::size_t rest = 0;
  if (url.starts_with("https://")) {
    rest = 8;
  } else if (url.starts_with("http://")) {
    rest = 7;
  } else {
    return false;
  }
  if (url.size() <= rest || url[rest] == '-') return false;
  // Whole code points are tested, not bytes: "À" is C3 80, and its second byte alone would look
  // like a control character.
  for (std::size_t at = 0; at < url.size();) {
    const char32_t c = next_code_point(url, at);
    if (is_white_space(c) || is_control(c)) return false;
  }
  return true;
}

Result<void> open_external(std::string_view url, OpenerWaits& waits) {
  if (!is_web_link(url)) return fail(CoreError::plain(std::string(kOnlyWebLinks)));
  const auto opener = find_executable("xdg-open");
  if (!opener) return fail(CoreError::unavailable(std::string(kNoBrowserOpener)));
  Command command = host_command(opener->string());
  command.arg(std::string(url)).set_stdin(Stdio::null()).set_stdout(Stdio::null()).set_stderr(Stdio::null());
  Child child = TRY(command.spawn());
  // An error from here means that no waiting thread could be started, not that the opener failed
  // to start.
  return waits.watch(std::move(child));
}

namespace {

bool is_program_type(std::string_view type) {
  return std::find(kProgramTypes.begin(), kProgramTypes.end(), type) != kProgramTypes.end();
}

// Any one of the three execute bits counts, so 0755 passes and 0644 doesn't. Folders are left out
// because their execute bits mean search permission.
bool may_execute(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace

Result<void> files_open(FilesService& files, Db& db, ChildReaper& reaper, std::string_view path) {
  const std::filesystem::path resolved = TRY(resolve_user_path(path));
  struct stat st {};
  // stat follows a link, so the execute bits tested below are those of its target, and a dangling
  // link fails here.
  if (::stat(resolved.c_str(), &st) != 0)
    return fail(file_error("open", resolved, IoError::from_errno(errno)));
  const auto type = guess_mime_for_path(files.mime(), resolved);
  // An executable script goes nowhere either: some openers run such a file
  // rather than show it.
  const bool program =
      type ? is_program_type(*type) || (*type == kShellScriptType && may_execute(st)) : may_execute(st);
  // An execute bit alone doesn't refuse a file of known type: an image with mode 0755 is still
  // opened, while a file of unknown type with that mode is not.
  if (program)
    return fail(
        CoreError::plain(fmt::format("“{}” is a program or launcher. QuibOS doesn't run programs from the "
                                     "file manager — if you trust it, run it from the Terminal.",
                                     display_name(resolved))));
  const auto opener = find_host_opener();
  if (!opener) return fail(CoreError::unavailable(std::string(kNoFileOpener)));
  TRY(start_host_opener(*opener, resolved.native(), reaper));
  (void)log_action(db, "user", "file.open", display_path(resolved), "ok");
  return {};
}

Result<std::uint32_t> files_open_with(AppsService& apps, Db& db, std::string_view path,
                                      std::string_view app_id) {
  const std::filesystem::path resolved = TRY(resolve_user_path(path));
  struct stat st {};
  // Only the item itself has to exist; lstat accepts a link whose target is gone.
  if (::lstat(resolved.c_str(), &st) != 0) return fail(CoreError::io_errno(errno));
  const AppInfo app = TRY(find_app(apps, app_id));
  const std::string file = display_path(resolved);
  return launch_app(apps, db, app, desktop_command_line(app, {file}),
                    fmt::format("{} with {}", file, app.name), "user");
}

}  // namespace quib
