/*
 * Maps paths given as text to places inside the My files folder and opens them without following
 * links. resolve_in_my_files cleans the text and works out the real location relative to the
 * folder, including names that do not exist yet. That answer can go stale, so open_beneath and
 * make_folders_beneath start from an open folder descriptor and refuse links again at the time of
 * use. The tool_chars helpers count, cut and check UTF-8 text by its bytes.
 */
#include "chat/my_files_paths.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "base/utf8.hpp"
#include "files/paths.hpp"

namespace quib {

namespace fs = std::filesystem;

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx, so each byte that fails this test starts a
// character.
bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The real location of an existing path; none when it cannot be resolved.
std::optional<std::string> real_location(const fs::path& path) {
  struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
  };
  // With a null buffer realpath allocates the result by malloc, hence the deleter that calls free.
  const std::unique_ptr<char, FreeDeleter> resolved(::realpath(path.c_str(), nullptr));
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Joins the half-open range from..to; equal bounds give an empty string.
std::string join_names(const std::vector<std::string_view>& names, std::size_t from, std::size_t to) {
  std::string joined;
  for (std::size_t i = from; i < to; ++i) {
    if (!joined.empty()) joined += '/';
    joined += names[i];
  }
  return joined;
}

// Whether the name in the open folder is itself a symbolic link.
bool is_link_at(int folder_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// openat of one name without following a link in its place: a link found
// there (which O_DIRECTORY reports as ENOTDIR, O_PATH opens as itself) is
// ELOOP.
std::expected<UniqueFd, int> open_name(int folder_fd, const std::string& name, int flags) {
  UniqueFd fd(::openat(folder_fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Saved first, because the link check makes a system call that can overwrite errno.
    const int code = errno;
    if (code == ENOTDIR && is_link_at(folder_fd, name)) return std::unexpected(ELOOP);
    return std::unexpected(code);
  }
  // With O_PATH and O_NOFOLLOW the kernel opens a link itself and reports success, so the type has
  // to be checked on the open descriptor.
  if (flags & O_PATH) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
  }
  return fd;
}

// Opens one name at a time, each relative to the folder opened before it. For a/b/c it opens a and
// b as folders and then c with the caller's flags, so a link at any level is refused.
std::expected<UniqueFd, int> open_by_walk(int folder_fd, std::string_view real, int flags) {
  const std::vector<std::string_view> names = path_names(real);
  if (names.empty()) {
    UniqueFd fd(::openat(folder_fd, ".", flags | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    return fd;
  }
  UniqueFd held;
  int at = folder_fd;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    auto next = open_name(at, std::string(names[i]), O_PATH | O_DIRECTORY);
    if (!next) return std::unexpected(next.error());
    // The previous folder is released only now, after the next was opened through it; folder_fd
    // itself stays the caller's.
    held = std::move(*next);
    at = held.get();
  }
  return open_name(at, std::string(names.back()), flags);
}

}  // namespace

namespace tool_chars {

std::size_t count(std::string_view text) {
  std::size_t count = 0;
  for (const char byte : text) count += is_continuation(byte) ? 0 : 1;
  return count;
}

std::string_view first(std::string_view text, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (is_continuation(text[at])) continue;
    // The test runs at the first byte of the next character, so the last one kept is whole:
    // "héllo" with limit 2 is cut at byte 3, after both bytes of é.
    if (seen == limit) return text.substr(0, at);
    ++seen;
  }
  return text;
}

bool has_control(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (byte == 0xC2 && at + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[at + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace tool_chars

ToolOutcome<MyFilesPlace> resolve_in_my_files(const fs::path& folder, std::string_view text) {
  std::string cleaned(trim_white_space(text));
  // Done before the names are split, so that a ".." written between backslashes is found too.
  for (char& c : cleaned) {
    if (c == '\\') c = '/';
  }
  std::string_view rest = cleaned;
  while (rest.starts_with("My files/")) rest.remove_prefix(9);
  while (rest.starts_with('/')) rest.remove_prefix(1);

  if (tool_chars::has_control(rest) || rest.find(':') != std::string_view::npos)
    return std::unexpected(std::string(my_files_text::kInvalidPath));
  // Only a whole name equal to ".." is refused; a name such as "a..b" passes.
  for (const std::string_view name : split(rest, '/')) {
    if (name == "..") return std::unexpected(std::string(my_files_text::kStayInside));
  }

  MyFilesPlace place;
  place.path = folder / std::string(rest);

  const std::optional<std::string> real_folder = real_location(folder);
  if (!real_folder) return std::unexpected(IoError::from_errno(errno).text());

  // The real location of the path, or of its nearest existing ancestor with
  // the names below it that do not exist yet.
  const std::vector<std::string_view> names = path_names(rest);
  std::string real_base = *real_folder;
  std::size_t resolved = 0;
  // Tries the longest prefix first. For a/b/c.txt where only a exists, k = 3 and 2 fail and k = 1
  // succeeds, leaving b/c.txt as missing. A dangling link cannot be resolved either, so it counts
  // as a missing name.
  for (std::size_t k = names.size(); k > 0; --k) {
    if (const auto found = real_location(folder / join_names(names, 0, k))) {
      real_base = *found;
      resolved = k;
      break;
    }
  }
  // Text that names the folder itself has no names, so 0 equals 0 and it counts as existing.
  place.exists = resolved == names.size();
  // Both sides have their links resolved, so a link inside the folder that points elsewhere is
  // caught here.
  if (!starts_with_path(real_base, *real_folder))
    return std::unexpected(std::string(my_files_text::kLeadsOutside));

  std::string real = real_base.substr(real_folder->size());
  while (real.starts_with('/')) real.erase(0, 1);
  // The missing names go after the resolved part: if a is a link to docs in the same folder,
  // a/b/c.txt becomes docs/b/c.txt.
  const std::string missing = join_names(names, resolved, names.size());
  if (!missing.empty()) real += real.empty() ? missing : "/" + missing;
  place.real = std::move(real);
  return place;
}

// Compares names without touching the drive. A path under the folder loses the folder's names, the
// folder itself gives an empty string, and a path elsewhere is shown in full.
std::string my_files_display_path(const fs::path& folder, const fs::path& path) {
  const std::vector<std::string_view> top = path_names(folder.native());
  const std::vector<std::string_view> names = path_names(path.native());
  const bool inside = folder.is_absolute() == path.is_absolute() && names.size() >= top.size() &&
                      std::equal(top.begin(), top.end(), names.begin());
  std::string shown = lossy_utf8(inside ? join_names(names, top.size(), names.size()) : path.native());
  for (char& c : shown) {
    if (c == '\\') c = '/';
  }
  return shown;
}

std::expected<UniqueFd, int> open_beneath(int folder_fd, std::string_view real, int flags,
                                          BeneathMethod method) {
  if (method == BeneathMethod::Auto) {
    struct open_how how {};
    // O_NOFOLLOW is taken out because, together with O_PATH, it would let openat2 return a
    // descriptor of a final link despite RESOLVE_NO_SYMLINKS.
    how.flags = static_cast<std::uint64_t>((flags & ~O_NOFOLLOW) | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string path = real.empty() ? std::string(".") : std::string(real);
    const long fd = ::syscall(SYS_openat2, folder_fd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // ENOSYS means that the kernel has no openat2, and only then does the walk take over; another
    // error is the final answer.
    if (errno != ENOSYS) return std::unexpected(errno);
  }
  return open_by_walk(folder_fd, real, flags);
}

std::expected<UniqueFd, int> make_folders_beneath(int folder_fd, std::string_view real) {
  const std::vector<std::string_view> names = path_names(real);
  UniqueFd held(::openat(folder_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!held) return std::unexpected(errno);
  for (const std::string_view view : names) {
    const std::string name(view);
    // An existing name is accepted for now; opening it next as a folder, without following links,
    // rejects a file or a link.
    if (::mkdirat(held.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
    auto next = open_name(held.get(), name, O_PATH | O_DIRECTORY);
    if (!next) return std::unexpected(next.error());
    held = std::move(*next);
  }
  return held;
}

// ELOOP reports a refused link, and EXDEV is what openat2 gives when a path would leave the
// starting folder.
bool is_escape_errno(int code) {
  return code == ELOOP || code == EXDEV;
}

}  // namespace quib
