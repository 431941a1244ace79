// The file manager's service: the portable root's protected paths, the
// MIME database, the running transfer jobs and the search generation, plus
// the file-system helpers the session start and end use.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/error.hpp"
#include "base/layout.hpp"
#include "files/open.hpp"
#include "host/mounts.hpp"
#include "mime/database.hpp"

namespace quib {

// Running copy and move jobs: job id to the cancel flag shared with the job.
class FileJobs {
 public:
  struct Registered {
    std::uint32_t id;
    std::shared_ptr<std::atomic<bool>> cancel;
  };
  // Enters a new job under the next id of the session (1, 2, 3 ...,
  // wrapping at 2^32).
  Registered add_next();
  // Enters a job; the returned flag is set when the job is to stop.
  std::shared_ptr<std::atomic<bool>> add(std::uint32_t id);
  void remove(std::uint32_t id);
  // Sets the job's flag; false when no such job runs.
  bool cancel(std::uint32_t id);
  void cancel_all();
  std::size_t size() const;

 private:
  std::atomic<std::uint32_t> next_id_{1};
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<std::atomic<bool>>> jobs_;
};

// The protected paths of a session, filled once at its start and never
// changed afterwards. Every path is canonical when it could be resolved and
// written without empty or "." components, so paths compare as text.
struct FilesContext {
  std::filesystem::path quibos_folder;    // the portable root
  std::filesystem::path my_files_folder;  // its "files"
  // config, data, database, cache, logs and conversations of the root, in
  // this order: nothing at or inside them changes through the file manager.
  std::vector<std::filesystem::path> read_only_folders;
  // The mount point of the drive that holds the root, when known.
  std::optional<std::filesystem::path> drive_mount_point;
  std::optional<std::filesystem::path> home_folder;
  // The marker, the launch script, the note beside it and every entry of the
  // root whose name ends with ".AppImage" at the session's start.
  std::set<std::filesystem::path> read_only_files;
  // The ten data folders, the root and the home folder: never renamed, moved
  // or deleted.
  std::set<std::filesystem::path> top_level_folders;
};

// The context of a portable root. The root and the drive's mount point are
// made canonical (each kept as given when that fails), so a root reached
// through a symbolic link is protected all the same; the home folder is left
// out when it cannot be made canonical. Lists the root once for its
// ".AppImage" entries; never fails.
FilesContext make_files_context(const Layout& layout, const std::optional<std::filesystem::path>& mount_point,
                                const std::optional<std::filesystem::path>& home);

// The file manager's service: the session's protected paths, where the mount
// table is read from, the MIME database, the running transfer jobs and the
// search generation.
class FilesService {
 public:
  // The service for a portable root; home is the user's home folder when one
  // is known. Never fails (see make_files_context).
  FilesService(const Layout& layout, const std::optional<std::filesystem::path>& mount_point,
               const std::optional<std::filesystem::path>& home, MountRoots mounts = {});
  FilesService(const FilesService&) = delete;
  FilesService& operator=(const FilesService&) = delete;

  const FilesContext& context() const { return context_; }
  // Where every mount-table reader of the session reads from.
  const MountRoots& mounts() const { return mounts_; }
  // The session's MIME database, built by its first user.
  const SharedMimeDatabase& mime() const { return mime_; }

  // Ends the running search: a search stops once the generation it started
  // with is no longer the current one. Gives the new generation.
  std::uint64_t cancel_search() { return search_generation_.fetch_add(1) + 1; }
  std::uint64_t search_generation() const { return search_generation_.load(); }

  // Enters a transfer job; the returned flag is set when the job is to stop.
  std::shared_ptr<std::atomic<bool>> start_job(std::uint32_t id) { return jobs_.add(id); }
  // Enters a transfer job under the session's next job id.
  FileJobs::Registered register_job() { return jobs_.add_next(); }
  // Removes a job that has ended.
  void finish_job(std::uint32_t id) { jobs_.remove(id); }
  // Tells the job to stop; false when no such job runs.
  bool cancel_job(std::uint32_t id) { return jobs_.cancel(id); }
  // Tells every running job to stop; does not wait.
  void cancel_all_jobs() { jobs_.cancel_all(); }
  std::size_t running_jobs() const { return jobs_.size(); }

  // The threads waiting for the openers this session started.
  OpenerWaits& openers() { return openers_; }

 private:
  const FilesContext context_;
  const MountRoots mounts_;
  SharedMimeDatabase mime_;
  std::atomic<std::uint64_t> search_generation_{0};
  FileJobs jobs_;
  OpenerWaits openers_;
};

// Asks the system to write out the whole file system holding path; fails
// with the system's error when the folder cannot be opened or the writing
// out fails.
Result<void> sync_filesystem(const std::filesystem::path& path);

// The device id of a path from lstat (a final link is not followed); none
// when that fails.
std::optional<dev_t> path_device(const std::filesystem::path& path);

struct FolderSize {
  std::uint64_t bytes = 0;
  bool truncated = false;
};

// Adds up the regular files below folder, depth first, without following
// links and reading metadata only (no file is opened). Every entry read
// counts; the walk stops with truncated set before the one past entry_limit.
// Folders that cannot be read (the start folder too) are skipped, so a
// missing folder gives 0 bytes, not truncated.
FolderSize folder_size(const std::filesystem::path& folder, std::uint64_t entry_limit);

// The canonical absolute path (every link, "." and ".." resolved by the
// system), or the system's error as an Io error.
Result<std::filesystem::path> canonicalize_path(const std::filesystem::path& path);

}  // namespace quib
