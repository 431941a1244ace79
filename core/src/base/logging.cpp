#include "base/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

// Backwards reads of logs_tail go in steps of this many bytes.
constexpr std::size_t kTailChunkBytes = 64 * 1024;

// The log descriptor and its mutex. Both are trivially destructible on
// purpose: the file stays open until the process exits, and a thread that
// logs while the process exits never meets a destroyed mutex. The slot owns
// the descriptor; it is closed only under the mutex, by close or replace.
struct LogSlot {
  std::mutex mutex;
  int fd = -1;
};
constinit LogSlot g_slot;
constinit std::atomic<bool> g_installed{false};

// Opens quibos.log in the folder for appending, creating it with 0666 before
// the file-creation mask; -1 on any failure. Never truncates.
int open_log_file(const fs::path& logs_folder) {
  const fs::path path = logs_folder / kLogFileName;
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Puts fd into the slot, closing the one it replaces. Caller holds the mutex.
void replace_descriptor(int fd) {
  if (g_slot.fd >= 0) ::close(g_slot.fd);
  g_slot.fd = fd;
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
    if (g_slot.fd >= 0) write_all(g_slot.fd, line);
  } catch (...) {
    // Out of memory while formatting: the line is lost, the caller goes on.
  }
}

void start_logging(const fs::path& logs_folder) {
  rotate_if_large(logs_folder);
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

  // Read chunks from the end until the text holds more line starts than
  // wanted, or the whole file is read. `breaks` counts line feeds other than
  // a final one: each begins a further line.
  std::vector<std::string> chunks;  // last chunk of the file first
  off_t start = st.st_size;
  bool final_line_feed = false;
  std::size_t breaks = 0;
  while (start > 0 && (chunks.empty() || breaks < wanted)) {
    const std::size_t size = static_cast<std::size_t>(std::min<off_t>(start, kTailChunkBytes));
    start -= static_cast<off_t>(size);
    std::string chunk(size, '\0');
    if (!read_at(file.get(), start, chunk)) return {};
    breaks += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    if (chunks.empty() && chunk.back() == '\n') {
      final_line_feed = true;
      --breaks;
    }
    chunks.push_back(std::move(chunk));
  }
  std::string text;
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) text += *it;
  chunks.clear();

  std::string_view rest(text);
  if (final_line_feed) rest.remove_suffix(1);
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t lf = rest.find('\n');
    std::string_view piece = rest.substr(0, lf);
    const bool ended = lf != std::string_view::npos || final_line_feed;
    if (ended && piece.ends_with('\r')) piece.remove_suffix(1);
    pieces.push_back(piece);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  // When reading stopped inside the file, the first piece may be the end of a
  // longer line; it is never among the last `wanted`, since `breaks` reached
  // `wanted` and so more pieces than that follow.
  const std::size_t first = pieces.size() > wanted ? pieces.size() - wanted : 0;

  std::vector<std::string> result;
  result.reserve(pieces.size() - first);
  for (std::size_t i = first; i < pieces.size(); ++i) result.push_back(lossy_utf8(pieces[i]));
  return result;
}

void reset_logging_for_tests() {
  g_installed.store(false, std::memory_order_release);
  std::lock_guard lock(g_slot.mutex);
  replace_descriptor(-1);
}

}  // namespace quib
