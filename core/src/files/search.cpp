/*
 * Walks a folder tree breadth first and collects the entries whose names contain all of the
 * query's words. search_files takes a generation number from cancel_search, splits the query with
 * query_words, then reads folders from a queue, testing each listed name and queuing subfolders.
 * The generation held by FilesService is the state shared with other calls: when it changes, the
 * running walk notices at its next check and returns what it has so far, marked as cancelled.
 * Folders that can't be opened are passed over without an error.
 */
#include "files/search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <string>

#include "base/utf8.hpp"
#include "files/paths.hpp"
#include "host/mounts.hpp"
#include "posix/fd.hpp"

namespace quib {

namespace fs = std::filesystem;

namespace {

// Folders of the system's own that a search never enters from above.
constexpr std::array<std::string_view, 4> kNeverEntered = {"/proc", "/sys", "/dev", "/run"};

// Closes the stream, and the descriptor beneath it, on each early return of the search.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The query's words, split at Unicode white space and lower-cased.
std::vector<std::string> query_words(std::string_view query) {
  std::vector<std::string> words;
  std::size_t begin = 0;
  std::size_t at = 0;
  // An empty stretch between two spaces adds no word. "My  File" with two spaces pushes "my" at 2,
  // nothing at 3, and "file" at the end, 8.
  const auto end_word = [&](std::size_t end) {
    if (end > begin) words.push_back(lower_case(query.substr(begin, end - begin)));
  };
  while (at < query.size()) {
    const gunichar c = g_utf8_get_char_validated(query.data() + at, static_cast<gssize>(query.size() - at));
    // The two error values stand for an invalid and an incomplete sequence. Both advance by one
    // byte, so the loop ends on malformed input too.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      ++at;  // an invalid byte belongs to the word
      continue;
    }
    const std::size_t length =
        static_cast<std::size_t>(g_utf8_next_char(query.data() + at) - (query.data() + at));
    if (is_white_space(c)) {
      end_word(at);
      begin = at + length;
    }
    at += length;
  }
  end_word(query.size());
  return words;
}

// Compares the whole path, so "/proc" matches and "/home/proc" does not. Only children are tested,
// which lets a search started in "/proc" itself run.
bool is_never_entered(std::string_view path) {
  return std::find(kNeverEntered.begin(), kNeverEntered.end(), path) != kNeverEntered.end();
}

std::string child_path(const std::string& folder, std::string_view name) {
  std::string out = folder;
  // Under the root this gives "/proc" and not "//proc", which is_never_entered would fail to
  // recognise.
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const SearchResult& result) {
  out = nlohmann::ordered_json::object();
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const FileEntry& entry : result.entries) entries.push_back(entry);
  out["entries"] = std::move(entries);
  out["truncated"] = result.truncated;
  out["cancelled"] = result.cancelled;
  out["scanned"] = result.scanned;
}

Result<SearchResult> search_files(FilesService& files, std::string_view dir, std::string_view query,
                                  bool show_hidden, const SearchClock& now) {
  // A new search ends any that is still running, exactly as a cancel does.
  const std::uint64_t generation = files.cancel_search();
  const fs::path start = TRY(resolve_folder(dir));
  const std::vector<std::string> words = query_words(query);
  SearchResult result;
  // all_of is true for an empty list, so without this return a blank query would match every
  // visible entry.
  if (words.empty()) return result;

  const std::unordered_set<fs::path> mounts = mount_points(files.mounts());
  const MimeDatabase& mime = files.mime().get();
  const std::optional<dev_t> device = path_device(start);
  const auto started = now();
  std::deque<std::string> queue{start.native()};

  while (!queue.empty()) {
    const std::string folder = std::move(queue.front());
    queue.pop_front();
    UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder_fd) continue;
    const int fd = folder_fd.get();
    // Until this succeeds folder_fd still closes the descriptor; afterwards it must let go, or the
    // descriptor would be closed twice. The number in fd stays valid for fstatat while the stream
    // is open.
    DirHandle listing(::fdopendir(fd));
    if (!listing) continue;
    folder_fd.release();  // the stream owns it now

    while (const dirent* item = ::readdir(listing.get())) {
      const std::string_view raw = item->d_name;
      if (raw == "." || raw == "..") continue;
      ++result.scanned;
      // The checks fall on entries 512, 1024 and so on, so a search over fewer entries never looks
      // at the clock or the generation.
      if (result.scanned % kSearchCheckInterval == 0) {
        if (files.search_generation() != generation) {
          result.cancelled = true;
          return result;
        }
        if (now() - started > kSearchTimeBudget) {
          result.truncated = true;
          return result;
        }
      }
      // The entry that crosses the limit is counted but not examined, so scanned is then one above
      // the limit.
      if (result.scanned > kSearchEntryLimit) {
        result.truncated = true;
        return result;
      }

      const std::string name = is_valid_utf8(raw) ? lower_case(raw) : lower_case(lossy_utf8(raw));
      // Leaving the loop here also keeps a hidden folder out of the queue, so nothing below it is
      // found. The entry still counts as scanned.
      if (name.starts_with('.') && !show_hidden) continue;
      if (name.starts_with(kTempFilePrefix)) continue;

      // Built from the raw bytes, not from the lower-cased name, so the path still leads to the
      // item.
      const std::string path = child_path(folder, raw);
      const bool matches = std::all_of(words.begin(), words.end(), [&](const std::string& word) {
        return name.find(word) != std::string::npos;
      });
      if (matches) {
        result.entries.push_back(describe_entry(files.context(), path, mounts, mime));
        if (result.entries.size() >= kSearchResultLimit) {
          result.truncated = true;
          return result;
        }
      }

      struct stat st {};
      // Some file systems report DT_UNKNOWN, and fstatat below settles those. Other types need no
      // further call, and a link has a type of its own, so it is never queued.
      const bool maybe_folder = item->d_type == DT_DIR || item->d_type == DT_UNKNOWN;
      if (!maybe_folder || is_never_entered(path)) continue;
      if (::fstatat(fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (device && st.st_dev != *device) continue;
      queue.push_back(path);
    }
  }
  return result;
}

}  // namespace quib
