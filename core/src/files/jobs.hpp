// File jobs: the progress events a copy or move streams to the page and the
// per-job reporter that counts the work, throttles the progress events on a
// monotonic clock and collects the items that could not be handled. The
// reporter belongs to the one thread that runs the job; only its cancel flag
// is shared.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "files/context.hpp"
#include "files/remove.hpp"

namespace quib {

// Delivers one event to the page; a failed delivery is the sink's business
// and never stops the job.
using FileJobSink = std::function<void(const nlohmann::ordered_json& event)>;
// The monotonic clock the throttle reads; injected so tests need not wait.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The least time between two throttled progress events of one job.
inline constexpr std::chrono::milliseconds kProgressInterval{120};

// {"type":"started","jobId":id}
nlohmann::ordered_json started_event(std::uint32_t job_id);

struct ProgressCounts {
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t done_items = 0;
  std::uint64_t total_items = 0;
};

// {"type":"progress","phase",…,"current": text or null}, keys in this order.
nlohmann::ordered_json progress_event(std::string_view phase, const ProgressCounts& counts,
                                      const std::optional<std::string>& current);

// The reporter of one running job.
struct TransferProgress {
  TransferProgress(
      std::shared_ptr<std::atomic<bool>> cancel_flag, FileJobSink event_sink,
      MonotonicClock monotonic = [] { return std::chrono::steady_clock::now(); });

  std::vector<FileFailure> failures;  // in the order they happened
  std::vector<std::string> created;   // top-level items made at the destination
  std::chrono::steady_clock::time_point last_sent;
  std::shared_ptr<std::atomic<bool>> cancel;
  FileJobSink sink;
  MonotonicClock clock;
  std::string phase = "scanning";
  ProgressCounts counts;
  std::uint64_t bytes = 0;  // written by file copies
  std::uint64_t done = 0;
  std::uint64_t skipped = 0;

  // When set, no target at or inside QuibOS's own data is made or replaced:
  // each becomes a failure with the read-only sentence.
  const FilesContext* protect = nullptr;
  std::unordered_set<std::filesystem::path> mount_points;

  // Set while a copy serves a move: entries the copy cannot list are
  // failures rather than skipped silently, and every source item copied is
  // appended (children before their folder), so that the move removes only
  // what it copied.
  std::vector<std::filesystem::path>* copied_sources = nullptr;

  // The engine's own: false once naming a finished file through its
  // descriptor alone was refused here, so the job names the rest through
  // /proc instead.
  bool link_by_descriptor = true;

  bool is_cancelled() const { return cancel && cancel->load(); }
  // A progress event with `current` the path's last name, unless one was
  // sent less than kProgressInterval ago.
  void progress_tick(std::string_view phase_word, const std::filesystem::path& path);
  // A progress event with `current` null, whatever time has passed.
  void send_progress_now(std::string_view phase_word);
  void record_failure(const std::filesystem::path& path, std::string_view message);
  void record_io_failure(const std::filesystem::path& path, const IoError& error);

 private:
  void send(const nlohmann::ordered_json& event) const;
};

}  // namespace quib
