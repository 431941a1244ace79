// The fixed paths under a portable root: the ten data folders, the files
// the session keeps in them and the files beside them. Every name of the
// layout is spelled in layout.cpp and nowhere else; the paths are pure
// joins, nothing is touched on disk.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

namespace quib {

class Layout {
 public:
  // The number of data folders under the root.
  static constexpr std::size_t kFolderCount = 10;

  explicit Layout(std::filesystem::path root) : root_(std::move(root)) {}

  // The data folders' names, in the order the boot report lists them:
  // files, conversations, config, data, database, themes, plugins, backups,
  // logs, cache.
  static std::span<const std::string_view, kFolderCount> folder_names();

  const std::filesystem::path& root() const { return root_; }

  // The data folders.
  std::filesystem::path files() const;  // the user's files ("My files")
  std::filesystem::path conversations() const;
  std::filesystem::path config() const;
  std::filesystem::path data() const;
  std::filesystem::path database() const;
  std::filesystem::path themes() const;
  std::filesystem::path plugins() const;
  std::filesystem::path backups() const;
  std::filesystem::path logs() const;
  std::filesystem::path cache() const;

  // The session's temporary folder, emptied at every start and end.
  std::filesystem::path cache_tmp() const;
  // The host cache when the host has no runtime folder for it.
  std::filesystem::path host_cache() const;
  // The graphics driver's shader cache, kept from one start to the next.
  std::filesystem::path shader_cache() const;
  // The web view's own data.
  std::filesystem::path webview_data() const;
  // The shells' history files.
  std::filesystem::path terminal_history() const;

  // The layout marker that identifies the drive.
  std::filesystem::path marker() const;
  // The instance lock.
  std::filesystem::path lock_file() const;
  // The SQLite database.
  std::filesystem::path database_file() const;
  // The sealed API key.
  std::filesystem::path vault_file() const;
  // The log file the log module writes in logs().
  std::filesystem::path log_file() const;
  // The script that starts QuibOS from this root, and the note beside it.
  std::filesystem::path launch_script() const;
  std::filesystem::path readme() const;

 private:
  std::filesystem::path root_;
};

}  // namespace quib
