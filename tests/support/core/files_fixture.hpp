// A portable root with its files service and a real database beside a work
// folder, for the file commands that change things and write the activity
// log. The mount table is the process's own unless one is staged.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/layout.hpp"
#include "files/context.hpp"
#include "store/db.hpp"
#include "temp_dir.hpp"

namespace quib::test {

struct FilesFixture {
  struct Options {
    std::optional<std::filesystem::path>
        base;  // where root and work go; a temp folder of its own when absent
    std::optional<std::filesystem::path> drive_mount_point;
    std::optional<std::filesystem::path> home;
  };

  TempDir dir{"quib-files"};
  std::filesystem::path base;
  std::filesystem::path root;
  std::filesystem::path work;
  std::unique_ptr<FilesService> files;
  std::unique_ptr<Db> db;

  FilesFixture() : FilesFixture(Options{}) {}
  explicit FilesFixture(const Options& options)
      : base(options.base ? *options.base : std::filesystem::canonical(dir.path())),
        root(base / "QuibOS"),
        work(base / "work") {
    for (std::string_view folder : Layout::folder_names()) std::filesystem::create_directories(root / folder);
    std::filesystem::create_directories(work);
    files = std::make_unique<FilesService>(Layout(root), options.drive_mount_point, options.home);
    if (auto opened = open_db(root / "database" / "quibos.db")) db = std::move(*opened);
  }

  // The activity log, oldest first, as "action|detail|outcome".
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    auto guard = db->lock();
    if (!guard) return {"no connection"};
    auto st = guard->prepare("SELECT action || '|' || detail || '|' || outcome FROM action_log ORDER BY id");
    if (!st) return {"error"};
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      out.push_back(st->column_text(0));
    }
    return out;
  }
};

}  // namespace quib::test
