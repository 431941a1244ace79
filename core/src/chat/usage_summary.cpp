/*
 * Sums usage_log per model for three periods and writes the result as JSON. usage_summary derives
 * the starts of the periods from one `now` and runs the same query for each. The periods have no
 * upper end, so rows stamped after `now` count too. Each query takes the database lock on its own,
 * so a row logged between two of them may show in the later one only.
 */
#include "chat/usage_summary.hpp"

#include <string>

#include "base/time.hpp"

namespace quib {

namespace {

constexpr std::int64_t kDay = 86'400;

// The white space is part of the statement as it has always been stored.
constexpr const char* kUsageByModel =
    "SELECT model, COUNT(*), SUM(input_tokens), SUM(output_tokens), SUM(cache_write), SUM(cache_read),\n"
    "                        SUM(cost_usd), SUM(CASE WHEN cost_usd IS NULL THEN 1 ELSE 0 END)\n"
    "                 FROM usage_log WHERE ts >= ?1 GROUP BY model ORDER BY SUM(cost_usd) DESC";

}  // namespace

void to_json(nlohmann::ordered_json& out, const ModelUsage& usage) {
  // An ordered_json object keeps insertion order, so the order of these assignments is the order
  // of the keys in the output.
  out = nlohmann::ordered_json::object();
  out["model"] = usage.model;
  out["requests"] = usage.requests;
  out["inputTokens"] = usage.input_tokens;
  out["outputTokens"] = usage.output_tokens;
  out["cacheWrite"] = usage.cache_write;
  out["cacheRead"] = usage.cache_read;
  out["costUsd"] = usage.cost_usd;
  out["unpricedRequests"] = usage.unpriced;
}

void to_json(nlohmann::ordered_json& out, const UsageSummary& summary) {
  out = nlohmann::ordered_json::object();
  out["thisMonth"] = summary.this_month;
  out["last30Days"] = summary.last_30_days;
  out["allTime"] = summary.all_time;
  out["monthStart"] = summary.month_start;
}

Result<std::vector<ModelUsage>> usage_by_model(Db& db, std::int64_t since) {
  auto guard = TRY(db.lock());
  Statement st = TRY(guard.prepare(kUsageByModel));
  st.bind(1, since);
  std::vector<ModelUsage> out;
  while (TRY(st.step())) out.push_back(TRY(model_usage_from_row(st)));
  return out;
}

std::int64_t month_start_of(std::int64_t now) {
  std::int64_t into_day = now % kDay;
  // `%` keeps the sign of `now`: for -1 it gives -1, which becomes 86399 here, so the day starts
  // at -86400 and not after `now`.
  if (into_day < 0) into_day += kDay;
  const std::int64_t day_start = now - into_day;
  // Characters 9 and 10 of "YYYY-MM-DD HH:MM:SS": the day of the month.
  const std::string text = format_utc_timestamp(day_start);
  // Stays 1 when the text has no readable day, which makes the result the start of the day of
  // `now`.
  std::int64_t day = 1;
  if (text.size() >= 10 && text[8] >= '0' && text[8] <= '9' && text[9] >= '0' && text[9] <= '9')
    day = (text[8] - '0') * 10 + (text[9] - '0');
  // On the 15th this goes back 14 whole days; Unix time has no leap seconds, so the result is
  // again midnight UTC.
  return day_start - (day - 1) * kDay;
}

Result<UsageSummary> usage_summary(Db& db, std::int64_t now) {
  UsageSummary summary;
  summary.month_start = month_start_of(now);
  summary.this_month = TRY(usage_by_model(db, summary.month_start));
  summary.last_30_days = TRY(usage_by_model(db, now - 30 * kDay));
  summary.all_time = TRY(usage_by_model(db, 0));
  return summary;
}

}  // namespace quib
