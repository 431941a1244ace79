/*
 * Checks the paths of Layout by joining a root with literal relative paths and comparing the
 * result with what the accessors return. The tests create no folders: the roots are plain strings.
 * The second test ties folder_names to the folder accessors, so that the list and the paths cannot
 * drift apart unnoticed.
 */
#include "base/layout.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quib {
namespace {

namespace fs = std::filesystem;

TEST(Layout, EveryFixedPathUnderTheRoot) {
  const fs::path root = "/media/u/STICK/QuibOS";
  const Layout layout(root);
  struct Case {
    const char* name;
    fs::path path;
    // Relative to the root, without a leading slash: an absolute path on the right of operator/
    // would replace the root.
    const char* under_root;
  };
  const Case cases[] = {
      {"files", layout.files(), "files"},
      {"conversations", layout.conversations(), "conversations"},
      {"config", layout.config(), "config"},
      {"data", layout.data(), "data"},
      {"database", layout.database(), "database"},
      {"themes", layout.themes(), "themes"},
      {"plugins", layout.plugins(), "plugins"},
      {"backups", layout.backups(), "backups"},
      {"logs", layout.logs(), "logs"},
      {"cache", layout.cache(), "cache"},
      {"cache_tmp", layout.cache_tmp(), "cache/tmp"},
      {"host_cache", layout.host_cache(), "cache/host-cache"},
      {"webview_data", layout.webview_data(), "data/webview"},
      {"marker", layout.marker(), ".quibos"},
      {"lock_file", layout.lock_file(), "data/quibos.lock"},
      {"database_file", layout.database_file(), "database/quibos.db"},
      {"vault_file", layout.vault_file(), "config/secrets.vault"},
      {"log_file", layout.log_file(), "logs/quibos.log"},
      {"launch_script", layout.launch_script(), "launch.sh"},
      {"readme", layout.readme(), "README.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.path, root / c.under_root);
  }
  EXPECT_EQ(layout.root(), root);
}

TEST(Layout, TheTenFolderNamesAreTheFolderPathsInBootReportOrder) {
  const Layout layout("/r");
  // Both calls must refer to the same range, since begin comes from one and end from the other.
  const std::vector<std::string> names(Layout::folder_names().begin(), Layout::folder_names().end());
  EXPECT_EQ(names, (std::vector<std::string>{"files", "conversations", "config", "data", "database", "themes",
                                             "plugins", "backups", "logs", "cache"}));
  // Same order as the names: the loop pairs them by index, so a swapped entry fails.
  const fs::path folders[] = {layout.files(),    layout.conversations(), layout.config(),  layout.data(),
                              layout.database(), layout.themes(),        layout.plugins(), layout.backups(),
                              layout.logs(),     layout.cache()};
  // Stops on unequal lengths, because the loop bounds its index by names and reads folders with
  // it.
  ASSERT_EQ(std::size(folders), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(folders[i], layout.root() / names[i]);
  }
}

}  // namespace
}  // namespace quib
