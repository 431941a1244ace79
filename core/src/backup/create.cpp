/*
 * Builds one backup archive from a snapshot of the database and a planned list of files.
 * create_backup walks the chosen folders, has the database write a copy of itself, and checks the
 * summed sizes against the drive's limits before any archive byte is written. write_backup_archive
 * then streams manifest, database and files into a hidden part file and syncs it, and a rename
 * gives it the name that listings show. The database copy is removed on both success and failure
 * of the writing. Progress reports carry the same planned sizes throughout.
 */
#include "backup/create.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>

#include "backup/unpack.hpp"
#include "base/clean_text.hpp"
#include "base/logging.hpp"
#include "base/utf8.hpp"
#include "posix/fd.hpp"
#include "store/db.hpp"
#include "zip/writer.hpp"

namespace quib::backup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quib_core::backup";
constexpr std::int64_t kThrottleNs = 120'000'000;
constexpr std::size_t kCopyChunk = 256 * 1024;
constexpr std::uint64_t kWritebackStep = 8 << 20;

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// A system error keeps its errno; the writer's own reason is used when there is none.
CoreError zip_error(const zip::Error& error) {
  if (error.os_error != 0) return CoreError::io_errno(error.os_error);
  return CoreError::plain("couldn't write the backup: " + error.reason);
}

// The archive's writer, which also starts the drive writing what it was
// given every few megabytes, so that the final sync has little left to wait
// for.
struct ArchiveOut {
  zip::Writer writer;
  std::uint64_t flushed = 0;

  void start_writeback() {
    const std::uint64_t written = writer.offset();
    // The range is counted from the last start, not from fixed steps: at offset 9 MiB with nothing
    // flushed, 9 MiB are started, and the next start waits for offset 17 MiB. The call's result is
    // ignored because the final fsync is what decides whether the data arrived.
    if (written - flushed < kWritebackStep) return;
    (void)::sync_file_range(writer.fd(), static_cast<off_t>(flushed), static_cast<off_t>(written - flushed),
                            SYNC_FILE_RANGE_WRITE);
    flushed = written;
  }
};

// Copies the whole open file into the current entry.
Result<void> copy_into(ArchiveOut& out, int fd) {
  std::string buffer(kCopyChunk, '\0');
  for (;;) {
    // Reads to the end of the file, not to the size seen by the walk, so a file that grew since
    // then is copied as it is now. A read interrupted by a signal is repeated.
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(CoreError::io_errno(errno));
    }
    if (got == 0) return {};
    if (auto wrote = out.writer.write(std::string_view(buffer.data(), static_cast<std::size_t>(got))); !wrote)
      return fail(zip_error(wrote.error()));
    out.start_writeback();
  }
}

// Syncs the folder that holds a name just renamed, so the name survives a
// pulled drive; a failure only costs that guarantee.
void sync_folder(const fs::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)fsync_retrying(dir.get());
}

}  // namespace

nlohmann::ordered_json progress_json(const BackupProgress& progress) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["phase"] = progress.phase;
  out["doneBytes"] = progress.done_bytes;
  out["totalBytes"] = progress.total_bytes;
  out["current"] = progress.current;
  return out;
}

std::int64_t ProgressThrottle::steady_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The last sent report starts one second in the past, so the first one goes.
ProgressThrottle::ProgressThrottle(Clock clock)
    : clock_(std::move(clock)), last_sent_(clock_() - 1'000'000'000) {}

bool ProgressThrottle::admit(const BackupProgress& progress) {
  // The lock makes the test and the update of last_sent_ one step, so two threads can't both pass
  // on the same old time.
  std::lock_guard lock(mutex_);
  const std::int64_t now = clock_();
  // A dropped report leaves last_sent_ alone, so a steady stream still gets through: after one
  // sent at 0 ms, a "files" report at 100 ms is dropped and one at 130 ms goes.
  if ((progress.phase == "files" || progress.phase == "unpacking") && now - last_sent_ < kThrottleNs)
    return false;
  last_sent_ = now;
  return true;
}

// The names serve both as folders under the root and as the first part of entry names, and
// restore_backup walks the same list to put folders back. The key vault is missing here because it
// is a single file, handled separately by both sides.
std::vector<std::string_view> backup_folders(const Include& include) {
  std::vector<std::string_view> folders;
  if (include.conversations) folders.push_back("conversations");
  if (include.themes) folders.push_back("themes");
  if (include.plugins) folders.push_back("plugins");
  if (include.files) folders.push_back("files");
  return folders;
}

void collect_backup_files(const fs::path& base, const fs::path& dir, std::vector<BackupFile>& list) {
  std::unique_ptr<DIR, CloseDir> listing(::opendir(dir.c_str()));
  // A folder that doesn't exist or can't be opened adds nothing and is no error.
  if (!listing) return;
  const int dir_fd = ::dirfd(listing.get());
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    struct stat st {};
    // Links are examined themselves, not their targets, so they fail both type tests below. This
    // also keeps the recursion from running in a circle through a link to a parent folder.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string name = lossy_utf8(raw);
    // Tested before the recursion, so a folder with such a name is passed over with everything in
    // it.
    if (name.starts_with(".Trash") || name.starts_with(".quibos-part") || name.ends_with(".part")) continue;
    const bool file = S_ISREG(st.st_mode);
    if (!file && !S_ISDIR(st.st_mode)) continue;
    const fs::path path = dir / raw;
    // With base /r/files, the path /r/files/a/b.txt becomes a/b.txt; create_backup puts the folder
    // name in front later.
    std::string relative = path.lexically_relative(base).native();
    // A restore refuses a name it could not put back exactly where it was;
    // such a file is left out here rather than making the whole backup
    // unrestorable.
    if (!is_valid_utf8(raw) || raw.find_first_of("\\:") != std::string_view::npos ||
        unsafe_entry_name(base.filename().native() + "/" + relative)) {
      log::warn(kTarget, "backup: skipped {} (its name can't be restored)",
                lossy_utf8(base.filename().native() + "/" + relative));
      continue;
    }
    // The same base is handed down, so names from deeper levels stay relative to the top folder.
    if (file)
      list.push_back(BackupFile{path, std::move(relative), static_cast<std::uint64_t>(st.st_size)});
    else
      collect_backup_files(base, path, list);
  }
}

Result<void> write_backup_archive(const fs::path& temp_path, const Manifest& manifest,
                                  const fs::path& db_copy, std::uint64_t db_size,
                                  const std::vector<BackupFile>& files, const ProgressFn& progress,
                                  std::uint64_t total) {
  // O_EXCL makes an existing file of this name an error instead of writing into it.
  const int fd = ::open(temp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(CoreError::io_errno(errno));
  ArchiveOut out{zip::Writer(fd)};
  zip::Writer& writer = out.writer;

  // Each entry runs through begin, write and end before the next one begins, and finish follows
  // the last.
  if (auto begun = writer.begin(kManifestEntry, zip::Method::deflated); !begun)
    return fail(zip_error(begun.error()));
  if (auto wrote = writer.write(manifest_text(manifest)); !wrote) return fail(zip_error(wrote.error()));
  if (auto ended = writer.end(); !ended) return fail(zip_error(ended.error()));

  {
    UniqueFd copy(::open(db_copy.c_str(), O_RDONLY | O_CLOEXEC));
    if (!copy) return fail(CoreError::io_errno(errno));
    if (auto begun = writer.begin(kDatabaseEntry, zip::Method::deflated); !begun)
      return fail(zip_error(begun.error()));
    TRY(copy_into(out, copy.get()));
    if (auto ended = writer.end(); !ended) return fail(zip_error(ended.error()));
  }

  // The database is already in the archive, so counting starts at its size: with a 10 MB database
  // and a first file of 5 MB, the reports show 10 and then 15.
  std::uint64_t done = db_size;
  for (const BackupFile& file : files) {
    progress(BackupProgress{"files", done, total, file.name});
    // O_NOFOLLOW refuses a file that was replaced by a link after the walk. A file that vanished
    // in the meantime is also just skipped, since the entry hasn't begun yet.
    UniqueFd in(::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) {
      log::warn(kTarget, "backup: skipped unreadable {}", file.name);
      continue;
    }
    const auto method = stored_without_compression(file.name) ? zip::Method::stored : zip::Method::deflated;
    if (auto begun = writer.begin(file.name, method); !begun) return fail(zip_error(begun.error()));
    TRY(copy_into(out, in.get()));
    if (auto ended = writer.end(); !ended) return fail(zip_error(ended.error()));
    // Adds the planned size, not the bytes copied, because total is the sum of the same planned
    // sizes.
    done += file.size;
  }

  // finish has to come before the sync, so that what it writes is on the drive too.
  if (auto finished = writer.finish(); !finished) return fail(zip_error(finished.error()));
  if (const int error = fsync_retrying(writer.fd()); error != 0) return fail(CoreError::io_errno(error));
  return {};
}

Result<BackupInfo> create_backup(const Layout& layout, Db& db, const Include& include, std::string_view kind,
                                 std::string_view note, bool fat32, const ProgressFn& progress,
                                 const BackupHost& host) {
  const fs::path backups = layout.backups();
  const fs::path tmp = layout.cache_tmp();
  std::error_code ec;
  for (const fs::path& folder : {backups, tmp}) {
    fs::create_directories(folder, ec);
    if (ec) return fail(CoreError::io_errno(ec.value()));
  }

  std::vector<BackupFile> files;
  for (const std::string_view folder : backup_folders(include)) {
    const fs::path base = layout.root() / folder;
    std::vector<BackupFile> found;
    collect_backup_files(base, base, found);
    for (BackupFile& file : found) {
      // The file a/b.txt of the folder "files" becomes the entry files/a/b.txt.
      file.name = std::string(folder) + "/" + file.name;
      files.push_back(std::move(file));
    }
  }
  // A missing vault is left out without an error, though the manifest still says it was asked for.
  if (include.key_vault) {
    const fs::path vault = layout.vault_file();
    struct stat st {};
    if (::stat(vault.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      files.push_back(BackupFile{vault, std::string(kVaultEntry), static_cast<std::uint64_t>(st.st_size)});
  }

  progress(BackupProgress{"database", 0, 0, "Database"});
  const fs::path copy = tmp / ("backup-db-" + std::to_string(::getpid()) + ".db");
  // VACUUM INTO refuses a target that already has content, so a leftover under the same process id
  // has to go first. Finding none is the normal case.
  if (::unlink(copy.c_str()) != 0 && errno != ENOENT) return fail(CoreError::io_errno(errno));
  // The path is bound as SQL text below, which has to be valid UTF-8.
  if (!is_valid_utf8(copy.native())) return fail(CoreError::plain("backup path isn't valid text"));
  {
    // The braces end the lock as soon as the copy is made, so other users of the database don't
    // wait while the archive is written.
    auto guard = TRY(db.lock());
    // SQLite writes a consistent snapshot here; copying the live file byte by byte could catch it
    // in the middle of a change.
    auto vacuum = TRY(guard.prepare("VACUUM INTO ?1"));
    vacuum.bind(1, copy.native());
    TRY(vacuum.run());
  }
  // From here on each way out has to call this, or the copy stays in the temporary folder.
  const auto drop_copy = [&copy] { (void)::unlink(copy.c_str()); };

  struct stat copied {};
  if (::stat(copy.c_str(), &copied) != 0) {
    // Saved first, because the unlink in drop_copy may overwrite errno.
    const int error = errno;
    drop_copy();
    return fail(CoreError::io_errno(error));
  }
  const auto db_size = static_cast<std::uint64_t>(copied.st_size);
  std::uint64_t total = db_size;
  for (const BackupFile& file : files) total += file.size;

  // total counts sizes before compression, so the check can refuse a backup that would have fitted
  // once deflated.
  if (fat32 && total >= kFatLimit) {
    drop_copy();
    return fail(CoreError::plain(
        "this backup would be larger than 4 GB, which a FAT32 drive can't store in one file. "
        "Leave out My files, or back them up separately."));
  }
  // When the free space can't be told, the check is skipped. The message includes the spare room:
  // a total of 100 MiB is reported as about 164 MB.
  if (const auto space = host.space(layout.root()); space && space->free_bytes < total + kSpareBytes) {
    drop_copy();
    return fail(
        CoreError::plain("there isn't enough free space on the drive for this backup (it needs about " +
                         std::to_string(total / 1048576 + 64) + " MB)"));
  }

  const std::int64_t now = host.now();
  // A second backup within the same second finds the plain name taken and gets the one ending in
  // -2.
  const std::string name = choose_backup_name(backup_stamp(now), [&backups](const std::string& candidate) {
    struct stat st {};
    return ::stat((backups / candidate).c_str(), &st) == 0;
  });
  const fs::path final_path = backups / name;
  // The leading dot and the .part ending keep an unfinished archive out of list_backups. It lies
  // in the same folder as the final name, so the rename stays within one file system and replaces
  // no data by copying.
  const fs::path temp_path = backups / ("." + name + ".part");

  // The count is the planned files plus one for the database. The manifest is the first entry,
  // written before the files are opened, so both totals describe the plan and include a file that
  // is skipped later.
  const Manifest manifest{kFormatVersion,
                          std::string(kAppVersion),
                          now,
                          static_cast<std::uint64_t>(kSchemaVersion),
                          std::string(kind),
                          include,
                          files.size() + 1,
                          total,
                          clean_text(note, 200)};
  auto written = write_backup_archive(temp_path, manifest, copy, db_size, files, progress, total);
  drop_copy();
  if (!written) {
    (void)::unlink(temp_path.c_str());
    return fail(std::move(written).error());
  }
  // The data is already synced at this point, so the visible name doesn't get ahead of the
  // contents.
  if (::rename(temp_path.c_str(), final_path.c_str()) != 0) return fail(CoreError::io_errno(errno));
  sync_folder(backups);

  // Reports total as done even if skipped files left the running count lower.
  progress(BackupProgress{"done", total, total, ""});
  return describe_backup(final_path, "drive");
}

}  // namespace quib::backup
