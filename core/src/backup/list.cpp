/*
 * Finds the existing backups, checks paths that name one, estimates the size of a new one and
 * copies one into My files. Listing and checking share the same name and file-type tests and the
 * same two folders, so a path taken from the list passes find_backup as long as the file is still
 * there. The copy goes to a temporary name, is synced and closed, and then renamed over the
 * target.
 */
#include "backup/list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "files/context.hpp"
#include "posix/fd.hpp"

namespace quib::backup {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kEstimateEntryLimit = 200000;

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Bytes outside A to Z stay as they are, so multi-byte UTF-8 characters aren't broken.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// Not hidden and ending in ".zip" in any letter case. (Lower-casing as
// Unicode changes no byte of the last four that could make ".zip".)
bool backup_name(std::string_view name) {
  return !name.starts_with('.') && name.size() > 3 && ascii_lower(name).ends_with(".zip");
}

// stat follows links, so a link to a regular file counts as one.
bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

fs::path files_backups_dir(const Layout& layout) {
  return layout.files() / "Backups";
}

std::vector<BackupInfo> list_backups(const Layout& layout) {
  std::vector<BackupInfo> list;
  const std::array<std::pair<fs::path, std::string_view>, 2> folders = {
      {{layout.backups(), "drive"}, {files_backups_dir(layout), "files"}}};
  for (const auto& [folder, location] : folders) {
    std::unique_ptr<DIR, CloseDir> listing(::opendir(folder.c_str()));
    // A folder that can't be opened, such as a Backups folder not yet made, adds nothing to the
    // list.
    if (!listing) continue;
    while (const dirent* entry = ::readdir(listing.get())) {
      const std::string name = lossy_utf8(entry->d_name);
      if (!backup_name(name)) continue;
      // Uses the raw name from the directory; the cleaned-up one might not match the file on the
      // drive.
      const fs::path path = folder / entry->d_name;
      if (!regular_file(path)) continue;
      list.push_back(describe_backup(path, std::string(location)));
    }
  }
  // An archive whose manifest can't be read counts as created at 0, so it sorts behind those with
  // a later time. Equal times are ordered by name, descending. run_auto_backup relies on newest
  // first when it chooses what to delete.
  const auto created = [](const BackupInfo& info) { return info.manifest ? info.manifest->created_at : 0; };
  std::stable_sort(list.begin(), list.end(), [&created](const BackupInfo& a, const BackupInfo& b) {
    if (created(a) != created(b)) return created(a) > created(b);
    return a.name > b.name;
  });
  return list;
}

Result<fs::path> find_backup(const Layout& layout, std::string_view text) {
  const fs::path path{std::string(text)};
  const fs::path parent = path.parent_path();
  // The parent is compared as written, without resolving anything: a subfolder, or a path that
  // goes through "..", has a different parent and is refused.
  const bool in_folder = parent == layout.backups() || parent == files_backups_dir(layout);
  if (!in_folder || !backup_name(lossy_utf8(path.filename().native())) || !regular_file(path))
    return fail(CoreError::plain("that backup wasn't found"));
  return path;
}

nlohmann::ordered_json estimate_json(const BackupEstimate& estimate) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["database"] = estimate.database;
  out["conversations"] = estimate.conversations;
  out["themes"] = estimate.themes;
  out["plugins"] = estimate.plugins;
  out["files"] = estimate.files;
  out["freeBytes"] = optional_json(estimate.free_bytes);
  out["fat32"] = estimate.fat32;
  return out;
}

BackupEstimate estimate_backup(const Layout& layout, const fs::path& database_file,
                               std::optional<std::uint64_t> free_bytes, bool fat32) {
  BackupEstimate estimate;
  estimate.fat32 = fat32;
  struct stat st {};
  // A size that can't be read stays 0. The key vault isn't part of the estimate.
  if (::stat(database_file.c_str(), &st) == 0) estimate.database = static_cast<std::uint64_t>(st.st_size);
  estimate.conversations = folder_size(layout.conversations(), kEstimateEntryLimit).bytes;
  estimate.themes = folder_size(layout.themes(), kEstimateEntryLimit).bytes;
  estimate.plugins = folder_size(layout.plugins(), kEstimateEntryLimit).bytes;
  estimate.files = folder_size(layout.files(), kEstimateEntryLimit).bytes;
  estimate.free_bytes = free_bytes;
  return estimate;
}

Result<std::string> copy_backup_to_files(const Layout& layout, const fs::path& backup) {
  const fs::path folder = files_backups_dir(layout);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(CoreError::io_errno(ec.value()));
  const fs::path target = folder / backup.filename();
  // Returned before any file is touched, since source and target are the same file.
  if (target == backup) return display_path(target);
  fs::path part = target;
  // x.zip becomes x.zip.part, a name that list_backups doesn't show and collect_backup_files
  // leaves out, so an unfinished copy is neither offered nor backed up.
  part.replace_extension("zip.part");

  // The temporary copy is always a new file: a leftover of an earlier copy
  // (or a link planted in its place) is removed, never written through.
  if (::unlink(part.c_str()) != 0 && errno != ENOENT) return fail(CoreError::io_errno(errno));
  UniqueFd in(::open(backup.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(CoreError::io_errno(errno));
  // O_EXCL makes the open fail if something has appeared at this name since the unlink.
  UniqueFd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return fail(CoreError::io_errno(errno));
  std::string buffer(256 * 1024, '\0');
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(CoreError::io_errno(errno));
    }
    if (got == 0) break;
    if (const int error =
            write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        error != 0)
      return fail(CoreError::io_errno(error));
  }
  // On a removable drive the data must be on it before the name points at it.
  if (const int error = fsync_retrying(out.get()); error != 0) return fail(CoreError::io_errno(error));
  // Closed by hand because some file systems report a write error only at close; it has to be
  // known before the rename replaces an older copy.
  if (const int error = out.close_now(); error != 0) return fail(CoreError::io_errno(error));
  if (::rename(part.c_str(), target.c_str()) != 0) return fail(CoreError::io_errno(errno));
  // The copy is complete by now, so a failed folder sync isn't reported.
  if (UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
    (void)fsync_retrying(dir.get());
  return display_path(target);
}

}  // namespace quib::backup
