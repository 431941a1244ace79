#include "chat/usage_summary.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db_fixture.hpp"
#include "scoped_env.hpp"

namespace quib::test {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kJan1 = 1'767'225'600;      // 2026-01-01 00:00:00 UTC
constexpr std::int64_t kFeb1 = kJan1 + 31 * kDay;  // 2026-02-01 00:00:00 UTC

class UsageSummary : public DbFixture {
 protected:
  void add(std::int64_t ts, const std::string& model, std::int64_t input, const std::string& cost) {
    exec_sql(*db,
             fmt::format("INSERT INTO usage_log(ts, conversation_id, model, input_tokens, output_tokens, "
                         "cache_write, cache_read, cost_usd) VALUES ({}, NULL, '{}', {}, 2, 3, 4, {})",
                         ts, model, input, cost));
  }
  quib::UsageSummary at(std::int64_t now) {
    auto summary = usage_summary(*db, now);
    EXPECT_TRUE(summary) << summary.error().display();
    return summary ? *summary : quib::UsageSummary{};
  }
  static std::vector<std::string> models(const std::vector<ModelUsage>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.model);
    return out;
  }
};

TEST_F(UsageSummary, MonthStartsAtMidnightOfTheFirstInUtc) {
  // The local time zone must not move the month: far east of UTC it is
  // already February at the first second below.
  ScopedEnv tz("TZ", "Pacific/Kiritimati");
  struct Case {
    std::int64_t now;
    std::int64_t start;
  };
  const Case cases[] = {
      {kFeb1 - 1, kJan1},              // 23:59:59 on 31 January
      {kFeb1, kFeb1},                  // a second later
      {kJan1, kJan1},                  // the first second of the month
      {kJan1 + 15 * kDay + 7, kJan1},  // mid-month
      {951'782'400 + 12 * 3600,
       951'782'400 - 28 * kDay},  // 2000-02-29 12:00: leap day, February began 28 days before
      {-1, -31 * kDay},           // 1969-12-31 23:59:59: the modulo never goes negative
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(month_start_of(c.now), c.start);
  }
}

TEST_F(UsageSummary, PeriodsCountTheRowsOnTheirSideOfTheirStart) {
  const std::int64_t now = kFeb1 + 9 * kDay + 12 * 3600;  // 10 February, noon
  add(kFeb1, "at-month-start", 1, "0.5");
  add(kFeb1 - 1, "just-before", 1, "0.5");
  add(now - 29 * kDay, "29-days-back", 1, "0.5");
  add(now - 30 * kDay, "30-days-back", 1, "0.5");
  add(now - 30 * kDay - 1, "older", 1, "0.5");

  const quib::UsageSummary summary = at(now);
  EXPECT_EQ(summary.month_start, kFeb1);
  EXPECT_EQ(models(summary.this_month), std::vector<std::string>{"at-month-start"});
  auto sorted = [](std::vector<std::string> v) {
    std::ranges::sort(v);
    return v;
  };
  EXPECT_EQ(sorted(models(summary.last_30_days)),
            (std::vector<std::string>{"29-days-back", "30-days-back", "at-month-start", "just-before"}));
  EXPECT_EQ(summary.all_time.size(), 5u);
}

TEST_F(UsageSummary, SumsPerModelAndListsTheDearestFirstAndUnpricedLast) {
  add(kJan1 + 10, "only-unpriced", 100, "NULL");
  add(kJan1 + 11, "priced", 7, "0.25");
  add(kJan1 + 12, "priced", 5, "NULL");
  add(kJan1 + 13, "cheap", 1, "0.01");

  const quib::UsageSummary summary = at(kJan1 + kDay);
  EXPECT_EQ(ojson(summary.this_month), ojson::parse(R"([
      {"model":"priced","requests":2,"inputTokens":12,"outputTokens":4,"cacheWrite":6,"cacheRead":8,
       "costUsd":0.25,"unpricedRequests":1},
      {"model":"cheap","requests":1,"inputTokens":1,"outputTokens":2,"cacheWrite":3,"cacheRead":4,
       "costUsd":0.01,"unpricedRequests":0},
      {"model":"only-unpriced","requests":1,"inputTokens":100,"outputTokens":2,"cacheWrite":3,"cacheRead":4,
       "costUsd":0.0,"unpricedRequests":1}])"));
  EXPECT_EQ(summary.last_30_days, summary.this_month);
  EXPECT_EQ(summary.all_time, summary.this_month);
}

TEST_F(UsageSummary, EmptyLogGivesThreeEmptyListsAndAClosedDatabaseItsError) {
  EXPECT_EQ(ojson(at(kFeb1 + 5)).dump(),
            fmt::format(R"({{"thisMonth":[],"last30Days":[],"allTime":[],"monthStart":{}}})", kFeb1));
  close(false);
  auto summary = usage_summary(*db, kFeb1);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().display(), "the database is closed for shutdown");
}

}  // namespace
}  // namespace quib::test
