// The core's one error type and its clock reading.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace quib {

// An I/O error: from the operating system (errno != 0), shown as
// "{description} (os error {n})", or one with a message of its own.
struct IoError {
  int os_code = 0;
  std::string message;

  static IoError from_errno(int code);
  static IoError custom(std::string message);
  std::string text() const;
};

// Nothing, or the I/O error that stopped a file-system step.
using IoOutcome = std::expected<void, IoError>;

// A path's display form: its bytes as text by the lossy UTF-8 rule.
std::string display_path(const std::filesystem::path& path);

class CoreError {
 public:
  // The variant index; the order is fixed.
  enum class Kind : std::uint8_t {
    NoPortableFolder,
    FolderNotWritable,
    AlreadyRunning,
    NewerLayout,
    Database,
    Io,
    InvalidData,
    Plain,
    NotFound,
    Unavailable,
  };

  static CoreError no_portable_folder(std::string message);
  static CoreError folder_not_writable(const std::filesystem::path& folder, IoError error);
  static CoreError already_running(const std::filesystem::path& root);
  static CoreError newer_layout(std::uint64_t found, std::uint32_t supported);
  static CoreError database(std::string engine_text);
  static CoreError io(IoError error);
  static CoreError io_errno(int code) { return io(IoError::from_errno(code)); }
  static CoreError invalid_data(std::string json_error);
  static CoreError plain(std::string sentence);
  static CoreError not_found(std::string what);
  static CoreError unavailable(std::string what);

  Kind kind() const { return kind_; }
  // The sentence the user sees; the only text form of the error.
  std::string display() const;
  // The I/O error of Io and FolderNotWritable (os_code 0 otherwise).
  const IoError& io_error() const { return io_; }

  friend bool operator==(const CoreError& a, const CoreError& b) {
    return a.kind_ == b.kind_ && a.display() == b.display();
  }

 private:
  CoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;  // message, path, engine text or sentence, by kind
  IoError io_;
  std::uint64_t found_ = 0;
  std::uint32_t supported_ = 0;
};

// A value, or the CoreError that stopped it. It is a std::expected in all but
// one way: dropping one unread is a compile warning (an error with -Werror),
// so a failure is never lost by accident; a caller that means to ignore one
// casts it to void.
template <class T>
class [[nodiscard]] Result : public std::expected<T, CoreError> {
  using Base = std::expected<T, CoreError>;

 public:
  using Base::Base;
  Result() = default;
  Result(Base other) : Base(std::move(other)) {}
};

inline std::unexpected<CoreError> fail(CoreError error) {
  return std::unexpected(std::move(error));
}

// Evaluates a Result expression; returns its error from the enclosing
// function, or yields its value.
#define TRY(expr)                                                                         \
  ({                                                                                      \
    auto quib_try_result_ = (expr);                                                       \
    if (!quib_try_result_) return ::std::unexpected(std::move(quib_try_result_).error()); \
    std::move(quib_try_result_).value();                                                  \
  })

// Whole seconds since 1970-01-01 UTC from the wall clock; 0 before 1970.
std::int64_t unix_now();
// The same rule applied to one clock reading.
std::int64_t unix_seconds(std::int64_t tv_sec);

}  // namespace quib
