/*
 * Pins what users read for CoreError values: factories are called with sample data, and the kind
 * and full display text are compared. The lossy display of paths and the early return of TRY are
 * checked as well. The last test covers the clock helpers, where unix_seconds turns negative times
 * into 0.
 */
#include "base/error.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace quib {
namespace {

TEST(CoreError, DisplayOfEveryKind) {
  struct Case {
    CoreError error;
    CoreError::Kind kind;
    // Holds the whole message, system part included: EROFS must read as error 30 and ENOENT as
    // error 2, as on Linux.
    std::string text;
  };
  // The second newer_layout row uses 2^64 - 1, which would print as a negative number if the
  // layout passed through a signed 64-bit type.
  const Case cases[] = {
      {CoreError::no_portable_folder("QUIBOS_HOME must be an absolute path."),
       CoreError::Kind::NoPortableFolder,
       "QuibOS could not determine its portable folder. QUIBOS_HOME must be an absolute path."},
      {CoreError::folder_not_writable("/media/stick/QuibOS", IoError::from_errno(EROFS)),
       CoreError::Kind::FolderNotWritable,
       "The QuibOS folder /media/stick/QuibOS is not writable (Read-only file system (os error 30)). If the "
       "drive is write-protected or mounted read-only, QuibOS cannot save your data."},
      {CoreError::already_running("/media/stick/QuibOS"), CoreError::Kind::AlreadyRunning,
       "Another QuibOS session is already running from /media/stick/QuibOS. Close it before starting a new "
       "one."},
      {CoreError::newer_layout(2, 1), CoreError::Kind::NewerLayout,
       "This QuibOS drive was created by a newer version (layout 2, this build supports 1). Update "
       "QuibOS.AppImage on the drive."},
      {CoreError::newer_layout(18446744073709551615ull, 1), CoreError::Kind::NewerLayout,
       "This QuibOS drive was created by a newer version (layout 18446744073709551615, this build supports "
       "1). Update QuibOS.AppImage on the drive."},
      {CoreError::database("database is locked"), CoreError::Kind::Database,
       "Database error: database is locked"},
      {CoreError::io_errno(ENOENT), CoreError::Kind::Io, "I/O error: No such file or directory (os error 2)"},
      {CoreError::io(IoError::custom("stream did not contain valid UTF-8")), CoreError::Kind::Io,
       "I/O error: stream did not contain valid UTF-8"},
      {CoreError::invalid_data("expected value at line 1 column 1"), CoreError::Kind::InvalidData,
       "Invalid data: expected value at line 1 column 1"},
      {CoreError::plain("Nothing to regenerate."), CoreError::Kind::Plain, "Nothing to regenerate."},
      {CoreError::not_found("conversation 7"), CoreError::Kind::NotFound, "Not found: conversation 7"},
      {CoreError::unavailable("no file manager opener (xdg-open) found"), CoreError::Kind::Unavailable,
       "Not available on this system: no file manager opener (xdg-open) found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.text);
  }
}

// Pins the first, sixth and last of the ten kinds used above. Inserting a kind before Io moves its
// 5 and fails the test.
TEST(CoreError, VariantOrderIsFixed) {
  EXPECT_EQ(static_cast<int>(CoreError::Kind::NoPortableFolder), 0);
  EXPECT_EQ(static_cast<int>(CoreError::Kind::Io), 5);
  EXPECT_EQ(static_cast<int>(CoreError::Kind::Unavailable), 9);
}

TEST(CoreError, IoErrorFromARealFailingCall) {
  errno = 0;
  int fd = open("/nonexistent-quibos-test-folder/file", O_RDONLY);
  // errno has a meaning only after a failed call, so the test stops here if open succeeded.
  ASSERT_EQ(fd, -1);
  EXPECT_EQ(CoreError::io_errno(errno).display(), "I/O error: No such file or directory (os error 2)");
}

TEST(CoreError, PathsAreShownLossily) {
  // The literal is split because a and d are hex digits: written together, \xffad would be read as
  // a single escape. The lone 0xFF byte is invalid UTF-8 and shows as U+FFFD, bytes EF BF BD.
  const std::string bytes = std::string("/media/b\xff") + "ad";
  EXPECT_EQ(CoreError::already_running(bytes).display(),
            "Another QuibOS session is already running from /media/b\xEF\xBF\xBD"
            "ad. Close it before starting "
            "a new one.");
}

TEST(CoreError, TryPropagatesTheError) {
  auto inner = [](bool ok) -> Result<int> {
    if (!ok) return fail(CoreError::plain("no"));
    return 7;
  };
  auto outer = [&](bool ok) -> Result<int> {
    // TRY yields 7 on success, so outer returns 8; on failure it leaves outer at once with inner's
    // error and the addition is skipped.
    int v = TRY(inner(ok));
    return v + 1;
  };
  EXPECT_EQ(outer(true).value(), 8);
  EXPECT_EQ(outer(false).error().display(), "no");
}

TEST(UnixNow, ClampsTimesBeforeTheEpoch) {
  EXPECT_EQ(unix_seconds(-5), 0);
  EXPECT_EQ(unix_seconds(0), 0);
  EXPECT_EQ(unix_seconds(1700000000), 1700000000);
  // Needs a system clock set later than November 2023.
  EXPECT_GT(unix_now(), 1700000000);
}

}  // namespace
}  // namespace quib
