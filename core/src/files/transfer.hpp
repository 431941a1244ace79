// The transfer commands: files_conflicts tells the page which chosen items
// already have a namesake in the destination; files_transfer copies or moves
// them as a file job with a conflict policy, streaming its progress, and
// returns what happened. Plain synchronous work for the blocking pool.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "files/context.hpp"
#include "files/jobs.hpp"
#include "files/remove.hpp"
#include "store/db.hpp"

namespace quib {

struct TransferResult {
  std::uint32_t job_id = 0;
  std::string op;
  std::uint64_t done = 0;
  std::uint64_t skipped = 0;
  std::vector<FileFailure> failures;
  bool cancelled = false;
  std::vector<std::string> created;
  std::uint64_t bytes = 0;
};

// jobId, op, done, skipped, failures, cancelled, created, bytes in this order.
void to_json(nlohmann::ordered_json& out, const TransferResult& result);

struct TransferRequest {
  std::string op;  // "copy" or "move"
  std::vector<std::string> sources;
  std::string dest;
  std::string policy;  // "replace", "keepBoth" or "skip"
};

// The names of the sources that would meet an existing entry in dest; a
// source already in dest is never one.
Result<std::vector<std::string>> files_conflicts(const FilesService& files,
                                                 const std::vector<std::string>& sources,
                                                 std::string_view dest);

// Checks the destination and every source, then runs the job: started,
// scanning totals, the space and FAT32 checks, the work, "syncing" and the
// flush of every file system written. Writes "file.copy" or "file.move"
// whatever happened; the job leaves the registry only after that.
Result<TransferResult> files_transfer(
    FilesService& files, Db& db, const TransferRequest& request, const FileJobSink& sink,
    const MonotonicClock& clock = [] { return std::chrono::steady_clock::now(); });

}  // namespace quib
