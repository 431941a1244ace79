// The MIME database: a file name to its MIME type and a MIME type to its
// ancestors, by name only (file contents are never read). Built once per
// session from a built-in table of 84 extensions overlaid with the host's
// shared MIME database (the globs2 and subclasses files of every XDG data
// folder); immutable once built. Nothing here fails toward the caller:
// unreadable files and malformed lines are skipped, an unknown name has no
// type.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quib {

// String keys looked up by string_view without a copy.
struct StringKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};
template <class Value>
using StringKeyMap = std::unordered_map<std::string, Value, StringKeyHash, std::equal_to<>>;

struct WeightedMimeType {
  std::uint32_t weight = 0;
  std::string type;
};

struct MimeDatabase {
  // Extension (the text after a dot, which may hold dots itself: "tar.gz")
  // lower-cased: the built-in rows (weight 0) and the host's extension
  // patterns without the "cs" flag.
  StringKeyMap<WeightedMimeType> by_extension;
  // Extension as written: the host's extension patterns with the "cs" flag.
  StringKeyMap<WeightedMimeType> by_extension_exact;
  // Whole file name as written: the host's literal patterns.
  StringKeyMap<std::string> by_name;
  // MIME type to its parents in the order read, without duplicates.
  StringKeyMap<std::vector<std::string>> parents;
};

struct BuiltinMimeType {
  std::string_view extension;
  std::string_view type;
};

// The built-in rows, grouped by type.
std::span<const BuiltinMimeType> builtin_mime_types();

// The built-in rows, then every folder's mime/globs2 and mime/subclasses
// walked from the last folder to the first, so that of equal weights the
// earlier folder wins (and within one file the later line); a literal name
// from an earlier folder always wins.
MimeDatabase load_mime_database(const std::vector<std::filesystem::path>& data_dirs);

// The type of a file name: its literal entry, else for each dot from left to
// right (the longest suffix first) the suffix as written in the exact map,
// then lower-cased in the other. A leading dot counts only when another dot
// follows (".bashrc" has no suffix). The text points into the database.
std::optional<std::string_view> guess_mime(const MimeDatabase& db, std::string_view name);

// The type first, then its ancestors breadth first, each once; every "text/"
// type other than text/plain has text/plain among them.
std::vector<std::string> mime_ancestors(const MimeDatabase& db, std::string_view type);

// The session's one database: the first call to get() loads it over
// xdg_data_dirs(), while other callers wait; later calls read it without a
// lock.
class SharedMimeDatabase {
 public:
  const MimeDatabase& get() const;

 private:
  mutable std::once_flag once_;
  mutable std::optional<MimeDatabase> db_;
};

// The type of a path's last name through the shared database; none when the
// path has no last name or it is not UTF-8.
std::optional<std::string_view> guess_mime_for_path(const SharedMimeDatabase& shared,
                                                    const std::filesystem::path& path);

}  // namespace quib
