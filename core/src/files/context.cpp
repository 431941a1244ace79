/*
 * Keeps running transfer jobs cancellable, works out the session's protected paths, and offers
 * stateless helpers that resolve paths, flush a file system and measure a folder. Cancelling is
 * cooperative: the job table and the job share an atomic flag, so a cancel only sets it and the
 * entry stays until it is removed. The mutex guards the table alone; a job polls its flag without
 * locking. The protected paths are built once, from a root resolved first, and are only read
 * afterwards.
 */
#include "files/context.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/utf8.hpp"
#include "files/paths.hpp"
#include "posix/fd.hpp"

namespace quib {

FileJobs::Registered FileJobs::add_next() {
  const std::uint32_t id = next_id_.fetch_add(1);
  return {id, add(id)};
}

// An id already in the table gets a new flag in place of the old one, so cancel then reaches only
// the newer job.
std::shared_ptr<std::atomic<bool>> FileJobs::add(std::uint32_t id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard guard(mutex_);
  jobs_[id] = flag;
  return flag;
}

// Dropping the entry leaves the flag alive for as long as the job holds its pointer. An unknown id
// is ignored.
void FileJobs::remove(std::uint32_t id) {
  std::lock_guard guard(mutex_);
  jobs_.erase(id);
}

// True means the flag is set, not that the job has stopped; a second cancel before remove also
// gives true.
bool FileJobs::cancel(std::uint32_t id) {
  std::lock_guard guard(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return false;
  it->second->store(true);
  return true;
}

void FileJobs::cancel_all() {
  std::lock_guard guard(mutex_);
  for (auto& [id, flag] : jobs_) flag->store(true);
}

std::size_t FileJobs::size() const {
  std::lock_guard guard(mutex_);
  return jobs_.size();
}

Result<std::filesystem::path> canonicalize_path(const std::filesystem::path& path) {
  // With a null buffer realpath allocates the result itself, so it has to be released with free.
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return fail(CoreError::io_errno(errno));
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

namespace {

// The canonical form of a path, or the path as given (in normal form) when
// it cannot be resolved.
std::filesystem::path canonical_or_given(const std::filesystem::path& path) {
  if (auto canonical = canonicalize_path(path)) return normal_path(*canonical);
  return normal_path(path);
}

}  // namespace

FilesContext make_files_context(const Layout& layout, const std::optional<std::filesystem::path>& mount_point,
                                const std::optional<std::filesystem::path>& home) {
  // Resolving the root before deriving anything gives every path below the same prefix, which
  // comparing them as text depends on.
  const Layout root(canonical_or_given(layout.root()));
  FilesContext context;
  context.quibos_folder = root.root();
  context.read_only_folders = {root.config(), root.data(), root.database(),
                               root.cache(),  root.logs(), root.conversations()};
  context.read_only_files = {root.marker(), root.launch_script(), root.readme()};
  std::error_code ec;
  // An unreadable root, or an error midway, ends the loop quietly and keeps the entries found so
  // far.
  for (auto it = std::filesystem::directory_iterator(root.root(), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // The converted name serves only the suffix test; the set gets the path with its original
    // bytes.
    const std::string name = lossy_utf8(it->path().filename().native());
    if (name.ends_with(".AppImage")) context.read_only_files.insert(it->path());
  }
  if (home) {
    if (auto canonical = canonicalize_path(*home)) context.home_folder = normal_path(*canonical);
  }
  for (std::string_view folder : Layout::folder_names())
    context.top_level_folders.insert(root.root() / folder);
  context.top_level_folders.insert(root.root());
  if (context.home_folder) context.top_level_folders.insert(*context.home_folder);
  if (mount_point) context.drive_mount_point = canonical_or_given(*mount_point);
  context.my_files_folder = root.files();
  return context;
}

FilesService::FilesService(const Layout& layout, const std::optional<std::filesystem::path>& mount_point,
                           const std::optional<std::filesystem::path>& home, MountRoots mounts)
    : context_(make_files_context(layout, mount_point, home)), mounts_(std::move(mounts)) {}

Result<void> sync_filesystem(const std::filesystem::path& path) {
  // syncfs takes a descriptor and flushes the file system it lies on, so read access to the path
  // is enough.
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(CoreError::io_errno(errno));
  if (syncfs(fd.get()) != 0) return fail(CoreError::io_errno(errno));
  return {};
}

std::optional<dev_t> path_device(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_dev;
}

FolderSize folder_size(const std::filesystem::path& folder, std::uint64_t entry_limit) {
  FolderSize size;
  std::uint64_t entries = 0;
  std::vector<std::string> stack{folder.native()};
  // The start folder is opened as named; a folder found on the way is
  // opened only while it is still no link.
  int open_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // Subfolders wait as path strings and each stream is closed before the next pop, so deep trees
  // don't use up descriptors.
  while (!stack.empty()) {
    const std::string dir_path = std::move(stack.back());
    stack.pop_back();
    UniqueFd dir_fd(open(dir_path.c_str(), open_flags));
    open_flags |= O_NOFOLLOW;
    if (!dir_fd) continue;
    DIR* dir = fdopendir(dir_fd.get());
    if (!dir) continue;
    const int fd = dir_fd.release();  // the stream owns it now
    while (dirent* entry = readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Checked before counting: with a limit of 3, three entries finish normally and a fourth
      // sets truncated, keeping the bytes added so far.
      if (entries >= entry_limit) {
        closedir(dir);
        size.truncated = true;
        return size;
      }
      ++entries;
      // The entry's type from the folder itself saves a call for every
      // folder, link and special file; only a regular file's size (or a
      // type the file system does not tell) needs the entry's metadata.
      if (entry->d_type == DT_DIR) {
        stack.push_back(dir_path + "/" + std::string(name));
        continue;
      }
      if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
      struct stat st {};
      // An entry that vanished since it was listed adds no bytes but has already counted towards
      // the limit.
      if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        // This is the file's length, not the blocks it occupies, and a file with two hard links
        // below the folder is added twice.
        size.bytes += static_cast<std::uint64_t>(st.st_size);
      } else if (S_ISDIR(st.st_mode)) {
        stack.push_back(dir_path + "/" + std::string(name));
      }
    }
    closedir(dir);
  }
  return size;
}

}  // namespace quib
