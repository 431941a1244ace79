// The file manager's service: the portable root's protected paths, the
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
#include "base/layout.hpp"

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

// The file manager's service: the portable root's protected paths, the
// running transfer jobs and the search generation.
class FilesService {
 public:
  // The service for a portable root; home is the user's home folder when one
  // is known. Never fails: a path that cannot be resolved is used as it is.
  FilesService(const Layout& layout, std::optional<std::filesystem::path> mount_point,
               const std::optional<std::filesystem::path>& home);
  FilesService(const FilesService&) = delete;
  FilesService& operator=(const FilesService&) = delete;

  const std::filesystem::path& root() const { return root_; }  // canonical
  const std::filesystem::path& my_files() const { return my_files_; }
  const std::vector<std::filesystem::path>& read_only_folders() const { return read_only_folders_; }
  const std::set<std::filesystem::path>& read_only_files() const { return read_only_files_; }
  const std::set<std::filesystem::path>& locked_folders() const { return locked_folders_; }
  const std::optional<std::filesystem::path>& mount_point() const { return mount_point_; }
  const std::optional<std::filesystem::path>& home() const { return home_; }

  // Ends the running search: a search stops once the generation it started
  // with is no longer the current one. Gives the new generation.
  std::uint64_t cancel_search() { return search_generation_.fetch_add(1) + 1; }
  std::uint64_t search_generation() const { return search_generation_.load(); }

  // Enters a transfer job; the returned flag is set when the job is to stop.
  std::shared_ptr<std::atomic<bool>> start_job(std::uint32_t id) { return jobs_.add(id); }
  // Removes a job that has ended.
  void finish_job(std::uint32_t id) { jobs_.remove(id); }
  // Tells the job to stop; false when no such job runs.
  bool cancel_job(std::uint32_t id) { return jobs_.cancel(id); }
  // Tells every running job to stop; does not wait.
  void cancel_all_jobs() { jobs_.cancel_all(); }
  std::size_t running_jobs() const { return jobs_.size(); }

 private:
  std::filesystem::path root_;
  std::filesystem::path my_files_;
  std::vector<std::filesystem::path> read_only_folders_;
  std::set<std::filesystem::path> read_only_files_;
  std::set<std::filesystem::path> locked_folders_;
  std::optional<std::filesystem::path> mount_point_;
  std::optional<std::filesystem::path> home_;
  std::atomic<std::uint64_t> search_generation_{0};
  FileJobs jobs_;
};

// Asks the system to write out the whole file system holding path; fails
// with the system's error when the folder cannot be opened or the writing
// out fails.
Result<void> sync_filesystem(const std::filesystem::path& path);

struct FolderSize {
  std::uint64_t bytes = 0;
  bool truncated = false;
};

// Adds up the regular files below folder without following links, reading at
// most entry_limit entries; unreadable folders are skipped.
FolderSize folder_size(const std::filesystem::path& folder, std::uint64_t entry_limit);

Result<std::filesystem::path> canonicalize_path(const std::filesystem::path& path);

}  // namespace quib
