// The file manager's context: the portable root's protected paths, the
// running transfer jobs and the search generation, plus the file-system
// helpers the session start and end use.
#pragma once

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

namespace quib {

// Running copy and move jobs: job id to the cancel flag shared with the job.
class FileJobs {
 public:
  // Enters a job; the returned flag is set when the job is to stop.
  std::shared_ptr<std::atomic<bool>> add(std::uint32_t id);
  void remove(std::uint32_t id);
  // Sets the job's flag; false when no such job runs.
  bool cancel(std::uint32_t id);
  void cancel_all();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<std::atomic<bool>>> jobs_;
};

struct FilesContext {
  std::filesystem::path root;  // canonical
  std::filesystem::path my_files;
  std::vector<std::filesystem::path> read_only_folders;
  std::set<std::filesystem::path> read_only_files;
  std::set<std::filesystem::path> locked_folders;
  std::optional<std::filesystem::path> mount_point;
  std::optional<std::filesystem::path> home;
  std::atomic<std::uint64_t> search_generation{0};
  FileJobs file_jobs;
};

// Builds the context for a portable root; home is the user's home folder when
// one is known. Never fails: a path that cannot be resolved is used as it is.
std::unique_ptr<FilesContext> make_files_context(const std::filesystem::path& root,
                                                 const std::optional<std::filesystem::path>& mount_point,
                                                 const std::optional<std::filesystem::path>& home);

// Tells every running transfer job to stop; does not wait.
void cancel_all_file_jobs(FilesContext& files);

// Asks the system to write out the whole file system holding path.
void sync_filesystem(const std::filesystem::path& path);

struct FolderSize {
  std::uint64_t bytes = 0;
  bool truncated = false;
};

// Adds up the regular files below folder without following links, reading at
// most entry_limit entries; unreadable folders are skipped.
FolderSize folder_size(const std::filesystem::path& folder, std::uint64_t entry_limit);

Result<std::filesystem::path> canonicalize_path(const std::filesystem::path& path);

}  // namespace quib
