/*
 * Unpacks a backup archive into a restore folder and checks the database copy that lands there.
 * unpack_backup compares the archive's recorded sizes with the free space, then walks the entries
 * in archive order: folder entries and the manifest are skipped, a link or unsafe name ends the
 * whole unpack, an entry outside the include is logged and passed over, and extract streams the
 * rest to disk. The database check comes last, as it opens the extracted file. A failure at any
 * step returns at once and leaves the files written so far to the caller.
 */
#include "backup/unpack.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "base/logging.hpp"
#include "base/utf8.hpp"
#include "posix/fd.hpp"
#include "store/db.hpp"
#include "zip/reader.hpp"

namespace quib::backup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quib_core::backup";
constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kLongestName = 1023;

// An errno means the archive could not be read, which says nothing about its content; only a zip
// error without one is reported as damage.
CoreError damaged(const zip::Error& error) {
  if (error.os_error != 0) return CoreError::io_errno(error.os_error);
  return CoreError::plain("the backup is damaged: " + error.reason);
}

CoreError read_failure(const zip::Error& error) {
  return CoreError::io(error.os_error != 0 ? IoError::from_errno(error.os_error)
                                           : IoError::custom(error.reason));
}

bool has_control_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080 to U+009F are the two bytes C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// An entry without a Unix mode counts as no link. The mask drops the permission bits, so mode
// 0120777 compares as 0120000.
bool is_link(const zip::Entry& entry) {
  return entry.unix_mode && (*entry.unix_mode & S_IFMT) == S_IFLNK;
}

// Streams the entry into a new file, at most its recorded size; synced.
Result<std::uint64_t> extract(const zip::Archive& archive, std::size_t index, const fs::path& destination) {
  const zip::Entry& entry = archive.entry(index);
  auto reader = archive.open_entry(index);
  if (!reader) return fail(damaged(reader.error()));
  std::error_code ec;
  // Folder entries are never unpacked, so the parents of each file are made here; one that exists
  // already is no error.
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return fail(CoreError::io_errno(ec.value()));
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, instead of
  // writing to the link's target.
  UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return fail(CoreError::io_errno(errno));
  std::string buffer(kChunk, '\0');
  std::uint64_t written = 0;
  for (;;) {
    // One byte past the recorded size is enough to see a longer entry.
    const std::uint64_t room = entry.size - written + 1;
    // For an entry of 10 bytes the first read asks for 11. Once all 10 are written it asks for 1,
    // never 0, so a result of 0 can only mean the end of the entry.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(room, buffer.size()));
    auto got = reader->read(buffer.data(), want);
    if (!got) return fail(read_failure(got.error()));
    if (*got == 0) break;
    // Tested before the write, so no byte past the recorded size reaches the drive and `written`
    // never exceeds entry.size, which keeps the subtraction above from wrapping.
    if (written + *got > entry.size)
      return fail(CoreError::plain("the backup is damaged (a file is bigger than it says)"));
    if (const int error = write_all(out.get(), std::string_view(buffer.data(), *got)); error != 0)
      return fail(CoreError::io_errno(error));
    written += *got;
  }
  // Both the sync and the close are checked, because a delayed write error may show up only there.
  if (const int error = fsync_retrying(out.get()); error != 0) return fail(CoreError::io_errno(error));
  if (const int error = out.close_now(); error != 0) return fail(CoreError::io_errno(error));
  return written;
}

struct CloseReadOnly {
  void operator()(sqlite3* conn) const { sqlite3_close_v2(conn); }
};

}  // namespace

// Whole components are compared, so "a/../b" is refused while "a/b..c" passes. The length limit
// counts bytes, not characters.
bool unsafe_entry_name(std::string_view name) {
  if (name.empty() || name.size() > kLongestName) return true;
  if (name.front() == '/') return true;
  if (name.find_first_of("\\:") != std::string_view::npos) return true;
  if (has_control_character(name)) return true;
  for (const std::string_view part : split(name, '/'))
    if (part == "." || part == "..") return true;
  return false;
}

Result<void> unpack_backup(const fs::path& archive_path, const Include& include, const fs::path& root,
                           const ProgressFn& progress, const fs::path& restore_dir, const BackupHost& host) {
  // O_NONBLOCK keeps the open from waiting for a writer should the path be a FIFO.
  const int fd = ::open(archive_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(CoreError::io_errno(errno));
  auto archive = zip::Archive::open(fd);
  if (!archive) return fail(damaged(archive.error()));

  std::vector<std::string> prefixes;
  // The slash makes a prefix match whole folder names only: "notes/" takes "notes/a" but not
  // "notes2/a".
  for (const std::string_view folder : backup_folders(include)) prefixes.push_back(std::string(folder) + "/");

  std::uint64_t total = 0;
  // Entries that are skipped later count too, so `done` can end below `total`.
  for (const zip::Entry& entry : archive->entries()) total += entry.size;
  // When the free space cannot be told, the unpack goes ahead and a full drive shows as a write
  // error.
  if (const auto space = host.space(root); space && space->free_bytes < total + kSpareBytes)
    return fail(CoreError::plain("there isn't enough free space to restore this backup (it needs about " +
                                 std::to_string(total / 1048576 + 64) + " MB)"));

  std::uint64_t done = 0;
  for (std::size_t index = 0; index < archive->size(); ++index) {
    const zip::Entry& entry = archive->entry(index);
    const std::string& name = entry.name;
    if (name.ends_with('/') || name.ends_with('\\') || name == kManifestEntry) continue;
    // This comes before the test for wanted entries, so an unsafe name fails the restore even
    // where the entry would have been ignored.
    if (is_link(entry) || unsafe_entry_name(name))
      return fail(CoreError::plain("the backup contains an unsafe path: " + lossy_utf8(name)));
    bool wanted = name == kDatabaseEntry || (include.key_vault && name == kVaultEntry);
    for (const std::string& prefix : prefixes) wanted = wanted || name.starts_with(prefix);
    if (!wanted) {
      log::warn(kTarget, "restore: ignoring unexpected entry {}", lossy_utf8(name));
      continue;
    }
    progress(BackupProgress{"unpacking", done, total, lossy_utf8(name)});
    done += TRY(extract(*archive, index, restore_dir / name));
  }

  const fs::path database = restore_dir / kDatabaseEntry;
  struct stat st {};
  if (::stat(database.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(CoreError::plain("the backup has no database"));
  TRY(check_backup_database(database));
  return {};
}

Result<std::uint32_t> check_backup_database(const fs::path& path) {
  sqlite3* raw = nullptr;
  // SQLite usually hands back a connection even when the open fails. It goes to its owner before
  // `rc` is looked at, so it is closed on that path too, and its message is used if there is one.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, CloseReadOnly> conn(raw);
  if (rc != SQLITE_OK) return fail(CoreError::database(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  // Nothing of the file's own schema runs while it is checked.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);

  const auto first_text = [raw](std::string_view sql) -> Result<std::string> {
    auto statement = TRY(prepare(raw, sql));
    const bool row = TRY(statement.step());
    return row ? statement.column_text(0) : std::string();
  };
  // A sound database gives the single row "ok"; otherwise the first problem found becomes part of
  // the message.
  const std::string check = TRY(first_text("PRAGMA quick_check"));
  if (check != "ok") return fail(CoreError::plain("the backed-up database is damaged (" + check + ")"));
  // The engine keeps the version as a signed 32-bit number; it is compared
  // as an unsigned one.
  const auto version = static_cast<std::uint32_t>(std::stol(TRY(first_text("PRAGMA user_version"))));
  // A negative version is refused here as well: -1 becomes 4294967295. An equal or older schema
  // passes.
  if (version > static_cast<std::uint32_t>(kSchemaVersion))
    return fail(CoreError::plain("this backup was made by a newer QuibOS (database schema " +
                                 std::to_string(version) + "); update QuibOS.AppImage first"));
  const CoreError not_ours = CoreError::plain("that file isn't a QuibOS database");
  // COUNT(*) gives a row even when nothing matches, so a missing table reads as "0", not as empty
  // text.
  auto settings = first_text("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='settings'");
  if (!settings) return fail(std::move(settings).error());
  if (*settings == "0") return fail(not_ours);
  // The program's own schema has no triggers or views: one in a backup would
  // run code of the file's author inside the program's statements.
  auto code = first_text("SELECT COUNT(*) FROM sqlite_master WHERE type IN ('trigger','view')");
  if (!code) return fail(std::move(code).error());
  if (*code != "0") return fail(not_ours);
  return version;
}

}  // namespace quib::backup
