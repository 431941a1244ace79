/*
 * Turns path text into checked, canonical paths, decides which of them may be changed, and words
 * the refusals and errors the user sees. Both resolving functions start with check_user_path;
 * their results are what the guards expect, and the guards in turn rest on protection_of.
 * Protection is decided by comparing path text with the context's folders and the mount points, so
 * a path that still runs through a link would be judged by the wrong place. No state is kept
 * between calls.
 */
#include "files/paths.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/utf8.hpp"

namespace quib {

namespace fs = std::filesystem;

namespace {

// The texts of this module.
constexpr std::string_view kInvalidPath = "invalid path";
constexpr std::string_view kNotAbsolute = "paths must be absolute";
// These format strings go through fmt::runtime, so their placeholders are not checked at compile
// time. Changing their number or order means changing the calls too; a missing argument throws
// when the message is built.
constexpr const char* kNotAFolder = "“{}” isn't a folder.";
constexpr const char* kFileError = "Couldn't {} “{}”: {}.";
constexpr std::string_view kNameEmpty = "Names can't be empty.";
constexpr std::string_view kNameReserved = "That name is reserved.";
constexpr std::string_view kNameSlash = "Names can't contain “/”.";
constexpr std::string_view kNameTooLong = "That name is too long (255 bytes at most).";
constexpr std::string_view kNameTempPrefix = "That name is reserved by QuibOS.";
constexpr const char* kLockedItem = "“{}” is a top-level folder and can't be renamed, moved or deleted.";
constexpr const char* kReadOnlyItem =
    "“{}” holds QuibOS's own data and is read-only here, so a stray click can't break your session.";
constexpr std::string_view kOpenVerb = "open";

constexpr std::size_t kMaxPathBytes = 4096;
// Counted in bytes, not characters: 128 times "é" is 256 bytes and too long.
constexpr std::size_t kMaxNameBytes = 255;

struct IoReason {
  int code;
  std::string_view text;
};

// The reason for each error number the file manager names itself.
constexpr IoReason kIoReasons[] = {
    {ENOENT, "it no longer exists"},
    {EPERM, "you don't have permission"},
    {EACCES, "you don't have permission"},
    {EEXIST, "something with that name already exists"},
    {ENOTDIR, "it isn't a folder"},
    {EISDIR, "it's a folder"},
    {ENOTEMPTY, "the folder isn't empty"},
    {EROFS, "the drive is read-only"},
    {ENOSPC, "the drive is full"},
    {EFBIG, "the file is too large for this drive's format"},
    {EBUSY, "it's in use"},
    {ENAMETOOLONG, "that name isn't allowed here"},
    {EINVAL, "that name isn't allowed on this drive"},
};

// The next character of UTF-8 text and its length; a byte that begins no
// valid character is given as itself with length 1 and `valid` false.
struct Decoded {
  // When `valid` is false this is the raw byte value, not a character.
  gunichar c;
  std::size_t length;
  bool valid;
};

Decoded decode_at(std::string_view text, std::size_t at) {
  const char* p = text.data() + at;
  const auto left = static_cast<gssize>(text.size() - at);
  const gunichar c = g_utf8_get_char_validated(p, left);
  // GLib returns -1 for an invalid sequence and -2 for one cut off by the end of the text. Both
  // step over a single byte, so that valid text after it is still decoded.
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
    return {static_cast<unsigned char>(*p), 1, false};
  }
  return {c, static_cast<std::size_t>(g_utf8_next_char(p) - p), true};
}

void append_char(std::string& out, gunichar c) {
  // Six bytes is the most g_unichar_to_utf8 writes. It adds no terminator, so the returned length
  // is needed.
  char buffer[6];
  const gint n = g_unichar_to_utf8(c, buffer);
  out.append(buffer, static_cast<std::size_t>(n));
}

}  // namespace

Result<fs::path> check_user_path(std::string_view text) {
  // A NUL would end the path early in system calls: "/a", NUL, "b" would act on "/a". The empty
  // test also protects front() below.
  if (text.empty() || text.size() > kMaxPathBytes || text.find('\0') != std::string_view::npos) {
    return fail(CoreError::plain(std::string(kInvalidPath)));
  }
  if (text.front() != '/') return fail(CoreError::plain(std::string(kNotAbsolute)));
  return fs::path(std::string(text));
}

Result<fs::path> resolve_user_path(std::string_view text) {
  const fs::path path = TRY(check_user_path(text));
  const std::vector<std::string_view> names = path_names(text);
  // Only the parent is canonicalized, so a link in the last place stays itself and can be renamed
  // rather than its target. For "/a/./b//link" the parent is "/a/b" and "link" is added back
  // unchanged. A path ending in ".." names no item of its own and, like "/", is resolved whole
  // below.
  if (!names.empty() && names.back() != "..") {
    std::string parent;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
      parent += '/';
      parent += names[i];
    }
    // An item directly under the root, such as "/etc", leaves no parent names.
    if (parent.empty()) parent = "/";
    auto canonical = canonicalize_path(parent);
    if (!canonical) return fail(file_error(kOpenVerb, parent, canonical.error().io_error()));
    // The last name has not been looked up, so success doesn't mean the item exists; callers have
    // to test that.
    return *canonical / std::string(names.back());
  }
  auto canonical = canonicalize_path(path);
  if (!canonical) return fail(file_error(kOpenVerb, path, canonical.error().io_error()));
  return *canonical;
}

Result<fs::path> resolve_folder(std::string_view text) {
  const fs::path path = TRY(check_user_path(text));
  // Unlike resolve_user_path, this follows a link in the last place too, since the folder behind
  // it is what will be used.
  auto canonical = canonicalize_path(path);
  if (!canonical) return fail(file_error(kOpenVerb, path, canonical.error().io_error()));
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(CoreError::plain(fmt::format(fmt::runtime(kNotAFolder), display_name(*canonical))));
  }
  return *canonical;
}

// Compares whole names: "/data/ab" is not inside "/data/a", because the byte after the prefix must
// be a slash. A prefix that already ends in one, such as "/", needs no such byte. Equal paths
// count as inside.
bool starts_with_path(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  if (path.size() == prefix.size()) return true;
  return prefix.ends_with('/') || path[prefix.size()] == '/';
}

// The views point into the caller's text and must not outlive it. Empty and "." names are dropped
// but ".." is kept, so "/a//b/./.." gives "a", "b" and "..".
std::vector<std::string_view> path_names(std::string_view path) {
  std::vector<std::string_view> names;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(start, end - start);
    if (!name.empty() && name != ".") names.push_back(name);
    start = end + 1;
  }
  return names;
}

std::optional<std::string_view> last_name(std::string_view path) {
  // From the end: the last name that is neither empty nor ".".
  std::size_t end = path.size();
  while (end > 0) {
    // For "/a/b/." the first round finds "." and moves `end` back to the slash before it; the
    // second finds "b".
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view name = path.substr(start, end - start);
    if (!name.empty() && name != ".") {
      // What ".." refers to can't be told from the text, so there is no name to give.
      if (name == "..") return std::nullopt;
      return name;
    }
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  return std::nullopt;
}

namespace {

// Whether the text is in the component rules' form already: no empty and no
// "." names, no slash at the end (but "/" itself).
bool is_normal(std::string_view text) {
  // The root needs its own case, as the loop would find an empty name after its slash and call it
  // not normal. That same empty name is what rejects "/a/".
  if (text == "/") return true;
  std::size_t start = text.starts_with('/') ? 1 : 0;
  if (text.empty()) return true;
  for (;;) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view name = text.substr(start, end - start);
    if (name.empty() || name == ".") return false;
    if (end == text.size()) return true;
    start = end + 1;
  }
}

}  // namespace

// Works on the text alone: "/a//b/" becomes "/a/b" and a relative "." becomes empty. A ".." is
// kept, since dropping it with the name before it would be wrong when that name is a link.
fs::path normal_path(const fs::path& path) {
  const std::string& text = path.native();
  if (is_normal(text)) return path;
  std::string out;
  out.reserve(text.size());
  const bool absolute = text.starts_with('/');
  for (std::string_view name : path_names(text)) {
    if (absolute || !out.empty()) out += '/';
    out += name;
  }
  if (absolute && out.empty()) out = "/";
  return fs::path(std::move(out));
}

// A path without a last name, such as "/", is shown whole.
std::string display_name(const fs::path& path) {
  if (auto name = last_name(path.native())) return lossy_utf8(*name);
  return lossy_utf8(path.native());
}

std::string describe_io_error(const IoError& error) {
  // Zero means there is no system error number to look up. That case and numbers not in the table
  // fall back to the error's own text.
  if (error.os_code != 0) {
    for (const IoReason& reason : kIoReasons) {
      if (reason.code == error.os_code) return std::string(reason.text);
    }
  }
  return error.text();
}

// The verb "rename", the path "/a/b.txt" and EROFS give: Couldn't rename “b.txt”: the drive is
// read-only.
CoreError file_error(std::string_view verb, const fs::path& path, const IoError& error) {
  return CoreError::plain(
      fmt::format(fmt::runtime(kFileError), verb, display_name(path), describe_io_error(error)));
}

Result<void> check_new_name(std::string_view name) {
  // Trimming serves this test only. A name such as " a" is accepted and keeps its space.
  if (trim_white_space(name).empty()) return fail(CoreError::plain(std::string(kNameEmpty)));
  if (name == "." || name == "..") return fail(CoreError::plain(std::string(kNameReserved)));
  // A NUL is refused because mkdir and open would take the name only up to it.
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return fail(CoreError::plain(std::string(kNameSlash)));
  }
  if (name.size() > kMaxNameBytes) return fail(CoreError::plain(std::string(kNameTooLong)));
  // Work in progress uses this prefix, and a user's item bearing it could be mistaken for a
  // temporary one.
  if (name.starts_with(kTempFilePrefix)) return fail(CoreError::plain(std::string(kNameTempPrefix)));
  return {};
}

std::string_view protection_name(Protection protection) {
  switch (protection) {
    case Protection::None:
      return "none";
    case Protection::Locked:
      return "locked";
    case Protection::ReadOnly:
      return "readOnly";
  }
  return "none";
}

Protection protection_of(const FilesContext& context, const fs::path& path,
                         const std::unordered_set<fs::path>& mount_points) {
  // The context's paths are in normal form already; a listing's paths
  // mostly are too, and are not copied then.
  std::optional<fs::path> made;
  if (!is_normal(path.native())) made = normal_path(path);
  // Refers either to the copy made above or to the caller's path, so `made` has to live until the
  // end of the function.
  const fs::path& normal = made ? *made : path;
  const std::string& p = normal.native();
  // ReadOnly is tested before Locked, so a path that fits both is ReadOnly. guard_writable_folder
  // depends on this, as it refuses ReadOnly alone.
  for (const fs::path& folder : context.read_only_folders) {
    if (starts_with_path(p, folder.native())) return Protection::ReadOnly;
  }
  for (const fs::path& file : context.read_only_files) {
    if (p == file.native()) return Protection::ReadOnly;
  }
  if (p == "/" || p.empty()) return Protection::Locked;
  // The arguments are turned round on purpose: the path is the prefix here, so the folder and
  // everything above it are locked. With the folder at "/x/y/z", "/x" and "/x/y" are locked but
  // "/x/w" is not. The home folder below works the same way.
  if (starts_with_path(context.quibos_folder.native(), p)) return Protection::Locked;
  if (context.home_folder && starts_with_path(context.home_folder->native(), p)) return Protection::Locked;
  for (const fs::path& folder : context.top_level_folders) {
    if (p == folder.native()) return Protection::Locked;
  }
  // Only the mount point itself is locked; what lies inside it stays free unless another rule
  // applies.
  if (mount_points.contains(normal)) return Protection::Locked;
  return Protection::None;
}

Protection current_protection(const FilesService& files, const fs::path& path) {
  return protection_of(files.context(), path, mount_points(files.mounts()));
}

CoreError read_only_refusal(const fs::path& path) {
  return CoreError::plain(fmt::format(fmt::runtime(kReadOnlyItem), display_name(path)));
}

// For changes to the item itself, where Locked and ReadOnly both refuse.
Result<void> guard_modifiable(const FilesContext& context, const fs::path& path,
                              const std::unordered_set<fs::path>& mount_points) {
  switch (protection_of(context, path, mount_points)) {
    case Protection::Locked:
      return fail(CoreError::plain(fmt::format(fmt::runtime(kLockedItem), display_name(path))));
    case Protection::ReadOnly:
      return fail(read_only_refusal(path));
    case Protection::None:
      break;
  }
  return {};
}

// For changes inside the folder, which a Locked folder allows.
Result<void> guard_writable_folder(const FilesService& files, const fs::path& folder) {
  if (current_protection(files, folder) == Protection::ReadOnly) return fail(read_only_refusal(folder));
  return {};
}

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      // Plain ASCII is lowered here without GLib, whatever the locale.
      out += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
      ++at;
      continue;
    }
    const Decoded d = decode_at(text, at);
    // An invalid byte is copied as it is, so that two texts differing only in such bytes don't
    // become equal.
    if (!d.valid) {
      out += text[at];
    } else if (d.c == 0x0130) {
      // The one character whose full lower case is two: i and a combining dot above.
      out += "i\xCC\x87";
    } else {
      append_char(out, g_unichar_tolower(d.c));
    }
    // Advances by the length read, which can differ from the length written: U+0130 takes two
    // bytes and becomes three.
    at += d.length;
  }
  return out;
}

}  // namespace quib
