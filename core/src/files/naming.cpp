/*
 * Creates folders and files and renames items for the user, refusing whenever the wanted name is
 * already taken. Each command resolves its path text first, then checks that the place may be
 * changed and that the new name is acceptable, and only then touches the disk; the activity log is
 * written after that. Both creating commands share create_item, and every rename goes through
 * rename_no_replace, with park as a first step when only letter case changes. The one piece of
 * state is the process-wide counter behind the temporary names.
 */
#include "files/naming.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "base/utf8.hpp"
#include "files/paths.hpp"
#include "host/mounts.hpp"
#include "store/activity.hpp"

namespace quib {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUser = "user";
constexpr std::string_view kOk = "ok";
constexpr std::string_view kCreateVerb = "create";
constexpr std::string_view kRenameVerb = "rename";
constexpr std::string_view kCreateFolderAction = "file.create_folder";
constexpr std::string_view kCreateAction = "file.create";
constexpr std::string_view kRenameAction = "file.rename";

// Temporary names another process (of the same pid in another namespace)
// may hold are skipped; this many tries is plenty.
constexpr int kTempNameTries = 16;

enum class NewKind { Folder, File };

Result<std::string> create_item(const FilesService& files, Db& db, std::string_view parent,
                                std::string_view name, NewKind kind) {
  const fs::path folder = TRY(resolve_folder(parent));
  // Only a ReadOnly folder refuses here. A Locked one, such as the home folder, can't be renamed
  // itself but still takes new items.
  TRY(guard_writable_folder(files, folder));
  TRY(check_new_name(name));
  const fs::path target = folder / fs::path(std::string(name));
  if (kind == NewKind::Folder) {
    // mkdir fails with EEXIST when anything holds the name, so no separate check is needed and
    // nothing can slip in between.
    if (::mkdir(target.c_str(), 0777) != 0)
      return fail(file_error(kCreateVerb, target, IoError::from_errno(errno)));
  } else {
    // O_EXCL with O_CREAT fails on anything at the name, a dangling link too.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fail(file_error(kCreateVerb, target, IoError::from_errno(errno)));
    ::close(fd);
  }
  // The item exists by now, so a failed log entry is ignored rather than reported as a failed
  // creation.
  const std::string text = lossy_utf8(target.native());
  (void)log_action(db, kUser, kind == NewKind::Folder ? kCreateFolderAction : kCreateAction, text, kOk);
  return text;
}

// Moves the item out of the way under a fresh temporary name beside it.
std::expected<fs::path, IoError> park(const fs::path& item) {
  IoOutcome moved;
  for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
    const fs::path temporary = item.parent_path() / next_temp_name();
    moved = rename_no_replace(item, temporary);
    if (moved) return temporary;
    // Only a taken name is worth another try, because the next call yields a new number; other
    // errors would most likely just repeat. The last error is what the caller gets.
    if (moved.error().os_code != EEXIST) break;
  }
  return std::unexpected(moved.error());
}

}  // namespace

std::string next_temp_name() {
  static std::atomic<std::uint64_t> counter{0};
  // fetch_add gives the old value, hence the + 1. Relaxed order is enough: the numbers must differ
  // between threads but order no other memory.
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  std::string name{kTempFilePrefix};
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(n);
  return name;
}

IoOutcome rename_no_replace(const fs::path& source, const fs::path& target) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int error = errno;
  // EINVAL can also mean a folder moved into itself. The fallback is harmless then, as the plain
  // rename fails with EINVAL again.
  if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) {
    return std::unexpected(IoError::from_errno(error));
  }
  struct stat existing {};
  // A plain rename would silently replace an existing file, so this check has to come first.
  if (::lstat(target.c_str(), &existing) == 0) return std::unexpected(IoError::from_errno(EEXIST));
  if (::rename(source.c_str(), target.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

bool same_name_ignoring_case(std::optional<std::string_view> current, std::string_view name) {
  return current && lower_case(*current) == lower_case(name);
}

Result<std::string> create_folder(const FilesService& files, Db& db, std::string_view parent,
                                  std::string_view name) {
  return create_item(files, db, parent, name, NewKind::Folder);
}

Result<std::string> create_file(const FilesService& files, Db& db, std::string_view parent,
                                std::string_view name) {
  return create_item(files, db, parent, name, NewKind::File);
}

Result<std::string> rename_item(const FilesService& files, Db& db, std::string_view path,
                                std::string_view new_name) {
  const fs::path p = TRY(resolve_user_path(path));
  struct stat own {};
  // lstat looks at the item itself, so a dangling link can still be renamed, and a missing item is
  // reported as missing before protection is considered.
  if (::lstat(p.c_str(), &own) != 0) return fail(file_error(kRenameVerb, p, IoError::from_errno(errno)));
  TRY(guard_modifiable(files.context(), p, mount_points(files.mounts())));
  TRY(check_new_name(new_name));
  const fs::path target = p.parent_path() / fs::path(std::string(new_name));

  // An unchanged name must skip the move: the target exists, so the no-replace rename would refuse
  // it with EEXIST.
  if (target != p) {
    const std::string current = p.filename().native();
    // The view points into `current`, which must stay alive as long as it is used. A name that
    // isn't valid UTF-8 gives nullopt and so takes the direct rename below.
    const std::optional<std::string_view> current_text =
        is_valid_utf8(current) ? std::optional<std::string_view>(current) : std::nullopt;
    if (same_name_ignoring_case(current_text, new_name)) {
      // Through a name of its own, so that a file system that ignores case
      // sees two different names; never over anything already there.
      auto temporary = park(p);
      if (!temporary) return fail(file_error(kRenameVerb, p, temporary.error()));
      // With "Readme" and "README" side by side on a file system that minds case, parking "Readme"
      // works but this step fails with EEXIST. The item is then moved back to its old name, and
      // the error reported is the one from this step.
      if (IoOutcome moved = rename_no_replace(*temporary, target); !moved) {
        (void)rename_no_replace(*temporary, p);
        return fail(file_error(kRenameVerb, p, moved.error()));
      }
    } else if (IoOutcome moved = rename_no_replace(p, target); !moved) {
      return fail(file_error(kRenameVerb, p, moved.error()));
    }
  }
  (void)log_action(db, kUser, kRenameAction, std::string(path) + " → " + std::string(new_name), kOk);
  return lossy_utf8(target.native());
}

}  // namespace quib
