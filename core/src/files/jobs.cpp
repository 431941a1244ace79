/*
 * Builds the events of a file job and holds its running state: the counts, the failures and the
 * time of the last report. Frequent progress calls go through a time limit while others send at
 * once, and both hand their event to the sink if there is one. Failures are only collected in a
 * list here, not sent.
 */
#include "files/jobs.hpp"

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "files/paths.hpp"

namespace quib {

nlohmann::ordered_json started_event(std::uint32_t job_id) {
  nlohmann::ordered_json event;
  event["type"] = "started";
  event["jobId"] = job_id;
  return event;
}

nlohmann::ordered_json progress_event(std::string_view phase, const ProgressCounts& counts,
                                      const std::optional<std::string>& current) {
  nlohmann::ordered_json event;
  event["type"] = "progress";
  event["phase"] = phase;
  event["doneBytes"] = counts.done_bytes;
  event["totalBytes"] = counts.total_bytes;
  event["doneItems"] = counts.done_items;
  event["totalItems"] = counts.total_items;
  // The member is present even without a current item, as null.
  event["current"] = current ? nlohmann::ordered_json(*current) : nlohmann::ordered_json(nullptr);
  return event;
}

TransferProgress::TransferProgress(std::shared_ptr<std::atomic<bool>> cancel_flag, FileJobSink event_sink,
                                   MonotonicClock monotonic)
    : cancel(std::move(cancel_flag)), sink(std::move(event_sink)), clock(std::move(monotonic)) {
  // A reporter that has sent nothing yet reports its first tick at once.
  last_sent = clock() - kProgressInterval;
}

void TransferProgress::progress_tick(std::string_view phase_word, const std::filesystem::path& path) {
  const auto now = clock();
  // last_sent moves only when an event goes out, so dropped ticks don't delay the next one, and
  // they cost no JSON.
  if (now - last_sent < kProgressInterval) return;
  last_sent = now;
  send(progress_event(phase_word, counts, display_name(path)));
}

void TransferProgress::send_progress_now(std::string_view phase_word) {
  // Restarts the interval too, so a tick right after this event is held back.
  last_sent = clock();
  send(progress_event(phase_word, counts, std::nullopt));
}

void TransferProgress::record_failure(const std::filesystem::path& path, std::string_view message) {
  failures.push_back({lossy_utf8(path.native()), std::string(message)});
}

void TransferProgress::record_io_failure(const std::filesystem::path& path, const IoError& error) {
  record_failure(path, describe_io_error(error));
}

void TransferProgress::send(const nlohmann::ordered_json& event) const {
  if (sink) sink(event);
}

}  // namespace quib
