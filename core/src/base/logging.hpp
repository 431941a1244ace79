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

// Starts the session's log in the given logs folder: moves a quibos.log larger
// than kLogRotateBytes to quibos.log.1 (replacing the previous one), opens
// quibos.log for appending and installs the logger. The logger is installed
// once per process; a later call only replaces the open file.
void start_logging(const std::filesystem::path& logs_folder);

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
// The file is read backwards only as far as those lines need. Empty when the file is
// missing or unreadable; quibos.log.1 is never read.
std::vector<std::string> logs_tail(const std::filesystem::path& logs_folder, std::uint64_t lines);

// For tests: closes the file and uninstalls the logger, so that the next
// start_logging begins as in a new process.
void reset_logging_for_tests();

}  // namespace quib
