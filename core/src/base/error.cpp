/*
 * Builds the core's errors and turns them into the sentences users read. The CoreError factories
 * store raw parts under a kind and display() words them later, so a factory and its case there
 * must agree on which fields are filled. Paths go through display_path first, since Linux file
 * names may hold bytes that are not UTF-8. The clock reading at the end is independent of the
 * errors.
 */
#include "base/error.hpp"

#include "base/utf8.hpp"

#include <fmt/format.h>

#include <cstring>
#include <ctime>

namespace quib {

// The message stays empty because text() looks up the description when asked. Code 0 would select
// that empty message instead.
IoError IoError::from_errno(int code) {
  return IoError{code, {}};
}

IoError IoError::custom(std::string message) {
  return IoError{0, std::move(message)};
}

std::string IoError::text() const {
  // Zero marks an error with its own words; code 2 gives "No such file or directory (os error 2)"
  // in the C locale.
  if (os_code == 0) return message;
  char buffer[256];
  // The GNU strerror_r returns the description, which may not be in buffer.
  const char* description = strerror_r(os_code, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", description, os_code);
}

std::string display_path(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

CoreError CoreError::no_portable_folder(std::string message) {
  return CoreError(Kind::NoPortableFolder, std::move(message));
}

CoreError CoreError::folder_not_writable(const std::filesystem::path& folder, IoError error) {
  // The folder goes into text_ and the cause into io_; display() needs both.
  CoreError e(Kind::FolderNotWritable, display_path(folder));
  e.io_ = std::move(error);
  return e;
}

CoreError CoreError::already_running(const std::filesystem::path& root) {
  return CoreError(Kind::AlreadyRunning, display_path(root));
}

CoreError CoreError::newer_layout(std::uint64_t found, std::uint32_t supported) {
  // text_ stays empty, as the sentence is made from the two numbers.
  CoreError e(Kind::NewerLayout, {});
  e.found_ = found;
  e.supported_ = supported;
  return e;
}

CoreError CoreError::database(std::string engine_text) {
  return CoreError(Kind::Database, std::move(engine_text));
}

CoreError CoreError::io(IoError error) {
  CoreError e(Kind::Io, {});
  e.io_ = std::move(error);
  return e;
}

CoreError CoreError::invalid_data(std::string json_error) {
  return CoreError(Kind::InvalidData, std::move(json_error));
}

CoreError CoreError::plain(std::string sentence) {
  return CoreError(Kind::Plain, std::move(sentence));
}

CoreError CoreError::not_found(std::string what) {
  return CoreError(Kind::NotFound, std::move(what));
}

CoreError CoreError::unavailable(std::string what) {
  return CoreError(Kind::Unavailable, std::move(what));
}

// operator== compares this text, so a new field that should tell two errors of one kind apart has
// to appear in the sentence.
std::string CoreError::display() const {
  switch (kind_) {
    case Kind::NoPortableFolder:
      return "QuibOS could not determine its portable folder. " + text_;
    case Kind::FolderNotWritable:
      return fmt::format(
          "The QuibOS folder {} is not writable ({}). If the drive is write-protected or mounted read-only, "
          "QuibOS cannot save your data.",
          text_, io_.text());
    case Kind::AlreadyRunning:
      return fmt::format(
          "Another QuibOS session is already running from {}. Close it before starting a new one.", text_);
    case Kind::NewerLayout:
      return fmt::format(
          "This QuibOS drive was created by a newer version (layout {}, this build supports {}). Update "
          "QuibOS.AppImage on the drive.",
          found_, supported_);
    case Kind::Database:
      return "Database error: " + text_;
    case Kind::Io:
      return "I/O error: " + io_.text();
    case Kind::InvalidData:
      return "Invalid data: " + text_;
    case Kind::Plain:
      return text_;
    case Kind::NotFound:
      return "Not found: " + text_;
    case Kind::Unavailable:
      return "Not available on this system: " + text_;
  }
  // Reached only when kind_ holds none of the enumerators. Without a default case the compiler can
  // warn about a new kind that has no sentence.
  return text_;
}

std::int64_t unix_seconds(std::int64_t tv_sec) {
  return tv_sec < 0 ? 0 : tv_sec;
}

std::int64_t unix_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return unix_seconds(now.tv_sec);
}

}  // namespace quib
