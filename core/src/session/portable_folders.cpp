/*
 * Measures the data folders under the portable root and opens the root or one of them in the
 * host's file manager. Both work from the fixed list in Layout::folder_names(): it sets the order
 * of the usage report and limits which names a caller may open.
 */
#include "session/portable_folders.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "files/context.hpp"
#include "store/activity.hpp"

namespace quib {

std::string unknown_folder_text(std::string_view sub) {
  return fmt::format("unknown folder {}", sub);
}

void to_json(nlohmann::ordered_json& j, const FolderUsage& usage) {
  j = nlohmann::ordered_json{{"name", usage.name}, {"bytes", usage.bytes}, {"truncated", usage.truncated}};
}

std::vector<FolderUsage> portable_usage(const Layout& layout) {
  std::vector<FolderUsage> usage;
  for (std::string_view name : Layout::folder_names()) {
    const FolderSize size = folder_size(layout.root() / name, kFolderUsageEntryLimit);
    usage.push_back({std::string(name), size.bytes, size.truncated});
  }
  return usage;
}

Result<void> open_portable_folder(const Layout& layout, Db& db, ChildReaper& reaper,
                                  const std::optional<std::string>& sub) {
  std::filesystem::path target = layout.root();
  if (sub) {
    const auto names = Layout::folder_names();
    // The exact match must come before the join: `..` or a nested path would leave the listed
    // folders, and joining an absolute path would replace the root altogether.
    if (std::find(names.begin(), names.end(), *sub) == names.end())
      return fail(CoreError::plain(unknown_folder_text(*sub)));
    target /= *sub;
  }
  const auto opener = find_host_opener();
  if (!opener) return fail(CoreError::unavailable(std::string(kNoFolderOpener)));
  TRY(start_host_opener(*opener, target.native(), reaper));
  (void)log_action(db, "user", "folder.open", display_path(target), "ok");
  return {};
}

}  // namespace quib
