// A portable root for the backup tests: the folders, a real migrated
// database, a fixed clock and a free space the test chooses, and helpers
// that read an archive back through the ZIP reader and run the common ZIP
// tools over it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/create.hpp"
#include "base/layout.hpp"
#include "db_fixture.hpp"
#include "process.hpp"
#include "store/db.hpp"
#include "temp_dir.hpp"
#include "zip/reader.hpp"

namespace quib::test {

class BackupRoot {
 public:
  BackupRoot() {
    for (const auto& folder : {layout.database(), layout.config(), layout.logs(), layout.cache_tmp()})
      std::filesystem::create_directories(folder);
    auto opened = open_db(layout.database_file());
    EXPECT_TRUE(opened) << opened.error().display();
    if (opened) db = std::move(*opened);
    host.now = [this] { return now; };
    host.space = [this](const std::filesystem::path&) -> std::optional<DiskSpace> {
      if (!free_bytes) return std::nullopt;
      return DiskSpace{*free_bytes * 2, *free_bytes};
    };
  }

  // A manual backup with the progress reports kept in `reports`.
  Result<backup::BackupInfo> create(const backup::Include& include, std::string_view note = "",
                                    bool fat32 = false) {
    return backup::create_backup(
        layout, *db, include, "manual", note, fat32,
        [this](const backup::BackupProgress& progress) { reports.push_back(progress); }, host);
  }

  TempDir tmp{"quib-backup"};
  std::filesystem::path root = std::filesystem::canonical(tmp.path()) / "QuibOS";
  Layout layout{root};
  std::unique_ptr<Db> db;
  std::int64_t now = 1767277385;  // 2026-01-01 14:23:05
  std::optional<std::uint64_t> free_bytes;
  backup::BackupHost host;
  std::vector<backup::BackupProgress> reports;
};

// The archive read by our reader; fails the test when it can't be opened.
inline std::optional<zip::Archive> open_archive(const std::filesystem::path& path) {
  auto archive = zip::Archive::open(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(archive) << path << ": " << (archive ? "" : archive.error().reason);
  if (!archive) return std::nullopt;
  return std::move(*archive);
}

// The whole data of an entry, or "error: ..." when it can't be read.
inline std::string entry_data(const zip::Archive& archive, std::size_t index) {
  auto data = archive.read_entry(index, std::size_t{1} << 32);
  return data ? *data : "error: " + data.error().reason;
}

// What a tool printed and its exit status, for the failure messages.
inline std::string tool_output(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "/usr/bin/env");
  const auto result = run_process(argv);
  return result.out + result.err + "(exit " + std::to_string(result.status) + ")";
}

}  // namespace quib::test
