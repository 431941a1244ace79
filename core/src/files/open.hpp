// Handing links to the host's own programs: the link check and the start of
// the host's browser opener, and the threads that wait for the openers the
// session started so that each is reaped.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "host/child_env.hpp"

namespace quib {

inline constexpr std::size_t kMaxExternalLinkBytes = 4096;
inline constexpr std::string_view kOnlyWebLinks = "Only web links (https:// or http://) can be opened.";
inline constexpr std::string_view kNoBrowserOpener = "no browser opener (xdg-open) found";

// The openers started by the session, each waited for by a thread of its
// own. Finished waits are joined when the next opener is handed over; the
// destructor joins the rest, so no thread outlives the session.
class OpenerWaits {
 public:
  OpenerWaits() = default;
  OpenerWaits(const OpenerWaits&) = delete;
  OpenerWaits& operator=(const OpenerWaits&) = delete;
  ~OpenerWaits();

  // Starts the thread that waits for the child; fails with the Io error when
  // no thread can be started (the child is then waited for here).
  Result<void> watch(Child child);
  // Waits still running.
  std::size_t running() const;

 private:
  struct Wait {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void join_finished();

  mutable std::mutex mutex_;
  std::vector<Wait> waits_;
};

// Whether the link may be handed to the browser opener: "https://" or
// "http://" in these bytes, at most kMaxExternalLinkBytes, a first character
// after "//" that is not "-", and no white space or control character.
bool is_web_link(std::string_view url);

// Starts the host's browser opener (xdg-open on the host's PATH) with the
// link as its only argument, in the host environment with its streams on the
// null device, and hands it to `waits`; does not wait for it.
Result<void> open_external(std::string_view url, OpenerWaits& waits);

}  // namespace quib
