// The process-wide logging facade and the log file behind it.
//
// Every module logs through quib::log::error/warn/info/debug/trace with a
// target naming the module ("quib_core::lock"). Once start_logging has run,
// the lines that pass the filter are appended to logs/quibos.log on the drive:
// error, warn and info lines of every target, debug lines only of the
// system's own targets (those beginning with "quib"), trace lines never.
// Before that, while the drive is away and when the file cannot be opened,
// lines are dropped. Writing a line never fails and never reports an error.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quib::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// Writes one line when a logger is installed and the level passes its filter.
void write(Level level, std::string_view target, std::string_view message) noexcept;

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Trace, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace quib::log

namespace quib {

// A quibos.log larger than this is rotated at start; one of exactly this size stays.
inline constexpr std::uint64_t kLogRotateBytes = 1048576;
// The most lines logs_tail returns.
inline constexpr std::uint64_t kLogsTailMaxLines = 2000;
// The most bytes of the file's end logs_tail reads to find its lines.
inline constexpr std::uint64_t kLogsTailScanBytes = 16 * 1024 * 1024;
// A line logs_tail returns keeps at most this many bytes of its text, then "…".
inline constexpr std::size_t kLogsTailLineBytes = 64 * 1024;

// Whether start_logging may move a large quibos.log aside. Only the session
// that holds the instance lock rotates: a start refused by the lock appends
// to the running session's log and changes nothing else.
enum class LogRotation { Rotate, Keep };

// Installs the logger before the log file can be opened: the lines logged
// until start_logging are kept in memory (a few kilobytes at most; later ones
// are dropped) and written first into the file it opens.
void hold_log_lines();

// Starts the session's log in the given logs folder: moves a quibos.log larger
// than kLogRotateBytes to quibos.log.1 (replacing the previous one) unless
// told to keep it, opens quibos.log for appending (created 0600; anything but
// a regular file there is refused with a warning on standard error, and lines
// are dropped), writes the held lines and installs the logger. The logger is
// installed once per process; a later call only replaces the open file.
void start_logging(const std::filesystem::path& logs_folder, LogRotation rotation = LogRotation::Rotate);

// Closes the log file (the drive went away); lines are dropped until reopen.
void close_log_file();

// Opens quibos.log in the logs folder again (the drive is back), without
// rotation, replacing whatever was open. Nothing opens when the file cannot be.
void reopen_log_file(const std::filesystem::path& logs_folder);

// Forces what was written onto the drive (data-only sync). Lines are written
// unbuffered, so this is called once, at the end of the session. Fails with
// the system's error when the sync fails; with no file open there is
// nothing to force and it succeeds.
Result<void> flush_log();

// The last min(lines, kLogsTailMaxLines) lines of quibos.log in the logs
// folder, oldest first, without their line ends (a carriage return before a
// line feed is removed too), as text by the lossy UTF-8 rule (base/utf8.hpp).
// The file is read backwards only as far as those lines need, and never more
// than its last kLogsTailScanBytes: a line that begins before them is taken
// from there. A line whose text is longer than kLogsTailLineBytes is cut at a
// character boundary within them and ends with "…". Empty when the file is
// missing or unreadable; quibos.log.1 is never read.
std::vector<std::string> logs_tail(const std::filesystem::path& logs_folder, std::uint64_t lines);

// For tests: closes the file and uninstalls the logger, so that the next
// start_logging begins as in a new process.
void reset_logging_for_tests();

}  // namespace quib
