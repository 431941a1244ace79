/*
 * Fills four maps from the built-in rows and the host's text files, then answers lookups from them
 * without touching the disk again. Loading runs read_text_file, for_each_line and then read_globs
 * or read_subclasses, which skip the lines they cannot use. Later input replaces earlier input of
 * equal weight, so the order of loading decides who wins. guess_mime tries the name map first and
 * then the two extension maps, while mime_ancestors walks the parent map. SharedMimeDatabase puts
 * the loading behind a once flag, and the views returned by the guesses live as long as the
 * database they came from.
 */
#include "mime/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <deque>
#include <unordered_set>

#include "base/capped_read.hpp"
#include "base/utf8.hpp"
#include "files/paths.hpp"
#include "mime/data_dirs.hpp"
#include "posix/fd.hpp"

namespace quib {

namespace fs = std::filesystem;

namespace {

// The array size has to match the rows: one row too many does not compile, and one too few leaves
// an empty row, which would give a name ending in a dot an empty type. An extension listed twice
// would take its later row.
constexpr std::array<BuiltinMimeType, 84> kBuiltinMimeTypes = {{
    {"txt", "text/plain"},
    {"ini", "text/plain"},
    {"conf", "text/plain"},
    {"cfg", "text/plain"},
    {"log", "text/x-log"},
    {"md", "text/markdown"},
    {"markdown", "text/markdown"},
    {"csv", "text/csv"},
    {"tsv", "text/tab-separated-values"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"jsx", "text/javascript"},
    {"ts", "text/x-typescript"},
    {"tsx", "text/x-typescript"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"toml", "application/toml"},
    {"sh", "application/x-shellscript"},
    {"bash", "application/x-shellscript"},
    {"zsh", "application/x-shellscript"},
    {"py", "text/x-python"},
    {"rs", "text/rust"},
    {"c", "text/x-csrc"},
    {"h", "text/x-chdr"},
    {"cpp", "text/x-c++src"},
    {"hpp", "text/x-c++hdr"},
    {"go", "text/x-go"},
    {"java", "text/x-java"},
    {"rb", "application/x-ruby"},
    {"php", "application/x-php"},
    {"sql", "application/sql"},
    {"desktop", "application/x-desktop"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"ico", "image/vnd.microsoft.icon"},
    {"svg", "image/svg+xml"},
    {"heic", "image/heif"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"tar", "application/x-tar"},
    {"gz", "application/gzip"},
    {"tgz", "application/x-compressed-tar"},
    {"xz", "application/x-xz"},
    {"7z", "application/x-7z-compressed"},
    {"rar", "application/vnd.rar"},
    {"iso", "application/x-cd-image"},
    {"deb", "application/vnd.debian.binary-package"},
    {"rpm", "application/x-rpm"},
    {"appimage", "application/vnd.appimage"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/x-wav"},
    {"ogg", "audio/ogg"},
    {"flac", "audio/flac"},
    {"m4a", "audio/mp4"},
    {"mp4", "video/mp4"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
    {"mov", "video/quicktime"},
    {"avi", "video/x-msvideo"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"epub", "application/epub+zip"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"woff2", "font/woff2"},
}};

constexpr std::string_view kGlobsFile = "mime/globs2";
constexpr std::string_view kSubclassesFile = "mime/subclasses";
constexpr std::string_view kCaseSensitiveFlag = "cs";
constexpr std::string_view kWildcards = "*?[";
constexpr std::string_view kPlainText = "text/plain";

// A whole regular file as UTF-8 text; none when it cannot be read, is no
// regular file (a FIFO would stall) or is not UTF-8.
std::optional<std::string> read_text_file(const fs::path& path) {
  // O_NONBLOCK keeps the open itself from waiting on a FIFO that has no writer. The type is then
  // checked on the open descriptor, so the check and the read concern the same file even if the
  // path is replaced in between.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = read_to_end(fd.get());
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// The lines that count: split at line feeds, a carriage return before one
// dropped; comment lines ("#" first) and blank lines skipped.
template <class OnLine>
void for_each_line(std::string_view text, OnLine on_line) {
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A last line without a line feed is still handled; the remaining text then becomes empty and
    // ends the loop.
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('#') || trim_white_space(line).empty()) continue;
    on_line(line);
  }
}

// An unsigned 32-bit decimal number, one leading "+" allowed.
std::optional<std::uint32_t> parse_weight(std::string_view text) {
  // from_chars takes no plus sign, so one is removed here: "+50" gives 50, while "++50" fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: the first rejects text without a number and values above 4294967295,
  // the second rejects trailing text as in "50x".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The entry takes the new type unless it holds a greater weight.
void insert_weighted(StringKeyMap<WeightedMimeType>& map, std::string key, std::uint32_t weight,
                     std::string_view type) {
  // A fresh entry is filled whatever its weight. With 50 stored, a new 50 or 60 replaces it and a
  // new 40 is dropped; load_mime_database relies on the equal case for its folder order.
  auto [it, inserted] = map.try_emplace(std::move(key));
  if (!inserted && it->second.weight > weight) return;
  it->second = {weight, std::string(type)};
}

// Each line reads weight:type:pattern with optional flags, as in "50:image/png:*.png". The returns
// inside the lambda skip just that line, and reading goes on with the next one.
void read_globs(MimeDatabase& db, std::string_view text) {
  for_each_line(text, [&](std::string_view line) {
    const std::vector<std::string_view> fields = split(line, ':');
    if (fields.size() < 3) return;
    const std::optional<std::uint32_t> weight = parse_weight(fields[0]);
    if (!weight) return;
    const std::string_view type = fields[1];
    const std::string_view pattern = fields[2];
    bool case_sensitive = false;
    if (fields.size() > 3) {
      for (std::string_view flag : split(fields[3], ','))
        case_sensitive = case_sensitive || flag == kCaseSensitiveFlag;
    }
    if (pattern.starts_with("*.")) {
      const std::string_view rest = pattern.substr(2);
      // "*.tar.gz" is kept as "tar.gz", dots included. "*." and patterns with a further wildcard,
      // such as "*.[ch]", are dropped, since the maps are searched by exact key.
      if (rest.empty() || rest.find_first_of(kWildcards) != std::string_view::npos) return;
      if (case_sensitive) {
        insert_weighted(db.by_extension_exact, std::string(rest), *weight, type);
      } else {
        // The key is lower-cased because guess_mime searches this map with the lower-cased name; a
        // key stored with capitals would not be found.
        insert_weighted(db.by_extension, lower_case(rest), *weight, type);
      }
      return;
    }
    // What is left is either a literal name such as "makefile" or a pattern like "*~" that no map
    // lookup can answer.
    if (pattern.find_first_of(kWildcards) != std::string_view::npos) return;
    // Weights are not compared for literal names: the entry read last wins, which is the one from
    // the earliest folder. The weight field must still parse for the line to get this far.
    db.by_name.insert_or_assign(std::string(pattern), std::string(type));
  });
}

// Each line holds a child type, a space and its parent. Parents add up over all folders instead of
// replacing one another, so a pair repeated in a second folder has to be filtered out here.
void read_subclasses(MimeDatabase& db, std::string_view text) {
  for_each_line(text, [&](std::string_view line) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return;
    const std::string_view child = trim_white_space(line.substr(0, space));
    const std::string_view parent = trim_white_space(line.substr(space + 1));
    std::vector<std::string>& parents = db.parents[std::string(child)];
    for (const std::string& known : parents) {
      if (known == parent) return;
    }
    parents.emplace_back(parent);
  });
}

// Null means no entry. The pointer leads into the map and stays good as long as that entry is
// neither erased nor the map destroyed.
template <class Map>
const typename Map::mapped_type* find_in(const Map& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

std::span<const BuiltinMimeType> builtin_mime_types() {
  return kBuiltinMimeTypes;
}

MimeDatabase load_mime_database(const std::vector<fs::path>& data_dirs) {
  MimeDatabase db;
  for (const BuiltinMimeType& row : kBuiltinMimeTypes) {
    // Weight 0 lets any host pattern for the same extension take over, even one of weight 0,
    // because equal weights replace.
    db.by_extension.insert_or_assign(std::string(row.extension), WeightedMimeType{0, std::string(row.type)});
  }
  // Walking backwards makes the first folder the last one read. If two folders give "*.md" weight
  // 50, the first folder's type stays; a weight of 60 in the second would win all the same.
  for (auto dir = data_dirs.rbegin(); dir != data_dirs.rend(); ++dir) {
    if (auto globs = read_text_file(*dir / kGlobsFile)) read_globs(db, *globs);
    if (auto subclasses = read_text_file(*dir / kSubclassesFile)) read_subclasses(db, *subclasses);
  }
  return db;
}

// With only the built-in rows, "backup.tar.gz" tries "tar.gz", finds nothing, then tries "gz" and
// gives application/gzip. The result views text in db, not in name.
std::optional<std::string_view> guess_mime(const MimeDatabase& db, std::string_view name) {
  if (const std::string* type = find_in(db.by_name, name)) return *type;

  std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // A leading dot counts only when another dot follows.
  if (dot == 0 && name.find('.', 1) == std::string_view::npos) return std::nullopt;

  // Lower-casing maps each character on its own and never makes or removes a
  // dot, so the dots of the lower-cased name are the name's, in order.
  const std::string lowered = lower_case(name);
  // Each string keeps its own dot offset, so the two walks stay in step even where lower-casing
  // changes the byte length of a character.
  std::size_t lowered_dot = lowered.find('.');
  while (dot != std::string_view::npos) {
    const std::string_view suffix = name.substr(dot + 1);
    // Case decides first at each dot: if the host flags "*.C" as case-sensitive, "a.C" takes that
    // type, while "a.c" falls through to the lower-cased map. A longer suffix in either map still
    // beats a shorter one in both.
    if (const WeightedMimeType* exact = find_in(db.by_extension_exact, suffix)) return exact->type;
    const std::string_view lowered_suffix = std::string_view(lowered).substr(lowered_dot + 1);
    if (const WeightedMimeType* found = find_in(db.by_extension, lowered_suffix)) return found->type;
    dot = name.find('.', dot + 1);
    lowered_dot = lowered.find('.', lowered_dot + 1);
  }
  return std::nullopt;
}

std::vector<std::string> mime_ancestors(const MimeDatabase& db, std::string_view type) {
  std::vector<std::string> result;
  std::unordered_set<std::string> visited;
  std::deque<std::string> queue{std::string(type)};
  while (!queue.empty()) {
    std::string current = std::move(queue.front());
    queue.pop_front();
    // Drops types reached by two routes and also ends the walk when the parent entries form a
    // loop.
    if (!visited.insert(current).second) continue;
    if (const std::vector<std::string>* parents = find_in(db.parents, current)) {
      queue.insert(queue.end(), parents->begin(), parents->end());
    }
    // Queued after the declared parents, so those come first in the result. text/markdown without
    // any declared parent gives text/markdown, then text/plain; a second text/plain in the queue
    // is dropped by the visited check.
    if (current.starts_with("text/") && current != kPlainText) queue.emplace_back(kPlainText);
    result.push_back(std::move(current));
  }
  return result;
}

const MimeDatabase& SharedMimeDatabase::get() const {
  // If loading throws, call_once leaves the flag unset and the next caller tries again. After a
  // success the database is not reloaded, so references and views into it hold as long as this
  // object does.
  std::call_once(once_, [this] { db_.emplace(load_mime_database(xdg_data_dirs())); });
  return *db_;
}

std::optional<std::string_view> guess_mime_for_path(const SharedMimeDatabase& shared, const fs::path& path) {
  const std::optional<std::string_view> name = last_name(path.native());
  // A name rejected here does not trigger the loading of the database.
  if (!name || !is_valid_utf8(*name)) return std::nullopt;
  return guess_mime(shared.get(), *name);
}

}  // namespace quib
