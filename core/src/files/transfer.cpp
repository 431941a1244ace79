/*
 * Copies or moves a list of items into a folder as one cancellable job, and reports which names
 * already exist there. files_transfer runs check_request and registers a job only once that
 * passes; run_job then measures, checks the space, transfers item by item and flushes. The steps
 * share one TransferProgress with the totals, failures, created paths and cancel state, from which
 * the result is built. Trouble with a single item is recorded and the rest goes on, while a
 * refused request, too little space or a file too large for FAT is returned as an error.
 */
#include "files/transfer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "files/copy_engine.hpp"
#include "files/paths.hpp"
#include "files/preview.hpp"
#include "host/mounts.hpp"
#include "store/activity.hpp"

namespace quib {

namespace fs = std::filesystem;

void to_json(nlohmann::ordered_json& out, const TransferResult& result) {
  out = nlohmann::ordered_json::object();
  out["jobId"] = result.job_id;
  out["op"] = result.op;
  out["done"] = result.done;
  out["skipped"] = result.skipped;
  out["failures"] = nlohmann::ordered_json::array();
  for (const FileFailure& failure : result.failures) {
    nlohmann::ordered_json item;
    to_json(item, failure);
    out["failures"].push_back(std::move(item));
  }
  out["cancelled"] = result.cancelled;
  out["created"] = result.created;
  out["bytes"] = result.bytes;
}

Result<std::vector<std::string>> files_conflicts(const FilesService&, const std::vector<std::string>& sources,
                                                 std::string_view dest) {
  const fs::path folder = TRY(resolve_folder(dest));
  std::vector<fs::path> resolved;
  // All sources are resolved before any is compared, so one bad path gives an error and not a
  // partial list.
  for (const std::string& text : sources) resolved.push_back(TRY(resolve_user_path(text)));
  std::vector<std::string> names;
  for (const fs::path& source : resolved) {
    // An item already in the destination is no conflict: run_job skips it in a move and gives its
    // copy a new name.
    if (normal_path(source.parent_path()) == folder) continue;
    const std::optional<std::string_view> name = last_name(source.native());
    if (!name) continue;
    struct stat st {};
    // lstat also finds a link whose target is gone, which occupies the name just the same.
    if (::lstat((folder / *name).c_str(), &st) == 0) names.push_back(lossy_utf8(*name));
  }
  return names;
}

namespace {

// One item to transfer. run_job clears needs_copy for a move that needs no copying, which sends
// the item to move_entry and leaves it out of the measuring.
struct Source {
  fs::path path;
  bool needs_copy = true;
};

bool is_fat(std::string_view type) {
  return type == "vfat" || type == "msdos" || type == "fat";
}

// The checks before the job starts; the resolved destination and sources.
Result<void> check_request(const FilesService& files, const TransferRequest& request, fs::path& dest,
                           std::vector<Source>& sources, std::unordered_set<fs::path>& mounts) {
  // The output parameters are filled step by step, so after an error they may hold part of the
  // request; files_transfer uses them only on success.
  dest = TRY(resolve_folder(request.dest));
  mounts = mount_points(files.mounts());
  if (protection_of(files.context(), dest, mounts) == Protection::ReadOnly)
    return fail(read_only_refusal(dest));
  if (::access(dest.c_str(), W_OK) != 0) {
    return fail(
        CoreError::plain(fmt::format("You don't have permission to add files to “{}”.", display_name(dest))));
  }
  const bool move = request.op == "move";
  for (const std::string& text : request.sources) {
    fs::path source = TRY(resolve_user_path(text));
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0)
      return fail(file_error("open", source, IoError::from_errno(errno)));
    // Only a move takes the source away, so a copy may read from places that can't be modified.
    if (move) TRY(guard_modifiable(files.context(), source, mounts));
    // Moving or copying /a/b into /a/b/c is refused, while /a as the destination passes. A link to
    // a folder isn't a folder to lstat, so it is exempt.
    if (S_ISDIR(st.st_mode) && starts_with_path(dest.native(), normal_path(source).native())) {
      return fail(CoreError::plain(
          fmt::format("“{}” can't be {} into itself.", display_name(source), move ? "moved" : "copied")));
    }
    sources.push_back({std::move(source), true});
  }
  return {};
}

// Counts the items and bytes of a tree with a stack of its own; the size of
// the largest file goes to largest. Entries are examined from their
// folder's descriptor; links are counted, never followed.
void measure(TransferProgress& progress, const fs::path& root, std::uint64_t& largest) {
  // Folders, links and special files count as items, but only regular files add bytes and compete
  // for the largest size.
  auto count = [&](const struct stat& st) {
    ++progress.counts.total_items;
    if (S_ISREG(st.st_mode)) {
      const auto size = static_cast<std::uint64_t>(st.st_size);
      progress.counts.total_bytes += size;
      largest = std::max(largest, size);
    }
  };
  struct stat st {};
  // An item that can't be examined adds nothing to the totals and is no error at this stage.
  if (::lstat(root.c_str(), &st) != 0) return;
  count(st);
  if (!S_ISDIR(st.st_mode)) return;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      continue;
    }
    while (const dirent* entry = ::readdir(dir)) {
      // Returning early leaves the totals incomplete; run_job tests for the cancel before it uses
      // them.
      if (progress.is_cancelled()) {
        ::closedir(dir);
        return;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      count(st);
      if (S_ISDIR(st.st_mode)) stack.push_back(folder / name);
    }
    ::closedir(dir);
  }
}

// The job from its start to its result; an error is the space or FAT32
// refusal.
Result<void> run_job(const FilesService& files, const TransferRequest& request, const fs::path& dest,
                     std::vector<Source>& sources, TransferProgress& progress) {
  const bool move = request.op == "move";
  const std::optional<dev_t> dest_device = path_device(dest);
  std::uint64_t largest = 0;
  for (Source& source : sources) {
    if (progress.is_cancelled()) break;
    if (move) {
      const std::optional<dev_t> device = path_device(source.path);
      // A source on the destination's device goes to move_entry. So does every source when the
      // destination's device is unknown; if only the source's is unknown, the item is copied.
      if (!dest_device || (device && *device == *dest_device)) {
        source.needs_copy = false;
        // The whole tree counts as one item without bytes, so a move within a file system asks for
        // no free space.
        ++progress.counts.total_items;
      }
    }
    if (source.needs_copy) measure(progress, source.path, largest);
    progress.send_progress_now("scanning");
  }
  if (progress.is_cancelled()) return {};

  // This and the FAT test come before anything is written, so a refused job leaves the destination
  // as it was. When the free space can't be read, the test is passed over.
  if (const std::optional<DiskSpace> space = disk_space(dest);
      space && progress.counts.total_bytes > space->free_bytes) {
    return fail(CoreError::plain(fmt::format("Not enough space in “{}”: this needs {}, but only {} is free.",
                                             display_name(dest), format_size(progress.counts.total_bytes),
                                             format_size(space->free_bytes))));
  }
  // The limit is 2^32 - 1 bytes, the largest length FAT's 32-bit size field can hold. Items that
  // need no copy leave largest at 0 and pass.
  if (const std::optional<StorageInfo> storage = storage_for_path(dest, files.mounts());
      storage && is_fat(storage->fs_type) && largest > 4'294'967'295ULL) {
    return fail(
        CoreError::plain("This drive uses FAT32, which can't store files larger than 4 GB. Reformat it as "
                         "exFAT to copy this."));
  }

  progress.phase = move ? "moving" : "copying";
  for (const Source& source : sources) {
    if (progress.is_cancelled()) break;
    const std::optional<std::string_view> name = last_name(source.path.native());
    if (!name) continue;
    fs::path target = dest / *name;
    const bool same_folder = normal_path(source.path.parent_path()) == dest;
    // The item is already where it should go, so it counts as skipped under every policy.
    if (move && same_folder) {
      ++progress.skipped;
      continue;
    }
    bool replace = false;
    struct stat st {};
    const bool exists = ::lstat(target.c_str(), &st) == 0;
    // A copy into the item's own folder finds the item itself as the target. Forcing a new name
    // here keeps "replace" from being applied to the source.
    bool keep_both = !move && same_folder;
    if (exists && !keep_both) {
      if (request.policy == "replace") {
        replace = true;
      } else if (request.policy == "keepBoth") {
        keep_both = true;
      } else {
        // Any policy other than "replace" and "keepBoth" ends here and leaves the existing item
        // alone.
        ++progress.skipped;
        continue;
      }
    }
    if (keep_both) target = keep_both_name(dest, lossy_utf8(*name));

    // Copying and moving report trouble through the failure list, so a length unchanged since this
    // point is what marks the item as done.
    const std::size_t failures_before = progress.failures.size();
    if (!move) {
      copy_entry(progress, source.path, target, replace);
    } else if (source.needs_copy) {
      std::vector<fs::path> copied;
      progress.copied_sources = &copied;
      copy_entry(progress, source.path, target, replace);
      // The vector is local to this block, so the pointer must be cleared before the block ends.
      progress.copied_sources = nullptr;
      // The originals go only after a copy without failures or a cancel; otherwise they all stay.
      // A failed removal is recorded too, which keeps the item out of done.
      if (progress.failures.size() == failures_before && !progress.is_cancelled()) {
        if (IoOutcome removed = remove_copied(copied); !removed) {
          progress.record_failure(source.path, original_not_removed(removed.error()));
        }
      }
    } else {
      move_entry(progress, source.path, target);
    }
    if (progress.failures.size() == failures_before && !progress.is_cancelled()) {
      ++progress.done;
      progress.created.push_back(lossy_utf8(target.native()));
    }
  }

  // A move within one file system may copy no bytes and still change folders, so it is flushed
  // regardless. The step also runs after a cancel, for what was written until then.
  if (progress.bytes > 0 || move) {
    progress.send_progress_now("syncing");
    // Each file system written is flushed once: the destination's, and for a
    // move those the sources left.
    std::map<dev_t, fs::path> to_flush;
    std::vector<fs::path> folders{dest};
    if (move) {
      for (const Source& source : sources) folders.push_back(source.path.parent_path());
    }
    bool dest_failed = false;
    for (const fs::path& folder : folders) {
      const std::optional<dev_t> device = path_device(folder);
      // Moving two items from one other drive lists three folders but flushes twice. A folder
      // whose device is unknown can't be matched and is flushed by itself.
      if (device && to_flush.contains(*device)) continue;
      if (device) to_flush.emplace(*device, folder);
      // At most one flush failure is recorded, under the destination's path, and the remaining
      // folders are still flushed.
      if (Result<void> synced = sync_filesystem(folder); !synced && !dest_failed) {
        dest_failed = true;
        progress.record_io_failure(dest, synced.error().io_error());
      }
    }
  }
  return {};
}

// A cancel outranks failures, so a cancelled job with failed items gives "cancelled". Skipped
// items alone still give "ok".
std::string_view outcome_of(const Result<TransferResult>& result) {
  if (!result) return "failed";
  if (result->cancelled) return "cancelled";
  return result->failures.empty() ? "ok" : "partial";
}

}  // namespace

Result<TransferResult> files_transfer(FilesService& files, Db& db, const TransferRequest& request,
                                      const FileJobSink& sink, const MonotonicClock& clock) {
  const std::string action = request.op == "move" ? "file.move" : "file.copy";
  const std::string detail = fmt::format("{} → {}", and_n_more(request.sources), request.dest);

  fs::path dest;
  std::vector<Source> sources;
  std::unordered_set<fs::path> mounts;
  // A refused request is logged but gets no job id, and the sink hears nothing of it.
  if (Result<void> checked = check_request(files, request, dest, sources, mounts); !checked) {
    (void)log_action(db, "user", action, detail, "failed");
    return fail(checked.error());
  }

  const FileJobs::Registered job = files.register_job();
  // Sent before any progress, so the receiver knows the id first.
  if (sink) sink(started_event(job.id));
  TransferProgress progress(job.cancel, sink, clock);
  progress.protect = &files.context();
  progress.mount_points = std::move(mounts);

  // TRY returns only from this lambda, so a refusal by run_job still reaches the log entry and
  // finish_job below.
  Result<TransferResult> result = [&]() -> Result<TransferResult> {
    TRY(run_job(files, request, dest, sources, progress));
    TransferResult done;
    done.job_id = job.id;
    done.op = request.op;
    done.done = progress.done;
    done.skipped = progress.skipped;
    // The lists are moved out, so progress must not be read for them after this.
    done.failures = std::move(progress.failures);
    done.cancelled = job.cancel->load();
    done.created = std::move(progress.created);
    done.bytes = progress.bytes;
    return done;
  }();
  (void)log_action(db, "user", action, detail, outcome_of(result));
  files.finish_job(job.id);
  return result;
}

}  // namespace quib
