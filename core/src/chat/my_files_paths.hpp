// Where Claude's My-files tools may go: a path text from Claude turned into a
// place inside the My files folder, and the opening of such a place by its
// real location beneath a descriptor of the folder, so that a link swapped
// in after the check leads nowhere. Also the character rules the tools'
// texts share.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "posix/fd.hpp"

namespace quib {

namespace my_files_text {
inline constexpr std::string_view kInvalidPath = "invalid path";
inline constexpr std::string_view kStayInside = "paths must stay inside My files (no “..” or absolute paths)";
inline constexpr std::string_view kLeadsOutside = "that path leads outside My files";
}  // namespace my_files_text

// A text, or the error text that replaces it.
template <class T>
using ToolOutcome = std::expected<T, std::string>;

// Limits told in characters count Unicode characters of valid UTF-8 text.
namespace tool_chars {
// The number of characters.
std::size_t count(std::string_view text);
// The first `limit` characters (all of the text when it is shorter).
std::string_view first(std::string_view text, std::size_t limit);
// Holds a character below U+0020 or from U+007F to U+009F.
bool has_control(std::string_view text);
}  // namespace tool_chars

// A place inside My files, as resolve_in_my_files found it.
struct MyFilesPlace {
  // The My files folder joined with the path text: what Claude named.
  std::filesystem::path path;
  // Its real location below the real My files folder, "/"-joined without
  // links, "." or ".."; empty for the folder itself. Parts that did not exist
  // yet are kept as named.
  std::string real;
  // Whether the whole path existed when it was resolved.
  bool exists = false;
};

// Checks a path text from Claude and finds the place it names: white space
// trimmed, "\" made "/", leading "My files/" and "/" removed; a control
// character or ":" gives "invalid path"; a name that is not a plain name or
// "." gives the ".." text; a real location (links resolved, or the nearest
// existing ancestor's when the path does not exist yet) outside the real My
// files folder gives "that path leads outside My files". The folder must
// exist.
ToolOutcome<MyFilesPlace> resolve_in_my_files(const std::filesystem::path& folder, std::string_view text);

// The path relative to the My files folder (the whole path when it lies
// elsewhere), by the lossy UTF-8 rule, each "\" made "/".
std::string my_files_display_path(const std::filesystem::path& folder, const std::filesystem::path& path);

// How a place is opened beneath the folder's descriptor.
enum class BeneathMethod {
  Auto,  // openat2 confined to the folder and refusing every link, else a walk
  Walk,  // one name at a time, each opened without following a link
};

// Opens `real` (a MyFilesPlace::real) beneath the open folder with the
// open(2) flags, never following a link and never leaving the folder; with
// O_PATH a link in the last place is refused as well. The descriptor, or the
// errno: ELOOP or EXDEV when a link or an escape was met.
std::expected<UniqueFd, int> open_beneath(int folder_fd, std::string_view real, int flags,
                                          BeneathMethod method = BeneathMethod::Auto);

// Makes each missing folder of `real` beneath the open folder (mode 0777
// before the umask), entering each one without following a link, and opens
// the last one. The errno of the first failure: ELOOP when a link stood in
// a folder's place.
std::expected<UniqueFd, int> make_folders_beneath(int folder_fd, std::string_view real);

// Whether an errno of the two calls above means that a link or an escape
// was met.
bool is_escape_errno(int code);

}  // namespace quib
