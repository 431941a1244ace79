/*
 * Checks what AppsService remembers: the programs it was told have started, and the results of the
 * catalogue, icon and icon-folder lookups. The lookups are passed in as callbacks that count their
 * own calls, so a count of 1 after two requests shows that the second was answered from the cache.
 */
#include "apps/catalog.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quib {
namespace {

TEST(AppsService, StartedProgramsLeaveWhenTheyExit) {
  AppsService apps;
  apps.started({.pid = 10, .app_id = "a.desktop", .name = "A", .started_at = 1});
  apps.started({.pid = 11, .app_id = "b.desktop", .name = "B", .started_at = 2});
  // The first exit report removes pid 10 and returns true; a repeated or unknown pid returns false
  // and leaves pid 11 listed.
  EXPECT_TRUE(apps.exited(10));
  EXPECT_FALSE(apps.exited(10));  // reaped once
  EXPECT_FALSE(apps.exited(99));
  const std::vector<RunningApp> running = apps.running();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].app_id, "b.desktop");
}

TEST(AppsService, EachCacheIsFilledOnceAndAFailedIconLookupIsKept) {
  AppsService apps;
  int builds = 0;
  auto build = [&] {
    ++builds;
    AppInfo app;
    app.id = "a.desktop";
    return std::vector<AppInfo>{app};
  };
  const AppsService::Catalogue first = apps.catalogue(build);
  const AppsService::Catalogue second = apps.catalogue(build);
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(first, second);  // the same list, kept by each reader
  ASSERT_EQ(first->size(), 1u);

  int lookups = 0;
  auto no_icon = [&] {
    ++lookups;
    return std::optional<std::string>();
  };
  EXPECT_EQ(apps.icon("a.desktop", no_icon), std::nullopt);
  EXPECT_EQ(apps.icon("a.desktop", no_icon), std::nullopt);
  EXPECT_EQ(lookups, 1);
  // Icons are kept per id, so the failure stored for a.desktop does not stop this lookup.
  EXPECT_EQ(apps.icon("b.desktop", [] { return std::optional<std::string>("data:image/png;base64,"); }),
            "data:image/png;base64,");

  int finds = 0;
  auto find = [&] {
    ++finds;
    return std::vector<std::filesystem::path>{"/usr/share/icons/hicolor"};
  };
  // Either operand may be evaluated first; whichever call comes first fills the cache for the
  // other, so the count is 1 in both orders.
  EXPECT_EQ(apps.icon_folders(find), apps.icon_folders(find));
  EXPECT_EQ(finds, 1);
}

}  // namespace
}  // namespace quib
