/*
 * Decides whether an automatic backup is due, makes it, then deletes older ones. The interval and
 * the number to keep come from settings; the age is measured from the latest creation time among
 * the listed backups of kind "automatic", in either folder. Deleting comes after creation has
 * succeeded, so a failed backup costs no older one.
 */
#include "backup/auto.hpp"

#include <unistd.h>

#include <algorithm>

#include "backup/list.hpp"
#include "base/logging.hpp"
#include "store/activity.hpp"
#include "store/settings.hpp"

namespace quib::backup {
namespace {

constexpr std::int64_t kDaily = 86400;
constexpr std::int64_t kWeekly = 604800;
constexpr std::uint64_t kDefaultKeep = 3;
constexpr std::uint64_t kMostKept = 30;

}  // namespace

std::optional<std::int64_t> auto_backup_interval(Db& db) {
  // Any value besides "off" and "daily" means weekly.
  const auto chosen = get_string_setting(db, "backup.auto");
  if (chosen == "off") return std::nullopt;
  return chosen == "daily" ? kDaily : kWeekly;
}

std::uint64_t auto_backup_keep(Db& db) {
  const auto value = get_setting(db, "backup.keep");
  // A read that fails or finds nothing falls back to 3, and so does a value that isn't an integer,
  // such as 2.5. Below, -1 also gives 3, while 0 is raised to 1 and 100 is cut to 30.
  if (!value || !*value || !(**value).is_number_integer() || (**value).is_number_float()) return kDefaultKeep;
  const nlohmann::json& number = **value;
  if (number.is_number_unsigned())
    return std::clamp<std::uint64_t>(number.get<std::uint64_t>(), 1, kMostKept);
  const auto signed_value = number.get<std::int64_t>();
  if (signed_value < 0) return kDefaultKeep;
  return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(signed_value), 1, kMostKept);
}

Result<std::optional<BackupInfo>> run_auto_backup(const Layout& layout, Db& db, bool fat32,
                                                  const BackupHost& host) {
  const auto interval = auto_backup_interval(db);
  if (!interval) return std::nullopt;

  std::optional<std::int64_t> newest;
  for (const BackupInfo& info : list_backups(layout))
    if (info.manifest && info.manifest->kind == "automatic")
      newest = std::max(newest.value_or(info.manifest->created_at), info.manifest->created_at);
  // With a daily interval, a newest backup 86399 seconds old ends the call here and one 86400
  // seconds old does not. Manual and safety backups don't put off the next automatic one.
  if (newest && host.now() - *newest < *interval) return std::nullopt;

  const Include include{true, true, true, true, false};
  BackupInfo made = TRY(create_backup(
      layout, db, include, "automatic", "", fat32, [](const BackupProgress&) {}, host));

  // The backup just made always stays and counts as one kept, even when a
  // backup stamped later (by a computer whose clock runs ahead) lists first.
  const std::uint64_t keep = auto_backup_keep(db);
  std::uint64_t kept = 1;
  std::uint64_t removed = 0;
  // The list comes newest first, so the first keep - 1 others survive: with keep at 3, the new
  // backup and two more. Manual backups and copies in My files are neither counted nor deleted.
  for (const BackupInfo& info : list_backups(layout)) {
    if (info.path == made.path || info.location != "drive" || !info.manifest) continue;
    if (info.manifest->kind != "automatic" && info.manifest->kind != "before-restore") continue;
    if (kept < keep) {
      ++kept;
      continue;
    }
    if (::unlink(info.path.c_str()) == 0) ++removed;
  }
  log::info("quib_core::runtime", "automatic backup {} ({} old ones removed)", made.name, removed);
  (void)log_action(db, "system", "backup.auto", made.name, "ok");
  return made;
}

}  // namespace quib::backup
