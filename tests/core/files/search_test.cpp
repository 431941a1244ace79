#include "files/search.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/layout.hpp"
#include "small_fs.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;
using test::write_file;

// A session's files service on a portable root beside the folders under
// test; the mount table is empty.
struct Fixture {
  TempDir dir;
  fs::path base = fs::canonical(dir.path());
  fs::path root = base / "QuibOS";
  fs::path work = base / "work";
  std::unique_ptr<FilesService> files;

  Fixture() {
    for (std::string_view folder : Layout::folder_names()) fs::create_directories(root / folder);
    fs::create_directories(work);
    write_file(base / "mountinfo", "");
    files = std::make_unique<FilesService>(Layout(root), std::nullopt, std::nullopt,
                                           MountRoots{.mount_table = base / "mountinfo"});
  }
  SearchResult search(const fs::path& folder, std::string_view query, bool hidden,
                      const SearchClock& now = std::chrono::steady_clock::now) const {
    auto result = search_files(*files, folder.native(), query, hidden, now);
    EXPECT_TRUE(result) << result.error().display();
    return result ? std::move(*result) : SearchResult{};
  }
  // The found paths below the work folder, in the order found.
  std::vector<std::string> found(std::string_view query, bool hidden) const {
    std::vector<std::string> out;
    for (const FileEntry& entry : search(work, query, hidden).entries)
      out.push_back(fs::path(entry.path).lexically_relative(work).native());
    return out;
  }
};

// The paths sorted, for comparing what a search found whatever the order
// within each folder.
std::vector<std::string> sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

// A clock that stands still at its start and moves on only as told.
struct StepClock {
  explicit StepClock(std::vector<std::chrono::nanoseconds> offsets)
      : steps(std::make_shared<std::vector<std::chrono::nanoseconds>>(std::move(offsets))) {}

  std::shared_ptr<std::vector<std::chrono::nanoseconds>> steps;  // the offset of each reading in turn
  std::shared_ptr<std::size_t> readings = std::make_shared<std::size_t>(0);
  std::function<void(std::size_t)> on_reading = [](std::size_t) {};

  std::chrono::steady_clock::time_point operator()() const {
    const std::size_t n = (*readings)++;
    on_reading(n);
    const auto offset = n < steps->size() ? (*steps)[n] : steps->back();
    return std::chrono::steady_clock::time_point{} + 1h + offset;
  }
};

TEST(FileSearch, FindsNamesHoldingEveryWordBreadthFirstAndSkipsWhatItMustNot) {
  Fixture f;
  const fs::path& w = f.work;
  write_file(w / "2024-TAX-return.pdf", "");
  write_file(w / "tax-2023.pdf", "");
  write_file(w / "Reports" / "Q1 tax 2024.xlsx", "");
  write_file(w / "Reports" / "Deeper" / "old TAX2024 notes", "");
  write_file(w / "Reports" / "unrelated.txt", "");
  write_file(w / ".hidden" / "tax 2024 hidden.txt", "");
  write_file(w / ".tax-2024-dotfile", "");
  write_file(w / ".quibos-part-7-1-tax-2024", "");
  fs::create_directory(w / ".quibos-part-8-2");
  write_file(w / ".quibos-part-8-2" / "tax 2024 in progress", "");
  write_file(w / "Straße Übersicht.txt", "");
  // A linked folder matches by its name but is never searched.
  write_file(f.base / "elsewhere" / "tax 2024 linked.txt", "");
  fs::create_directory_symlink(f.base / "elsewhere", w / "tax-2024-link");
  fs::create_directory_symlink(f.base / "elsewhere", w / "plain-link");

  const std::vector<std::string> visible = {"2024-TAX-return.pdf", "Reports/Deeper/old TAX2024 notes",
                                            "Reports/Q1 tax 2024.xlsx", "tax-2024-link"};
  const auto found = f.found("Tax 2024", false);
  EXPECT_EQ(sorted(found), visible);
  // Breadth first: what lies deeper comes later.
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found.back(), "Reports/Deeper/old TAX2024 notes");
  EXPECT_EQ(sorted(f.found("2024 \t tax  ", true)),
            (std::vector<std::string>{".hidden/tax 2024 hidden.txt", ".tax-2024-dotfile",
                                      "2024-TAX-return.pdf", "Reports/Deeper/old TAX2024 notes",
                                      "Reports/Q1 tax 2024.xlsx", "tax-2024-link"}));

  struct Case {
    std::string query;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"ÜBERSICHT\u3000straße", {"Straße Übersicht.txt"}},  // Unicode case, ideographic space
      {"STRASSE", {}},                                      // lower-casing, not case folding
      {"Reports", {"Reports"}},                             // a folder by its name
      {"txt", {"Reports/unrelated.txt", "Straße Übersicht.txt"}},
      {"linked", {}},  // only through the link
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(sorted(f.found(c.query, false)), c.expected);
  }

  const SearchResult complete = f.search(w, "tax 2024", false);
  EXPECT_FALSE(complete.truncated);
  EXPECT_FALSE(complete.cancelled);
  // Every entry of the work folder, hidden or not, and of the two folders
  // below it.
  EXPECT_EQ(complete.scanned, 10u + 3u + 1u);
  // The matching link is listed as the link it is.
  const auto link = std::find_if(complete.entries.begin(), complete.entries.end(),
                                 [](const FileEntry& e) { return e.name == "tax-2024-link"; });
  ASSERT_NE(link, complete.entries.end());
  EXPECT_EQ(link->kind, FileKind::Symlink);
  EXPECT_TRUE(link->is_dir);
}

TEST(FileSearch, AFileSystemMountedInsideMatchesByNameButIsNotSearched) {
  Fixture f;
  fs::create_directory(f.work / "tax 2024 drive");
  const test::SmallFilesystem drive(f.work / "tax 2024 drive", 64 * 1024);
  if (!drive.problem().empty()) GTEST_SKIP() << drive.problem();
  write_file(f.work / "tax 2024 drive" / "tax 2024 inside.txt", "");
  write_file(f.work / "tax 2024 here.txt", "");
  EXPECT_EQ(sorted(f.found("tax 2024", false)),
            (std::vector<std::string>{"tax 2024 drive", "tax 2024 here.txt"}));
  // Started on it, the search stays on it.
  const SearchResult inside = f.search(f.work / "tax 2024 drive", "tax", false);
  ASSERT_EQ(inside.entries.size(), 1u);
  EXPECT_EQ(inside.entries[0].name, "tax 2024 inside.txt");
}

TEST(FileSearch, EndsOnItsResultAndTimeLimitsAndWhenSuperseded) {
  Fixture f;
  for (int i = 0; i < 1100; ++i) write_file(f.work / ("f" + std::to_string(10000 + i)), "");

  // The 500th match ends the search, whether or not more would follow.
  const SearchResult full = f.search(f.work, "f", false);
  EXPECT_EQ(full.entries.size(), 500u);
  EXPECT_TRUE(full.truncated);
  EXPECT_FALSE(full.cancelled);
  EXPECT_EQ(full.scanned, 500u);

  const SearchResult none = f.search(f.work, "nothing", false);
  EXPECT_EQ(none.entries.size(), 0u);
  EXPECT_FALSE(none.truncated);
  EXPECT_EQ(none.scanned, 1100u);

  // Readings: the start, then one at each check. Ten seconds are still
  // within the budget; anything more is not.
  struct Case {
    std::string what;
    std::vector<std::chrono::nanoseconds> steps;
    bool truncated;
    std::uint64_t scanned;
  };
  const Case cases[] = {
      {"within", {0s, 10s, 10s}, false, 1100},
      {"just over", {0s, 10s, 10s + 1ns}, true, 1024},
      {"at once", {0s, 11s}, true, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StepClock clock(c.steps);
    const SearchResult timed = f.search(f.work, "nothing", false, clock);
    EXPECT_EQ(timed.truncated, c.truncated);
    EXPECT_FALSE(timed.cancelled);
    EXPECT_EQ(timed.scanned, c.scanned);
  }

  // A cancel (or a newer search) while it runs: seen at the next check,
  // with what was found so far.
  StepClock cancelling({0ns});
  cancelling.on_reading = [&](std::size_t n) {
    if (n == 1) f.files->cancel_search();
  };
  const SearchResult cancelled = f.search(f.work, "f1000", false, cancelling);
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_FALSE(cancelled.truncated);
  EXPECT_EQ(cancelled.scanned, 1024u);
  EXPECT_LE(cancelled.entries.size(), 10u);
}

TEST(FileSearch, ABlankQueryExaminesNothingYetSupersedesAndChecksTheFolder) {
  Fixture f;
  write_file(f.work / "a file", "");
  const std::uint64_t before = f.files->search_generation();
  const SearchResult blank = f.search(f.work, " \t\u3000 ", true);
  EXPECT_EQ(nlohmann::ordered_json(blank).dump(),
            R"({"entries":[],"truncated":false,"cancelled":false,"scanned":0})");
  EXPECT_EQ(f.files->search_generation(), before + 1);

  struct Case {
    fs::path dir;
    std::string error;
  };
  const Case cases[] = {
      {f.work / "a file", "“a file” isn't a folder."},
      {f.work / "gone", "Couldn't open “gone”: it no longer exists."},
      {"relative", "paths must be absolute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto result = search_files(*f.files, c.dir.native(), "", false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.error);
  }
  EXPECT_EQ(f.files->search_generation(), before + 4);
}

TEST(FileSearch, AStartInProcSearchesIt) {
  Fixture f;
  // The system's own folders are left out only below the start; the first
  // check ends this one before it goes deep.
  StepClock clock({0ns, 11s});
  const SearchResult proc = f.search("/proc", "cpuinfo", false, clock);
  std::vector<std::string> paths;
  for (const auto& e : proc.entries) paths.push_back(e.path);
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/proc/cpuinfo"), paths.end());
}

}  // namespace
}  // namespace quib
