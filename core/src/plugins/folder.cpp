/*
 * Lists, reads, writes and deletes the files of one plugin's folder on behalf of that plugin. Each
 * of the four operations first checks the permission; the three that take a name then run it
 * through plugin_folder_file, whose path serves only as the answer of a write. The file work
 * itself goes through the descriptor from open_folder and a bare file name, so the folder cannot
 * be swapped between two steps. Only a write creates folders; the others treat a folder they
 * cannot open as empty or the file as absent.
 */
#include "plugins/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string>

#include "base/capped_read.hpp"
#include "base/clean_text.hpp"
#include "base/utf8.hpp"
#include "plugins/changes.hpp"
#include "plugins/context.hpp"
#include "plugins/grants.hpp"
#include "plugins/permissions.hpp"
#include "posix/fd.hpp"
#include "store/activity.hpp"

namespace quib {

namespace {

namespace fs = std::filesystem;
namespace text = plugin_folder_text;

constexpr std::string_view kPermission = "files.folder";
constexpr std::string_view kForbidden = "/\\:*?\"<>|";

CoreError io_failure(int code) {
  return CoreError::io_errno(code);
}

// Enters `name` below the open folder without following a link in its
// place; with `create` the folder is made first when missing.
std::expected<UniqueFd, int> enter(int at, const char* name, bool create) {
  // An existing entry is no error here, even if it is a file or a link: the open below decides,
  // since O_DIRECTORY and O_NOFOLLOW accept only a real folder.
  if (create && ::mkdirat(at, name, 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
  UniqueFd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  return fd;
}

// The plugin's folder, opened from My files down; with `create` each missing
// level is made (mode 0777 before the umask).
std::expected<UniqueFd, int> open_folder(const PluginsService& plugins, std::string_view id, bool create) {
  if (create) {
    std::error_code ec;
    fs::create_directories(plugins.my_files(), ec);
    if (ec) return std::unexpected(ec.value());
  }
  // My files itself may be a link, as this open has no O_NOFOLLOW; the two levels below it go
  // through enter, which refuses one.
  UniqueFd files(::open(plugins.my_files().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!files) return std::unexpected(errno);
  auto top = enter(files.get(), "Plugins", create);
  if (!top) return top;
  return enter(top->get(), std::string(id).c_str(), create);
}

// The entry's metadata, links not followed; none when it cannot be read.
std::optional<struct stat> entry_status(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

void log_folder_action(Db& db, std::string_view action, std::string_view id, std::string_view name) {
  (void)log_action(db, "plugin", action, std::string(id) + ": " + std::string(name), "ok");
}

}  // namespace

Result<fs::path> plugin_folder_file(const PluginsService& plugins, std::string_view id,
                                    std::string_view name) {
  const CoreError refused = CoreError::plain(std::string(text::kBadName));
  // Checked first so that the character count works on valid text. The limit is in characters, not
  // bytes: 120 two-byte letters make 240 bytes and still pass.
  if (!is_valid_utf8(name)) return fail(refused);
  const std::size_t count = character_count(name);
  // Refusing a leading dot rules out "." and "..", and also keeps plugins from naming the
  // temporary files of a write, which start with a dot.
  if (count == 0 || count > kPluginFolderNameLimit || name.starts_with('.')) return fail(refused);
  if (name.find_first_of(kForbidden) != std::string_view::npos) return fail(refused);
  // With its own length as the limit the name cannot be shortened, so a difference means that
  // cleaning changed a character.
  if (clean_text(name, count) != name) return fail(refused);  // held a control character
  return plugin_my_files_folder(plugins, id) / std::string(name);
}

Result<nlohmann::ordered_json> plugin_folder_list(const PluginsService& plugins, Db& db,
                                                  std::string_view id) {
  TRY(check_plugin_permission(plugins, db, id, kPermission));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  auto folder = open_folder(plugins, id, false);
  if (!folder) return out;
  // The listing reads a descriptor of its own; the folder's stays for fstatat.
  const int listing = ::openat(folder->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return out;
  // From here the stream owns the descriptor and closedir closes it; only when fdopendir fails
  // must it be closed by hand.
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return out;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const auto st = entry_status(folder->get(), name);
    // An entry that vanished since readdir is skipped like a folder or a link, so one lost file
    // does not end the listing.
    if (!st || !S_ISREG(st->st_mode)) continue;
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    // File names on disk can be any bytes, while JSON text must be UTF-8. A name changed by this
    // conversion no longer matches its file.
    item["name"] = lossy_utf8(name);
    item["size"] = static_cast<std::uint64_t>(st->st_size);
    // A time before 1970 is negative and goes out as null.
    item["modified"] = st->st_mtim.tv_sec >= 0
                           ? nlohmann::ordered_json(static_cast<std::int64_t>(st->st_mtim.tv_sec))
                           : nlohmann::ordered_json(nullptr);
    out.push_back(std::move(item));
  }
  ::closedir(dir);
  return out;
}

Result<nlohmann::ordered_json> plugin_folder_read(const PluginsService& plugins, Db& db, std::string_view id,
                                                  std::string_view name) {
  TRY(check_plugin_permission(plugins, db, id, kPermission));
  // Called for its name rule alone. With no slash allowed, the name stays a single entry of the
  // opened folder.
  TRY(plugin_folder_file(plugins, id, name));
  const CoreError not_found = CoreError::not_found(std::string(name));
  const CoreError too_large = CoreError::plain(std::string(text::kMissingOrTooLarge));
  auto folder = open_folder(plugins, id, false);
  if (!folder) return fail(not_found);
  const std::string file_name(name);
  const auto st = entry_status(folder->get(), file_name);
  if (!st) return fail(not_found);
  if (!S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) > kPluginFolderFileLimit)
    return fail(too_large);
  // Opened without following a link and without waiting, then checked
  // again: what is read is what was opened, within the limit.
  const UniqueFd fd(
      ::openat(folder->get(), file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // ELOOP means a link took the file's place after the check above, so it gets the same answer as
  // a link found there.
  if (!fd) return fail(errno == ELOOP ? too_large : io_failure(errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return fail(io_failure(errno));
  if (!S_ISREG(opened.st_mode)) return fail(too_large);
  // One byte more than the limit is asked for: getting 4194305 bytes proves the file is too large,
  // even if it grew after fstat, without reading the rest.
  auto bytes = read_at_most(fd.get(), kPluginFolderFileLimit + 1);
  if (!bytes) return fail(io_failure(bytes.error()));
  if (bytes->size() > kPluginFolderFileLimit) return fail(too_large);
  if (!is_valid_utf8(*bytes)) return fail(CoreError::plain(std::string(text::kNotText)));
  return nlohmann::ordered_json(std::move(*bytes));
}

Result<nlohmann::ordered_json> plugin_folder_write(const PluginsService& plugins, Db& db, std::string_view id,
                                                   std::string_view name, std::string_view content) {
  TRY(check_plugin_permission(plugins, db, id, kPermission));
  // Measured in bytes, and before the folder is opened, so a refused text creates nothing.
  if (content.size() > kPluginFolderFileLimit) return fail(CoreError::plain(std::string(text::kTooMuchText)));
  const fs::path target = TRY(plugin_folder_file(plugins, id, name));
  auto folder = open_folder(plugins, id, true);
  if (!folder) return fail(io_failure(folder.error()));
  const std::string file_name(name);
  // A rename would replace a link without a word, so links and folders are refused beforehand. A
  // missing entry is fine: the write creates it.
  if (const auto st = entry_status(folder->get(), file_name); st && !S_ISREG(st->st_mode))
    return fail(CoreError::plain(std::string(text::kFolderOrLink)));

  // The temporary file sits in the same folder so that the rename stays within one file system and
  // replaces the old file in one step. The random part keeps two writes at once from sharing it.
  const std::string part = ".quibos-part-" + random_token();
  UniqueFd out(
      ::openat(folder->get(), part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return fail(io_failure(errno));
  // The error code arrives by value, so the unlink cannot overwrite it by changing errno.
  const auto give_up = [&](int code) {
    (void)::unlinkat(folder->get(), part.c_str(), 0);
    return fail(io_failure(code));
  };
  // A write may take only part of the data: if 4096 of 10000 bytes go through, the next round
  // starts at 4096 with 5904 left. An interrupted call is repeated, and empty content skips the
  // loop and leaves an empty file.
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(out.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // On a removable drive the data must be on it before the name points at it.
  if (::fsync(out.get()) != 0) return give_up(errno);
  // Closed before the rename, so an error reported by the close still leaves the old file in
  // place.
  if (const int closed = out.close_now(); closed != 0) return give_up(closed);
  if (::renameat(folder->get(), part.c_str(), folder->get(), file_name.c_str()) != 0) return give_up(errno);
  (void)::fsync(folder->get());
  return nlohmann::ordered_json(display_path(target));
}

Result<nlohmann::ordered_json> plugin_folder_delete(const PluginsService& plugins, Db& db,
                                                    std::string_view id, std::string_view name) {
  TRY(check_plugin_permission(plugins, db, id, kPermission));
  TRY(plugin_folder_file(plugins, id, name));
  const std::string file_name(name);
  // With no folder or no such entry there is nothing to remove, and the call goes on to the log
  // and succeeds.
  if (auto folder = open_folder(plugins, id, false)) {
    if (const auto st = entry_status(folder->get(), file_name)) {
      if (!S_ISREG(st->st_mode)) return fail(CoreError::plain(std::string(text::kNotAFile)));
      // ENOENT means that the file went away after the check, which is the result the caller
      // wanted.
      if (::unlinkat(folder->get(), file_name.c_str(), 0) != 0 && errno != ENOENT)
        return fail(io_failure(errno));
    }
  }
  log_folder_action(db, "plugin.folder_delete", id, name);
  return nlohmann::ordered_json(true);
}

}  // namespace quib
