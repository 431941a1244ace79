/*
 * Turns notification calls into SQL on the notifications table and rows back into structs or JSON.
 * Each operation takes the database lock, prepares its statement through that guard and runs it
 * before returning, so calls from several threads run one after another. Nothing is cached here:
 * the table is the only state. An engine error leaves through TRY at the step where it arises.
 */
#include "store/notifications.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "store/activity.hpp"

namespace quib {

namespace {

// The levels a notification may have; the first is the fallback.
constexpr std::array<std::string_view, 4> kLevels = {"info", "success", "warning", "error"};

}  // namespace

void to_json(nlohmann::ordered_json& j, const Notification& notification) {
  // Drops whatever j held before; ordered_json then keeps the keys in the order they are assigned
  // below.
  j = nlohmann::ordered_json::object();
  j["id"] = notification.id;
  j["title"] = notification.title;
  j["body"] = notification.body;
  j["level"] = notification.level;
  j["source"] = notification.source;
  j["createdAt"] = notification.created_at;
  j["read"] = notification.read;
}

std::string_view normalize_level(std::string_view level) {
  // The match is exact, so "Error" becomes "info". The view returned points at a literal in
  // kLevels, not at the argument, and so may outlive the caller's text.
  for (auto known : kLevels) {
    if (level == known) return known;
  }
  return kLevels.front();
}

Result<Notification> add_notification(Db& db, std::string_view title, std::string_view body,
                                      std::string_view level, std::string_view source) {
  Notification n{
      .id = 0,
      .title = cut_text(title, kMaxTitleBytes),
      .body = cut_text(body, kMaxBodyBytes),
      .level = std::string(normalize_level(level)),
      .source = cut_text(source, kMaxSourceBytes),
      .created_at = unix_now(),
      .read = false,
  };
  // Declared before the statement, so that the statement is destroyed first and goes back to the
  // cache while the lock is still held.
  auto guard = TRY(db.lock());
  auto st = TRY(guard.prepare(
      "INSERT INTO notifications (title, body, level, source, created_at) VALUES (?1, ?2, ?3, ?4, ?5)"));
  st.bind(1, n.title).bind(2, n.body).bind(3, n.level).bind(4, n.source).bind(5, n.created_at);
  TRY(st.run());
  // Read under the same guard as the insert; after unlocking, another insert on this connection
  // could have changed it.
  n.id = guard.last_insert_rowid();
  return n;
}

Result<Notification> notification_add(Db& db, std::string_view title, std::string_view body,
                                      std::string_view level, std::string_view source) {
  return add_notification(db, title, body, level, source);
}

Result<std::vector<Notification>> notifications_list(Db& db, std::uint32_t limit) {
  // A limit of 1000 reads at most 500 rows; 0 gives an empty list.
  const std::uint32_t count = std::min(limit, kMaxNotificationsList);
  auto guard = TRY(db.lock());
  auto st =
      TRY(guard.prepare("SELECT id, title, body, level, source, created_at, read FROM notifications ORDER BY "
                        "id DESC LIMIT ?1"));
  st.bind(1, count);
  std::vector<Notification> list;
  while (TRY(st.step())) {
    list.push_back(Notification{
        .id = st.column_int64(0),
        .title = st.column_utf8(1),
        .body = st.column_utf8(2),
        .level = st.column_utf8(3),
        .source = st.column_utf8(4),
        .created_at = st.column_int64(5),
        .read = st.column_int64(6) != 0,
    });
  }
  return list;
}

Result<nlohmann::json> notifications_mark_read(Db& db, std::optional<std::int64_t> id) {
  auto guard = TRY(db.lock());
  if (id) {
    // An id that matches no row changes nothing and still succeeds.
    auto st = TRY(guard.prepare("UPDATE notifications SET read = 1 WHERE id = ?1"));
    st.bind(1, *id);
    TRY(st.run());
  } else {
    auto st = TRY(guard.prepare("UPDATE notifications SET read = 1 WHERE read = 0"));
    TRY(st.run());
  }
  return nlohmann::json(nullptr);
}

Result<nlohmann::json> notifications_clear(Db& db) {
  auto guard = TRY(db.lock());
  auto st = TRY(guard.prepare("DELETE FROM notifications"));
  TRY(st.run());
  return nlohmann::json(nullptr);
}

}  // namespace quib
