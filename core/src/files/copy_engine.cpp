#include "files/copy_engine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "files/naming.hpp"
#include "files/paths.hpp"

namespace quib {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 1 << 20;

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// The names in a folder in listing order, without "." and "..".
std::expected<std::vector<std::string>, IoError> list_names(const fs::path& folder) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) return std::unexpected(IoError::from_errno(errno));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return std::unexpected(IoError::from_errno(errno));
  return names;
}

// False (with the failure recorded) when target lies at or inside QuibOS's
// own data.
bool may_write(TransferProgress& progress, const fs::path& target) {
  if (!progress.protect) return true;
  if (protection_of(*progress.protect, target, progress.mount_points) != Protection::ReadOnly) return true;
  std::string sentence = read_only_refusal(target).display();
  if (!sentence.empty() && sentence.back() == '.') sentence.pop_back();
  progress.record_failure(target, sentence);
  return false;
}

void note_copied(TransferProgress& progress, const fs::path& source) {
  if (progress.copied_sources) progress.copied_sources->push_back(source);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      (void)reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now; false with errno set when the close failed.
  bool reset() {
    if (fd_ < 0) return true;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Gives a file made with O_TMPFILE the name `at`, never over anything
// (EEXIST when something is there): through the descriptor itself where
// this process may do that, else through its /proc link.
IoOutcome link_unnamed(TransferProgress& progress, int fd, const fs::path& at) {
  if (progress.link_by_descriptor) {
    if (::linkat(fd, "", AT_FDCWD, at.c_str(), AT_EMPTY_PATH) == 0) return {};
    if (errno != ENOENT && errno != EPERM) return std::unexpected(IoError::from_errno(errno));
    // Refused (or no such thing on this system): /proc from now on.
    progress.link_by_descriptor = false;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, at.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  return std::unexpected(IoError::from_errno(errno));
}

// `fresh`: the target's folder was made by this copy, so nothing can be in
// the way unless something appeared there since, which the final naming,
// never over anything, still finds.
void copy_file(TransferProgress& progress, const fs::path& source, const struct stat& source_st,
               const fs::path& target, bool replace, bool fresh) {
  struct stat target_st {};
  const bool target_exists = !fresh && ::lstat(target.c_str(), &target_st) == 0;
  if (target_exists && S_ISDIR(target_st.st_mode)) return progress.record_failure(target, kFolderInTheWay);
  if (target_exists && !replace) return progress.record_failure(target, kAlreadyExists);
  const fs::path parent = target.parent_path();
  if (parent.empty() || parent == target) {
    if (progress.copied_sources) progress.record_failure(source, kSomethingInTheWay);
    return;
  }
  if (!may_write(progress, target)) return;

  // The new file is made without a name in the target's folder where the
  // file system can (nothing half-written ever has a name, and a crash
  // leaves nothing behind) and is named once complete; elsewhere it is
  // written under a temporary name beside the target and renamed.
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return progress.record_io_failure(source, IoError::from_errno(errno));
  Fd out(::open(parent.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  const bool unnamed = static_cast<bool>(out);
  fs::path temp;
  bool temp_made = false;
  auto error_path = [&](int code) {
    if (temp_made) (void)::unlink(temp.c_str());
    progress.record_io_failure(source, IoError::from_errno(code));
  };
  if (!unnamed) {
    temp = parent / next_temp_name();
    out = Fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!out) return error_path(errno);
    temp_made = true;
  }

  // The kernel copies each chunk itself where it can (no trip through this
  // process, and a clone where the file system shares blocks); elsewhere the
  // chunk goes through the buffer.
  bool in_kernel = true;
  std::unique_ptr<char[]> buffer;
  for (;;) {
    if (progress.is_cancelled()) {
      in.reset();
      out.reset();
      if (temp_made) (void)::unlink(temp.c_str());
      return;
    }
    ssize_t n = 0;
    if (in_kernel) {
      n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, kChunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                    errno == ETXTBSY || errno == EBADF)) {
        in_kernel = false;
        continue;
      }
      if (n < 0) return error_path(errno);
    } else {
      if (!buffer) buffer.reset(new char[kChunk]);
      n = ::read(in.get(), buffer.get(), kChunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return error_path(errno);
      if (n > 0 && !write_all(out.get(), buffer.get(), static_cast<std::size_t>(n))) return error_path(errno);
    }
    if (n == 0) break;
    progress.counts.done_bytes += static_cast<std::uint64_t>(n);
    progress.bytes += static_cast<std::uint64_t>(n);
    progress.progress_tick(progress.phase, source);
  }

  (void)::fchmod(out.get(), source_st.st_mode & 07777);
  if (source_st.st_mtim.tv_nsec >= 0 && source_st.st_mtim.tv_nsec < 1'000'000'000) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, source_st.st_mtim};
    (void)::futimens(out.get(), times);
  }
  if (unnamed) {
    // Named at the target when nothing is there; a target to replace gets
    // the new file through a temporary name and a rename.
    bool named = false;
    if (!target_exists) {
      if (IoOutcome linked = link_unnamed(progress, out.get(), target); linked) {
        named = true;
      } else if (linked.error().os_code != EEXIST) {
        return error_path(linked.error().os_code);
      } else if (!replace) {
        return progress.record_failure(target, kAlreadyExists);
      }
    }
    if (!named) {
      temp = parent / next_temp_name();
      if (IoOutcome linked = link_unnamed(progress, out.get(), temp); !linked)
        return error_path(linked.error().os_code);
      temp_made = true;
    }
    if (!out.reset()) {
      const int code = errno;
      if (named) (void)::unlink(target.c_str());
      return error_path(code);
    }
    if (named) {
      in.reset();
      ++progress.counts.done_items;
      note_copied(progress, source);
      return;
    }
  } else if (!out.reset()) {
    return error_path(errno);
  }
  if (replace) {
    if (::rename(temp.c_str(), target.c_str()) != 0) return error_path(errno);
  } else if (IoOutcome renamed = rename_no_replace(temp, target); !renamed) {
    (void)::unlink(temp.c_str());
    if (renamed.error().os_code == EEXIST) return progress.record_failure(target, kAlreadyExists);
    return progress.record_io_failure(source, renamed.error());
  }
  in.reset();
  ++progress.counts.done_items;
  note_copied(progress, source);
}

void copy_link(TransferProgress& progress, const fs::path& source, const fs::path& target, bool replace,
               bool fresh) {
  std::string text(PATH_MAX, '\0');
  const ssize_t n = ::readlink(source.c_str(), text.data(), text.size());
  if (n < 0) return progress.record_io_failure(source, IoError::from_errno(errno));
  text.resize(static_cast<std::size_t>(n));
  struct stat target_st {};
  if (!fresh && ::lstat(target.c_str(), &target_st) == 0) {
    if (!replace || S_ISDIR(target_st.st_mode)) return progress.record_failure(target, kAlreadyExists);
    if (!may_write(progress, target)) return;
    if (::unlink(target.c_str()) != 0) return progress.record_io_failure(target, IoError::from_errno(errno));
  } else if (!may_write(progress, target)) {
    return;
  }
  if (::symlink(text.c_str(), target.c_str()) != 0) {
    return progress.record_io_failure(target, IoError::from_errno(errno));
  }
  ++progress.counts.done_items;
  note_copied(progress, source);
}

// A folder of a copy whose entries are still to be copied.
struct CopyFrame {
  fs::path source;
  fs::path target;
  mode_t mode = 0;
  bool created = false;  // made by this copy, so it gets the source's mode at the end
  std::vector<std::string> names;
  std::size_t next = 0;
};

// Makes or merges into the target folder and lists the source; the frame
// to walk, or none when the folder is done with (its failure recorded).
std::optional<CopyFrame> start_folder(TransferProgress& progress, const fs::path& source,
                                      const struct stat& source_st, const fs::path& target, bool replace,
                                      bool fresh) {
  struct stat target_st {};
  bool created = false;
  if (fresh || ::lstat(target.c_str(), &target_st) != 0) {
    if (!may_write(progress, target)) return std::nullopt;
    if (::mkdir(target.c_str(), 0777) != 0) {
      progress.record_io_failure(target, IoError::from_errno(errno));
      return std::nullopt;
    }
    created = true;
  } else if (!replace || !S_ISDIR(target_st.st_mode)) {
    progress.record_failure(target, kSomethingInTheWay);
    return std::nullopt;
  } else if (!may_write(progress, target)) {
    return std::nullopt;
  }
  ++progress.counts.done_items;
  auto names = list_names(source);
  if (!names) {
    progress.record_io_failure(source, names.error());
    return std::nullopt;
  }
  return CopyFrame{source, target, source_st.st_mode, created, std::move(*names)};
}

// Copies one item; a folder is only started and comes back as the frame
// whose entries the caller goes on with.
std::optional<CopyFrame> copy_one(TransferProgress& progress, const fs::path& source, const fs::path& target,
                                  bool replace, bool fresh) {
  if (progress.is_cancelled()) return std::nullopt;
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) {
    progress.record_io_failure(source, IoError::from_errno(errno));
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) return start_folder(progress, source, st, target, replace, fresh);
  if (S_ISREG(st.st_mode)) {
    copy_file(progress, source, st, target, replace, fresh);
  } else if (S_ISLNK(st.st_mode)) {
    copy_link(progress, source, target, replace, fresh);
  } else {
    progress.record_failure(source, kSpecialFileSkipped);
  }
  return std::nullopt;
}

}  // namespace

// The tree is walked with a stack of its own, not on the call stack, so no
// depth of folders can exhaust the thread's stack. A folder's entries are
// copied in listing order, and the folder gets its final mode after them.
void copy_entry(TransferProgress& progress, const fs::path& source, const fs::path& target, bool replace) {
  std::vector<CopyFrame> stack;
  if (auto top = copy_one(progress, source, target, replace, false)) stack.push_back(std::move(*top));
  while (!stack.empty()) {
    CopyFrame& frame = stack.back();
    if (frame.next < frame.names.size()) {
      // A cancelled copy leaves at once: no folder gets its final mode.
      if (progress.is_cancelled()) return;
      const std::string& name = frame.names[frame.next++];
      auto child = copy_one(progress, frame.source / name, frame.target / name, replace, frame.created);
      if (child) stack.push_back(std::move(*child));
      continue;
    }
    if (frame.created) (void)::chmod(frame.target.c_str(), frame.mode & 07777);
    note_copied(progress, frame.source);
    stack.pop_back();
  }
}

std::string original_not_removed(const IoError& error) {
  return "copied, but the original couldn't be removed: " + describe_io_error(error);
}

IoOutcome remove_copied(const std::vector<fs::path>& copied) {
  for (const fs::path& path : copied) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    const int rc = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
    if (rc != 0) return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

namespace {

// A folder of a merging move whose entries are still to be moved.
struct MoveFrame {
  fs::path source;
  fs::path target;
  std::vector<std::string> names;
  std::size_t next = 0;
};

// Moves one item; a folder merged into an existing folder is only listed and
// comes back as the frame whose entries the caller goes on with.
std::optional<MoveFrame> move_one(TransferProgress& progress, const fs::path& source,
                                  const fs::path& target) {
  if (progress.is_cancelled()) return std::nullopt;
  struct stat target_st {};
  const bool target_exists = ::lstat(target.c_str(), &target_st) == 0;
  struct stat source_st {};
  if (::lstat(source.c_str(), &source_st) != 0) {
    progress.record_io_failure(source, IoError::from_errno(errno));
    return std::nullopt;
  }
  if (!may_write(progress, target)) return std::nullopt;
  if (target_exists) {
    const bool source_dir = S_ISDIR(source_st.st_mode);
    const bool target_dir = S_ISDIR(target_st.st_mode);
    if (source_dir && target_dir) {
      auto names = list_names(source);
      if (!names) {
        progress.record_io_failure(source, names.error());
        return std::nullopt;
      }
      return MoveFrame{source, target, std::move(*names)};
    }
    if (source_dir != target_dir) {
      progress.record_failure(source, kFolderFileClash);
      return std::nullopt;
    }
  }
  int rename_error = 0;
  if (target_exists) {
    if (::rename(source.c_str(), target.c_str()) != 0) rename_error = errno;
  } else if (IoOutcome renamed = rename_no_replace(source, target); !renamed) {
    if (renamed.error().os_code == EEXIST) {
      progress.record_failure(target, kAlreadyExists);
      return std::nullopt;
    }
    rename_error = renamed.error().os_code;
  }
  if (rename_error == 0) {
    ++progress.counts.done_items;
    progress.progress_tick("moving", source);
    return std::nullopt;
  }
  if (rename_error != EXDEV) {
    progress.record_io_failure(source, IoError::from_errno(rename_error));
    return std::nullopt;
  }

  // Across file systems: copy, then remove exactly what was copied, and only
  // when every part of the copy went through.
  const std::size_t failures_before = progress.failures.size();
  std::vector<fs::path> copied;
  std::vector<fs::path>* outer = progress.copied_sources;
  progress.copied_sources = &copied;
  copy_entry(progress, source, target, target_exists);
  progress.copied_sources = outer;
  if (progress.is_cancelled() || progress.failures.size() != failures_before) return std::nullopt;
  if (IoOutcome removed = remove_copied(copied); !removed) {
    progress.record_failure(source, original_not_removed(removed.error()));
  }
  return std::nullopt;
}

}  // namespace

// A merge is walked with a stack of its own, like a copy; each merged source
// folder is removed once its entries were handled, unless something stayed
// in it.
void move_entry(TransferProgress& progress, const fs::path& source, const fs::path& target) {
  std::vector<MoveFrame> stack;
  if (auto top = move_one(progress, source, target)) stack.push_back(std::move(*top));
  while (!stack.empty()) {
    MoveFrame& frame = stack.back();
    if (frame.next < frame.names.size()) {
      const std::string& name = frame.names[frame.next++];
      auto child = move_one(progress, frame.source / name, frame.target / name);
      if (child) stack.push_back(std::move(*child));
      continue;
    }
    (void)::rmdir(frame.source.c_str());
    stack.pop_back();
  }
}

fs::path keep_both_name(const fs::path& folder, std::string_view name) {
  std::string_view stem = name;
  std::string_view extension;
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  for (int n = 2; n <= 9999; ++n) {
    fs::path candidate = folder / fmt::format("{} ({}){}", stem, n, extension);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) return candidate;
  }
  return folder / fmt::format("{} ({}){}", stem, unix_now(), extension);
}

}  // namespace quib
