// Notifications: the short messages the desktop shows and keeps in its
// notification centre, stored in the notifications table so that the centre
// survives a restart.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/db.hpp"

namespace quib {

inline constexpr std::size_t kMaxTitleBytes = 200;
inline constexpr std::size_t kMaxBodyBytes = 4096;
inline constexpr std::size_t kMaxSourceBytes = 64;
inline constexpr std::uint32_t kMaxNotificationsList = 500;

// A notification as the pages receive it.
struct Notification {
  std::int64_t id = 0;
  std::string title;
  std::string body;
  std::string level;
  std::string source;
  std::int64_t created_at = 0;
  bool read = false;
};

// {"id", "title", "body", "level", "source", "createdAt", "read"}.
void to_json(nlohmann::ordered_json& j, const Notification& notification);

// "info", "success", "warning" or "error" as given; any other text is "info".
std::string_view normalize_level(std::string_view level);

// Stores a notification (texts cut to their limits, level normalised) and
// answers it as stored.
Result<Notification> add_notification(Db& db, std::string_view title, std::string_view body,
                                      std::string_view level, std::string_view source);

// Command bodies.
Result<Notification> notification_add(Db& db, std::string_view title, std::string_view body,
                                      std::string_view level, std::string_view source);
// The newest first, at most kMaxNotificationsList.
Result<std::vector<Notification>> notifications_list(Db& db, std::uint32_t limit);
// Marks one notification read, or every unread one without an id; null.
Result<nlohmann::json> notifications_mark_read(Db& db, std::optional<std::int64_t> id);
// Deletes every notification; null.
Result<nlohmann::json> notifications_clear(Db& db);

}  // namespace quib
