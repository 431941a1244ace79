// Name search: a folder and everything below it, breadth first, for entries
// whose names hold every word of a query. The walk stays on the start
// folder's file system, never follows a link, never enters /proc, /sys, /dev
// or /run, skips hidden entries unless asked and the file manager's
// temporary files always, and ends on its limits (entries examined, results,
// time) or when a newer search or a cancel supersedes it. Plain synchronous
// work for the blocking pool.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "files/context.hpp"
#include "files/entries.hpp"

namespace quib {

// The search stops once more entries than this were examined.
inline constexpr std::uint64_t kSearchEntryLimit = 250000;
inline constexpr std::size_t kSearchResultLimit = 500;
inline constexpr std::chrono::seconds kSearchTimeBudget{10};
// Cancellation and the time are looked at every this many entries.
inline constexpr std::uint64_t kSearchCheckInterval = 512;

struct SearchResult {
  std::vector<FileEntry> entries;  // in the order they were found
  bool truncated = false;          // stopped on a limit
  bool cancelled = false;          // superseded by a newer search or a cancel
  std::uint64_t scanned = 0;       // directory entries examined
};

// entries, truncated, cancelled, scanned in this order.
void to_json(nlohmann::ordered_json& out, const SearchResult& result);

// The monotonic clock the time budget is measured on.
using SearchClock = std::function<std::chrono::steady_clock::time_point()>;

// The command files_search. Starts a new search generation first (so a
// search still running ends at its next check), then checks the folder
// (its error is the only one given) and splits the query at white space
// into lower-cased words; a query without words examines nothing. A match
// is an entry whose lower-cased name holds every word; the start folder
// itself is never one.
Result<SearchResult> search_files(FilesService& files, std::string_view dir, std::string_view query,
                                  bool show_hidden, const SearchClock& now = std::chrono::steady_clock::now);

}  // namespace quib
