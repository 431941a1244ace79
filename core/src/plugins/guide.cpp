#include "plugins/guide.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/capped_read.hpp"
#include "posix/fd.hpp"

namespace quib {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

Result<UniqueFd> open_guide_folder(const std::filesystem::path& root) {
  const std::string folder = (root / kPluginGuideFolder).string();
  if (::mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST) return fail(CoreError::io_errno(errno));
  // O_NOFOLLOW: a docs that is a link (to anywhere) is refused here, and
  // every step below works inside the folder that was opened.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(CoreError::io_errno(errno == ELOOP ? ENOTDIR : errno));
  return fd;
}

// Whether the guide in the folder already holds exactly `text`; a link, a
// folder or anything unreadable counts as not.
bool holds(int folder, std::string_view text) {
  const std::string name(kPluginGuideFile);
  UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const auto bytes = read_at_most(fd.get(), text.size() + 1);
  return bytes && *bytes == text;
}

}  // namespace

Result<GuideWrite> write_plugin_guide(const std::filesystem::path& root, std::string_view text) {
  const UniqueFd folder = TRY(open_guide_folder(root));
  if (holds(folder.get(), text)) return GuideWrite::AlreadyThere;

  const std::string name(kPluginGuideFile);
  const std::string temp = "." + name + ".quibos-part-" + std::to_string(::getpid());
  // A temporary file left by an earlier start of this pid goes first; unlinkat never follows a link.
  (void)::unlinkat(folder.get(), temp.c_str(), 0);
  UniqueFd out(
      ::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!out) return fail(CoreError::io_errno(errno));
  int error = write_all(out.get(), text);
  if (error == 0) error = fsync_retrying(out.get());
  if (error == 0) error = out.close_now();
  if (error == 0 && ::renameat(folder.get(), temp.c_str(), folder.get(), name.c_str()) != 0) error = errno;
  if (error != 0) {
    (void)::unlinkat(folder.get(), temp.c_str(), 0);
    return fail(CoreError::io_errno(error));
  }
  (void)fsync_retrying(folder.get());
  return GuideWrite::Written;
}

}  // namespace quib
