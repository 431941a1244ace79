// Handing files and links to the host's own programs: a file to the host's
// default opener (never a program or launcher: the file manager runs no
// program), a file to an installed application the user chose, a link to
// the host's browser opener; and the threads that wait for the openers the
// session started so that each is reaped.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "apps/catalog.hpp"
#include "base/error.hpp"
#include "host/child_env.hpp"
#include "host/opener.hpp"

namespace quib {

inline constexpr std::size_t kMaxExternalLinkBytes = 4096;
inline constexpr std::string_view kOnlyWebLinks = "Only web links (https:// or http://) can be opened.";
inline constexpr std::string_view kNoBrowserOpener = "no browser opener (xdg-open) found";
inline constexpr std::string_view kNoFileOpener = "no file opener (xdg-open) found on this computer";

// The types of programs and launchers, which files_open never hands on.
inline constexpr std::array<std::string_view, 7> kProgramTypes = {
    "application/x-desktop",          "application/vnd.appimage", "application/x-executable",
    "application/x-pie-executable",   "application/x-sharedlib",  "application/x-msdownload",
    "application/x-ms-dos-executable"};
// A script type that some openers run when the file may be executed.
inline constexpr std::string_view kShellScriptType = "application/x-shellscript";

// The openers started by the session, each waited for by a thread of its
// own. Finished waits are joined when the next opener is handed over; the
// destructor joins the rest, so no thread outlives the session.
class OpenerWaits {
 public:
  OpenerWaits() = default;
  OpenerWaits(const OpenerWaits&) = delete;
  OpenerWaits& operator=(const OpenerWaits&) = delete;
  ~OpenerWaits();

  // Starts the thread that waits for the child; fails with the Io error when
  // no thread can be started (the child is then waited for here).
  Result<void> watch(Child child);
  // Waits still running.
  std::size_t running() const;

 private:
  struct Wait {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void join_finished();

  mutable std::mutex mutex_;
  std::vector<Wait> waits_;
};

// Whether the link may be handed to the browser opener: "https://" or
// "http://" in these bytes, at most kMaxExternalLinkBytes, a first character
// after "//" that is not "-", and no white space or control character.
bool is_web_link(std::string_view url);

// Starts the host's browser opener (xdg-open on the host's PATH) with the
// link as its only argument, in the host environment with its streams on the
// null device, and hands it to `waits`; does not wait for it.
Result<void> open_external(std::string_view url, OpenerWaits& waits);

class Db;
class FilesService;

// Hands the file (or folder) at `path` to the host's opener (xdg-open, else
// gio open) with the host's environment and its streams on the null device,
// leaves it to `reaper` and records file.open. Refused with the Plain
// sentence "“{name}” is a program or launcher. …" when its type is one of
// kProgramTypes, when it is an executable shell script, or when it has no
// known type and is a regular file with an execute bit. The path errors, the
// "open" file error of a missing file, Unavailable kNoFileOpener, the Io
// error of a failed start.
Result<void> files_open(FilesService& files, Db& db, ChildReaper& reaper, std::string_view path);

// Starts the installed application `app_id` with the file at `path` (the
// Exec line's field codes decide where it goes) through launch_app, with the
// detail "{path} with {name}" and actor "user". Gives the process id. The
// path errors, the Io error of a path that is not there, find_app's
// NotFound, then launch_app's errors.
Result<std::uint32_t> files_open_with(AppsService& apps, Db& db, std::string_view path,
                                      std::string_view app_id);

}  // namespace quib
