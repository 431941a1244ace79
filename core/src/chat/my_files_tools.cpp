/*
 * Carries out one named tool call on the My files folder and answers with content blocks or a
 * single error text. The entry point makes the folder, opens it once and lends that descriptor to
 * the handler chosen by name. Listing, reading and saving first resolve the given text to a place,
 * then open its `real` location beneath the descriptor, while its `path` serves for display and
 * for the extension. Searching needs no place and walks down from the descriptor itself. No state
 * is kept between calls.
 */
#include "chat/my_files_tools.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <system_error>

#include "base/base64.hpp"
#include "base/capped_read.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "files/paths.hpp"
#include "files/text_sample.hpp"
#include "files/walk.hpp"

namespace quib {

namespace fs = std::filesystem;
namespace text = my_files_text;
namespace limits = my_files_limits;

namespace {

using Blocks = std::vector<nlohmann::json>;

std::unexpected<std::string> failure(std::string message) {
  return std::unexpected(std::move(message));
}

std::unexpected<std::string> failure(std::string_view pattern, std::string_view value) {
  // The pattern arrives as a parameter, so it can't be checked at compile time and a second "{}"
  // in it would throw here. The value is only an argument: braces inside a name from Claude are
  // printed, not read as a format.
  return std::unexpected(fmt::format(fmt::runtime(pattern), value));
}

std::unexpected<std::string> os_failure(int code) {
  return std::unexpected(IoError::from_errno(code).text());
}

// A missing or non-string member becomes the empty text, so the handlers need no type checks and
// `get` can't throw on a wrong type.
std::string string_field(const nlohmann::json& input, const char* key) {
  if (!input.is_object()) return {};
  const auto found = input.find(key);
  return found != input.end() && found->is_string() ? found->get<std::string>() : std::string();
}

nlohmann::json text_block(std::string value) {
  return nlohmann::json{{"type", "text"}, {"text", std::move(value)}};
}

// The file's bytes are not secret: the quick table coder serves.
nlohmann::json base64_source(std::string_view media_type, std::string_view bytes) {
  std::string data;
  // The encoded length is known beforehand, so a file of several megabytes is encoded without the
  // buffer growing on the way.
  data.reserve(base64_length(bytes.size()));
  append_base64(data, bytes);
  return nlohmann::json{{"type", "base64"}, {"media_type", media_type}, {"data", std::move(data)}};
}

// closedir also closes the descriptor that fdopendir took over, so the stream's owner is the
// descriptor's only owner.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Reads from the descriptor until its end or `limit` bytes.
ToolOutcome<std::string> read_limited(int fd, std::uint64_t limit) {
  // A longer file is cut at the limit without an error; a caller that must tell the reader about
  // the cut has to compare the file's size itself.
  auto bytes = read_at_most(fd, static_cast<std::size_t>(limit));
  if (!bytes) return os_failure(bytes.error());
  return std::move(*bytes);
}

// The My files folder open as a descriptor to work beneath.
ToolOutcome<UniqueFd> open_folder(const fs::path& folder) {
  // O_PATH is enough for a base of later *at calls and asks for no read permission. There is no
  // O_NOFOLLOW, so the My files folder itself may be a link; only what lies beneath it is held to
  // the no-link rule.
  UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_failure(errno);
  return fd;
}

// The lower-case extension of a path's last name ("" for none).
std::string extension_of(const fs::path& path) {
  // Only the last extension counts: "a.tar.GZ" gives "gz". A name such as ".png" has no extension
  // by the rules of std::filesystem, and "a." gives the empty text once its dot is removed.
  std::string ext = path.filename().extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// The extension alone picks the media type, and it must already be in lower case. No value means
// the file is handled as a PDF or as text.
std::optional<std::string_view> image_type(std::string_view ext) {
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return std::nullopt;
}

std::string modified_text(const struct stat& st) {
  // Whole seconds only; a time before 1970 gives the empty text instead of a timestamp.
  return st.st_mtim.tv_sec < 0 ? std::string() : format_utc_timestamp(st.st_mtim.tv_sec);
}

// Lists one level of a folder, without going into its subfolders. An absent "folder" argument is
// passed on as the empty text, which names My files itself.
ToolOutcome<Blocks> list_my_files(const fs::path& folder, int folder_fd, const nlohmann::json& input) {
  const std::string argument = string_field(input, "folder");
  const MyFilesPlace place = TRY(resolve_in_my_files(folder, argument));
  if (!place.exists) return failure(text::kNoFolder, argument);
  auto opened = open_beneath(folder_fd, place.real, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!opened) {
    if (is_escape_errno(opened.error())) return failure(std::string(text::kLeadsOutside));
    return failure(text::kNoFolder, argument);
  }
  // If fdopendir fails, `opened` still owns the descriptor and closes it. Once it succeeds the
  // stream owns it, so `release` must follow, or the descriptor would be closed twice.
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(opened->get()));
  if (!dir) return failure(text::kNoFolder, argument);
  // Stays valid only as long as `dir` lives; it is borrowed for the fstatat calls below.
  const int dir_fd = opened->release();

  std::uint64_t count = 0;
  std::vector<std::string> lines;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    // Drops hidden names and, with the same test, the "." and ".." entries that readdir reports.
    if (name.starts_with('.')) continue;
    ++count;
    // Goes on instead of leaving the loop, so that `count` still covers the entries beyond the
    // line limit. With 620 visible entries, 500 get a line and the text ends in "… and 120 more".
    if (lines.size() >= limits::kListLines) continue;
    struct stat st {};
    // A link is described as itself, not as its target, so nothing outside the folder shows
    // through. An entry that vanished since readdir named it gets no line but stays in `count`.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool is_folder = S_ISDIR(st.st_mode);
    lines.push_back(fmt::format(
        "{}{} ({}{}, modified {})", lossy_utf8(name), is_folder ? "/" : "", is_folder ? "folder" : "file",
        is_folder ? std::string() : ", " + size_label(static_cast<std::uint64_t>(st.st_size)),
        modified_text(st)));
  }
  // Puts the gathered lines in byte order, since readdir promises none. The sort comes after the
  // cap, so it orders the kept lines and doesn't choose them.
  std::sort(lines.begin(), lines.end());

  std::string header =
      fmt::format("My files/{}: {} item(s)", my_files_display_path(folder, place.path), count);
  // An empty display path, for the folder itself, leaves "My files/:" at the start; those 10
  // characters are replaced to drop the slash.
  if (header.starts_with("My files/:")) header.replace(0, 10, "My files:");
  std::string result;
  if (lines.empty()) {
    result = header + "\n(empty)";
  } else {
    result = header + "\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) result += '\n';
      result += lines[i];
    }
    if (count > lines.size()) result += fmt::format("\n… and {} more", count - lines.size());
  }
  return Blocks{text_block(std::move(result))};
}

// Works in two steps: look at the place through an O_PATH descriptor and refuse what can't be
// sent, then open it again to read. The extension decides between image, PDF and text, and each
// form has its own byte limit.
ToolOutcome<Blocks> read_my_file(const fs::path& folder, int folder_fd, const nlohmann::json& input) {
  const std::string argument = string_field(input, "path");
  const MyFilesPlace place = TRY(resolve_in_my_files(folder, argument));
  if (!place.exists) return failure(text::kNoFile, argument);

  // The place is looked at before anything opens it for reading, so a FIFO
  // or a device is never opened at all.
  auto target = open_beneath(folder_fd, place.real, O_PATH);
  if (!target) {
    if (is_escape_errno(target.error())) return failure(std::string(text::kLeadsOutside));
    return failure(text::kNoFile, argument);
  }
  struct stat st {};
  if (::fstat(target->get(), &st) != 0) return failure(text::kNoFile, argument);
  // Tested before the regular-file check, which a folder would fail too, so that Claude is pointed
  // to the listing tool.
  if (S_ISDIR(st.st_mode)) return failure(std::string(text::kIsFolder));
  if (!S_ISREG(st.st_mode)) return failure(text::kNotReadable, argument);

  const std::string ext = extension_of(place.path);
  const std::optional<std::string_view> image = image_type(ext);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Images and PDFs are refused when too large, because a cut one would be useless; a long text is
  // shown in part instead. A file of exactly the limit passes.
  if (image && size > limits::kImageBytes) return failure(text::kImageTooLarge, size_label(size));
  if (ext == "pdf" && size > limits::kPdfBytes) return failure(text::kPdfTooLarge, size_label(size));

  // Opened again for reading, without blocking, and read only while it is
  // still a regular file; never more than the limit.
  auto readable = open_beneath(folder_fd, place.real, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!readable) {
    if (is_escape_errno(readable.error())) return failure(std::string(text::kLeadsOutside));
    return os_failure(readable.error());
  }
  // The name may lead to another file by now, so the type is checked on the very descriptor that
  // will be read. This also renews `st`, from which the text branch takes its size.
  if (::fstat(readable->get(), &st) != 0) return os_failure(errno);
  if (!S_ISREG(st.st_mode)) return failure(text::kNotReadable, argument);

  const std::string display = my_files_display_path(folder, place.path);
  if (image) {
    const std::string bytes = TRY(read_limited(readable->get(), limits::kImageBytes));
    // An image block has no place for a name, so a text block with the name and size goes before
    // it; the PDF block below carries its name as the title.
    return Blocks{text_block(fmt::format("{} ({})", display, size_label(size))),
                  nlohmann::json{{"type", "image"}, {"source", base64_source(*image, bytes)}}};
  }
  if (ext == "pdf") {
    const std::string bytes = TRY(read_limited(readable->get(), limits::kPdfBytes));
    return Blocks{nlohmann::json{
        {"type", "document"}, {"title", display}, {"source", base64_source("application/pdf", bytes)}}};
  }

  const std::string bytes = TRY(read_limited(readable->get(), limits::kTextBytes));
  // Judges by the first 8,192 bytes at most; `substr` simply takes less when the file is shorter.
  if (!looks_like_text(std::string_view(bytes).substr(0, limits::kTextSampleBytes)))
    return failure(text::kNotReadable, argument);
  // The byte limit can cut through a multi-byte character, and a text file may hold invalid bytes,
  // so the text is made valid UTF-8 before it goes into JSON.
  std::string body = lossy_utf8(bytes);
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  // A file of 300,000 bytes is cut to 262,144 and the note names its full size, "293.0 KB". The
  // note stands inside the file element, after a blank line.
  if (file_size > limits::kTextBytes)
    body += fmt::format("\n\n[Only the first 256 KB of this {} file is shown.]", size_label(file_size));
  std::string shown = display;
  // The name goes into a quoted attribute, which a double quote would end early.
  std::replace(shown.begin(), shown.end(), '"', '\'');
  return Blocks{text_block("<file path=\"" + shown + "\">\n" + body + "\n</file>")};
}

// Lower-case ASCII letters in place, everything else through the full
// Unicode lower-casing, into a buffer kept between names.
void lower_name(std::string_view name, std::string& out) {
  // The name is plain ASCII unless a byte of 0x80 or more turns up, so most walks over simple
  // names avoid the costlier conversion. Both ways must agree with how the query is lowered, or
  // matches would be missed.
  out.clear();
  bool ascii = true;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (!ascii) {
    out = lower_case(name);
    return;
  }
  out.resize(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
}

// Looks for the query as a plain substring of each single name, ignoring case. The folder part is
// not searched, so a query with "/" in it finds nothing.
ToolOutcome<Blocks> search_my_files(const fs::path& /*folder*/, int folder_fd, const nlohmann::json& input) {
  const std::string argument = string_field(input, "query");
  const std::string query = lower_case(trim_white_space(argument));
  if (query.empty()) return failure(std::string(text::kEmptyQuery));

  std::uint64_t examined = 0;
  std::vector<std::string> matches;
  std::string lowered;
  walk_beneath(folder_fd, [&](const WalkEntry& entry) {
    // Counts before any filter, so hidden and unknown entries use up the allowance too. The
    // 50,000th entry is still looked at and the next one ends the walk.
    if (++examined > limits::kSearchEntries) return WalkStep::Stop;
    if (entry.name.starts_with('.')) return WalkStep::Skip;
    if (entry.kind == WalkEntry::Kind::Unknown) return WalkStep::Skip;
    lower_name(entry.name, lowered);
    if (lowered.find(query) != std::string::npos) {
      std::string path = entry.folder.empty() ? std::string() : std::string(entry.folder) + "/";
      path += entry.name;
      std::string shown = lossy_utf8(path);
      std::replace(shown.begin(), shown.end(), '\\', '/');
      if (entry.kind == WalkEntry::Kind::Folder) shown += '/';
      matches.push_back(std::move(shown));
      // Ends the walk at the 100th match; the sort below then orders these matches, not all that
      // might exist.
      if (matches.size() >= limits::kSearchMatches) return WalkStep::Stop;
    }
    return WalkStep::Next;
  });

  if (matches.empty()) return Blocks{text_block(fmt::format(fmt::runtime(text::kNoMatches), argument))};
  std::sort(matches.begin(), matches.end());
  std::string result;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (i > 0) result += '\n';
    result += matches[i];
  }
  return Blocks{text_block(std::move(result))};
}

bool is_bad_name_char(char c) {
  switch (c) {
    case '/':
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return false;
  }
}

// A link counts as taken even when its target is gone, as O_EXCL would refuse that name too. Any
// failure of fstatat, not just a missing name, counts as free, so the numbering loop ends and
// openat reports the real error.
bool is_taken(int folder_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Never overwrites: a name in use gets a number instead. Size and name are checked before any
// folder is made, so a refused call leaves no empty folders behind.
ToolOutcome<Blocks> save_to_my_files(const fs::path& folder, int folder_fd, const nlohmann::json& input) {
  const std::string content = string_field(input, "content");
  if (content.size() > limits::kSaveBytes) return failure(std::string(text::kTooMuchText));

  const std::string name(trim_white_space(string_field(input, "name")));
  const std::size_t chars = tool_chars::count(name);
  // The length is counted in characters, not bytes. Barring separators keeps the name a single
  // step below the target folder, and barring a leading dot excludes "." and "..".
  if (chars < 1 || chars > limits::kNameChars || name.starts_with('.') || tool_chars::has_control(name) ||
      std::any_of(name.begin(), name.end(), is_bad_name_char))
    return failure(std::string(text::kBadFileName));

  const std::string folder_argument = string_field(input, "folder");
  const std::string target_folder =
      trim_white_space(folder_argument).empty() ? std::string(text::kDefaultSaveFolder) : folder_argument;
  const MyFilesPlace place = TRY(resolve_in_my_files(folder, target_folder));
  // Unlike the other handlers, this one doesn't ask for `place.exists`, as missing folders are
  // made here.
  auto made = make_folders_beneath(folder_fd, place.real);
  if (!made) {
    if (is_escape_errno(made.error())) return failure(std::string(text::kLeadsOutside));
    return os_failure(made.error());
  }
  const int dir_fd = made->get();

  // The number goes before the last extension: "notes.txt" becomes "notes (2).txt", then "notes
  // (3).txt", and "a.tar.gz" becomes "a.tar (2).gz". A leading dot was refused above, so the stem
  // is never empty.
  const std::size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
  std::string chosen = name;
  for (std::uint64_t n = 2; is_taken(dir_fd, chosen); ++n)
    chosen = fmt::format("{} ({}){}", stem, n, extension);

  // O_EXCL settles the race with the check above: if the name was taken in between, the call fails
  // with an error and the other file stays as it was.
  UniqueFd file(::openat(dir_fd, chosen.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return os_failure(errno);
  int code = write_all(file.get(), content);
  // Closing can report a write error that came late, so the save counts as done only after it.
  // After a failed write the first error is kept.
  if (code == 0) code = file.close_now();
  if (code != 0) {
    // Only the file this save made goes; nothing else is touched.
    file.reset();
    ::unlinkat(dir_fd, chosen.c_str(), 0);
    return os_failure(code);
  }
  return Blocks{
      text_block(fmt::format(fmt::runtime(text::kSaved), my_files_display_path(folder, place.path / chosen),
                             size_label(content.size())))};
}

}  // namespace

std::string size_label(std::uint64_t bytes) {
  // Room enough for the largest 64-bit count, which comes to 14 digits before the point in MB.
  char buffer[64];
  // Whole bytes have no decimal: 1023 gives "1023 B", 1024 gives "1.0 KB", 1536 gives "1.5 KB" and
  // 5,242,880 gives "5.0 MB".
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1'048'576) {
    std::snprintf(buffer, sizeof buffer, "%.1f KB", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1f MB", static_cast<double>(bytes) / 1'048'576.0);
  }
  return buffer;
}

ToolOutcome<Blocks> execute_my_files_tool(const fs::path& folder, std::string_view name,
                                          const nlohmann::json& input) {
  std::error_code error;
  // Comes first because opening the folder and resolving a path both need it to exist. An existing
  // folder is no error, and an unknown tool name still gets the folder made.
  fs::create_directories(folder, error);
  if (error) return failure(IoError::from_errno(error.value()).text());
  const UniqueFd folder_fd = TRY(open_folder(folder));
  if (name == "list_my_files") return list_my_files(folder, folder_fd.get(), input);
  if (name == "read_my_file") return read_my_file(folder, folder_fd.get(), input);
  if (name == "search_my_files") return search_my_files(folder, folder_fd.get(), input);
  if (name == "save_to_my_files") return save_to_my_files(folder, folder_fd.get(), input);
  return failure(text::kUnknownTool, name);
}

}  // namespace quib
