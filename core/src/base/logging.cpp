#include "base/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/error.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "posix/fd.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLogFileName = "quibos.log";
constexpr const char* kPreviousLogFileName = "quibos.log.1";

// The names written into the file, indexed by log::Level.
constexpr std::string_view kLevelNames[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

// The least severe level that reaches the filter once the logger is installed.
constexpr log::Level kMaxLevel = log::Level::Debug;

// Said on standard error when something other than a regular file stands
// where the log belongs (a FIFO would stall every line, a device is no log).
constexpr const char* kNotRegularWarning =
    "QuibOS: {} is not a regular file; the session goes on without a log file\n";

// Backwards reads of logs_tail go in steps of this many bytes.
constexpr std::size_t kTailChunkBytes = 64 * 1024;
// Put after a line logs_tail cut short.
constexpr std::string_view kCutMark = "…";

// Lines logged while the log file waits for the instance lock are kept in the
// slot up to this many bytes; the start writes only a few.
constexpr std::size_t kHeldBytes = 16 * 1024;

// The log descriptor, the held lines and their mutex. All are trivially
// destructible on purpose: the file stays open until the process exits, and
// a thread that logs while the process exits never meets a destroyed member.
// The slot owns the descriptor; it is closed only under the mutex, by close
// or replace.
struct LogSlot {
  std::mutex mutex;
  int fd = -1;
  bool holding = false;  // lines are kept in `held` until the file opens
  std::size_t held_size = 0;
  char held[kHeldBytes] = {};
};
constinit LogSlot g_slot;
constinit std::atomic<bool> g_installed{false};

void warn_not_regular(const fs::path& path) {
  (void)write_all(STDERR_FILENO, fmt::format(kNotRegularWarning, display_path(path)));
}

// Opens quibos.log in the folder for appending, creating it private to its
// owner (0600); -1 on any failure. Never truncates. Only a regular file is
// used: the open does not wait for a FIFO's reader, and anything else found
// there is refused with a warning on standard error.
int open_log_file(const fs::path& logs_folder) {
  const fs::path path = logs_folder / kLogFileName;
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  struct stat st {};
  if (fd < 0) {
    // A FIFO without a reader (ENXIO), a folder (EISDIR), a socket...
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) warn_not_regular(path);
    return -1;
  }
  const bool examined = ::fstat(fd, &st) == 0;
  if (!examined || !S_ISREG(st.st_mode)) {
    if (examined) warn_not_regular(path);
    ::close(fd);
    return -1;
  }
  // Plain appends from here on.
  (void)::fcntl(fd, F_SETFL, O_APPEND);
  return fd;
}

// Puts fd into the slot, closing the one it replaces, and writes out the held
// lines when it is a file. Caller holds the mutex.
void replace_descriptor(int fd) {
  if (g_slot.fd >= 0) ::close(g_slot.fd);
  g_slot.fd = fd;
  if (g_slot.fd >= 0 && g_slot.held_size > 0)
    (void)write_all(g_slot.fd, std::string_view(g_slot.held, g_slot.held_size));
  g_slot.holding = false;
  g_slot.held_size = 0;
}

void rotate_if_large(const fs::path& logs_folder) {
  const fs::path path = logs_folder / kLogFileName;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size <= kLogRotateBytes) return;
  fs::rename(path, logs_folder / kPreviousLogFileName, ec);  // a failure leaves the old file growing
}

bool enabled(log::Level level, std::string_view target) {
  switch (level) {
    case log::Level::Error:
    case log::Level::Warn:
    case log::Level::Info:
      return true;
    case log::Level::Debug:
    case log::Level::Trace:
      return target.starts_with("quib");
  }
  return false;
}

std::string format_line(std::int64_t seconds, log::Level level, std::string_view target,
                        std::string_view message) {
  return fmt::format("{} {:<5} {}: {}\n", format_utc_timestamp(seconds),
                     kLevelNames[static_cast<std::size_t>(level)], target, message);
}

// Reads exactly buffer.size() bytes at offset; false on an error or when the
// file ended early (it shrank while being read).
bool read_at(int fd, off_t offset, std::string& buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n =
        ::pread(fd, buffer.data() + done, buffer.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void log::write(Level level, std::string_view target, std::string_view message) noexcept {
  try {
    if (!g_installed.load(std::memory_order_acquire)) return;
    if (level > kMaxLevel || !enabled(level, target)) return;
    // The clock and the formatting stay outside the lock.
    const std::string line = format_line(unix_now(), level, target, message);
    std::lock_guard lock(g_slot.mutex);
    // O_APPEND writes; an error drops the rest of the line.
    if (g_slot.fd >= 0) {
      write_all(g_slot.fd, line);
    } else if (g_slot.holding && line.size() <= kHeldBytes - g_slot.held_size) {
      std::copy(line.begin(), line.end(), g_slot.held + g_slot.held_size);
      g_slot.held_size += line.size();
    }
  } catch (...) {
    // Out of memory while formatting: the line is lost, the caller goes on.
  }
}

void hold_log_lines() {
  {
    std::lock_guard lock(g_slot.mutex);
    if (g_slot.fd < 0) g_slot.holding = true;
  }
  g_installed.store(true, std::memory_order_release);
}

void start_logging(const fs::path& logs_folder, LogRotation rotation) {
  if (rotation == LogRotation::Rotate) rotate_if_large(logs_folder);
  {
    std::lock_guard lock(g_slot.mutex);
    replace_descriptor(open_log_file(logs_folder));
  }
  g_installed.store(true, std::memory_order_release);
}

void close_log_file() {
  std::lock_guard lock(g_slot.mutex);
  replace_descriptor(-1);
}

void reopen_log_file(const fs::path& logs_folder) {
  std::lock_guard lock(g_slot.mutex);
  replace_descriptor(open_log_file(logs_folder));
}

Result<void> flush_log() {
  std::lock_guard lock(g_slot.mutex);
  if (g_slot.fd < 0) return {};
  while (::fdatasync(g_slot.fd) < 0) {
    if (errno != EINTR) return fail(CoreError::io_errno(errno));
  }
  return {};
}

std::vector<std::string> logs_tail(const fs::path& logs_folder, std::uint64_t lines) {
  const std::size_t wanted = static_cast<std::size_t>(std::min(lines, kLogsTailMaxLines));
  if (wanted == 0) return {};

  // O_NONBLOCK keeps a FIFO in the file's place from stalling the open.
  const UniqueFd file(::open((logs_folder / kLogFileName).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return {};

  // The text ends before a final line feed, which adds no line.
  std::string last(1, '\0');
  if (!read_at(file.get(), st.st_size - 1, last)) return {};
  const bool final_line_feed = last[0] == '\n';
  const off_t text_end = st.st_size - (final_line_feed ? 1 : 0);

  // Step back from the end in chunks, looking only for line feeds, until the
  // wanted lines have their starts, the file begins, or kLogsTailScanBytes
  // are read. Where the scan stops inside a line, that line is taken from
  // where the scan stopped.
  const off_t scan_floor = text_end > static_cast<off_t>(kLogsTailScanBytes)
                               ? text_end - static_cast<off_t>(kLogsTailScanBytes)
                               : 0;
  std::vector<off_t> starts;  // newest line first
  std::string chunk;
  for (off_t chunk_end = text_end; chunk_end > scan_floor && starts.size() < wanted;) {
    const off_t chunk_start = std::max<off_t>(scan_floor, chunk_end - static_cast<off_t>(kTailChunkBytes));
    chunk.resize(static_cast<std::size_t>(chunk_end - chunk_start));
    if (!read_at(file.get(), chunk_start, chunk)) return {};
    for (std::size_t at = chunk.size(); at > 0 && starts.size() < wanted;) {
      const void* lf = ::memrchr(chunk.data(), '\n', at);
      if (!lf) break;
      at = static_cast<std::size_t>(static_cast<const char*>(lf) - chunk.data());
      starts.push_back(chunk_start + static_cast<off_t>(at) + 1);
    }
    chunk_end = chunk_start;
  }
  if (starts.size() < wanted) starts.push_back(scan_floor);

  std::vector<std::string> result;  // newest first until reversed
  result.reserve(starts.size());
  off_t line_end = text_end;  // of the newest line not yet read
  for (const off_t start : starts) {
    const off_t length = line_end - start;
    const bool ended = line_end < text_end || final_line_feed;
    // Enough bytes to decide the cut; lossy text is never shorter than its bytes.
    std::string bytes(static_cast<std::size_t>(std::min<off_t>(length, kLogsTailLineBytes + 4)), '\0');
    if (!read_at(file.get(), start, bytes)) return {};
    const bool whole = static_cast<off_t>(bytes.size()) == length;
    if (whole && ended && bytes.ends_with('\r')) bytes.pop_back();
    std::string text = lossy_utf8(bytes);
    if (!whole || text.size() > kLogsTailLineBytes) {
      std::size_t cut = kLogsTailLineBytes;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      text.resize(cut);
      text += kCutMark;
    }
    result.push_back(std::move(text));
    line_end = start - 1;  // the line feed before this line ends the one before
  }
  std::reverse(result.begin(), result.end());
  return result;
}

void reset_logging_for_tests() {
  g_installed.store(false, std::memory_order_release);
  std::lock_guard lock(g_slot.mutex);
  g_slot.held_size = 0;
  replace_descriptor(-1);
}

}  // namespace quib
