// What the user's Claude requests used and cost, per model, over the current
// UTC month, the last 30 days and all time, summed from usage_log.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "chat/store.hpp"
#include "store/db.hpp"

namespace quib {

struct UsageSummary {
  std::vector<ModelUsage> this_month;
  std::vector<ModelUsage> last_30_days;
  std::vector<ModelUsage> all_time;
  std::int64_t month_start = 0;
};

// {"model", "requests", "inputTokens", "outputTokens", "cacheWrite",
// "cacheRead", "costUsd", "unpricedRequests"}.
void to_json(nlohmann::ordered_json& out, const ModelUsage& usage);
// {"thisMonth", "last30Days", "allTime", "monthStart"}.
void to_json(nlohmann::ordered_json& out, const UsageSummary& summary);

// One row per model with rows at or after `since`, the most expensive first;
// models without any priced row come last.
Result<std::vector<ModelUsage>> usage_by_model(Db& db, std::int64_t since);

// 00:00:00 UTC on the first day of the month that `now` falls in.
std::int64_t month_start_of(std::int64_t now);

// The three periods as seen at `now` (unix seconds).
Result<UsageSummary> usage_summary(Db& db, std::int64_t now);

}  // namespace quib
