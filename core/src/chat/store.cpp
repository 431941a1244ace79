/*
 * Stores and loads conversations, messages, attachments and usage records in SQLite, and writes
 * them as JSON with camel-case keys. A query's rows pass through a decoder that reads columns by
 * position, so a SELECT list and its decoder must change together. Functions that run a statement
 * hold the database lock while they do, and one that calls another here holds no lock at that
 * moment. Errors travel up through `TRY`, which ends the function at the first failure. New
 * messages are written from one rendered content text, which can also go into the message's full
 * JSON.
 */
#include "chat/store.hpp"

#include <sqlite3.h>
#include <sys/random.h>

#include <fmt/format.h>
#include <cerrno>
#include <cmath>

#include "base/json_text.hpp"
#include "store/activity.hpp"

namespace quib {

namespace {

using ojson = nlohmann::ordered_json;

// Left open so that callers can add WHERE and GROUP BY. The LEFT JOIN keeps a conversation without
// messages, and COUNT(m.id) gives 0 for it where COUNT(*) would give 1. The nine columns are read
// by position in conversation_from_row.
constexpr std::string_view kConversationSelect =
    "SELECT c.id, c.title, c.model, c.system_prompt, c.created_at, c.updated_at, c.pinned, COUNT(m.id), "
    "SUM(CASE WHEN m.role = 'assistant' THEN 1 ELSE 0 END) FROM conversations c LEFT JOIN messages m ON "
    "m.conversation_id = c.id";
// The column order is that of message_from_row. Ordering by id gives the order of insertion as
// long as ids grow, and doesn't depend on clock times that may be equal.
constexpr std::string_view kMessageSelect =
    "SELECT id, conversation_id, role, content, model, stop_reason, stop_details, usage, complete, error, "
    "created_at FROM messages WHERE conversation_id = ?1 ORDER BY id";
// The column order is that of attachment_from_row; only the descriptions are read, not the
// attached data.
constexpr std::string_view kAttachmentsOfConversation =
    "SELECT id, conversation_id, kind, media_type, name, size, created_at FROM attachments WHERE "
    "conversation_id = ?1 ORDER BY created_at";

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// Names the stored type and the place, for example "Invalid column type Null at index: 2, name:
// role".
CoreError wrong_type(const Statement& row, int column) {
  return CoreError::database(fmt::format("Invalid column type {} at index: {}, name: {}",
                                         type_name(row.column_type(column)), column,
                                         row.column_name(column)));
}

// SQLite would turn a number into text on request, so the stored type is checked before the value
// is read. A NULL is an error here; columns that may be empty go through optional_text_col.
Result<std::string> text_col(const Statement& row, int column) {
  if (row.column_type(column) != SQLITE_TEXT) return fail(wrong_type(row, column));
  return row.column_utf8(column);
}

Result<std::optional<std::string>> optional_text_col(const Statement& row, int column) {
  if (row.column_is_null(column)) return std::optional<std::string>();
  return std::optional<std::string>(TRY(text_col(row, column)));
}

// As strict as text_col: a real number is refused even when it is whole, instead of being cut to
// an integer.
Result<std::int64_t> int_col(const Statement& row, int column) {
  if (row.column_type(column) != SQLITE_INTEGER) return fail(wrong_type(row, column));
  return row.column_int64(column);
}

// SQL's SUM gives NULL when it has no values to add, and that counts as 0 here. Any other type
// that isn't an integer is still an error.
Result<std::int64_t> optional_int_col(const Statement& row, int column) {
  if (row.column_is_null(column)) return std::int64_t{0};
  return int_col(row, column);
}

Result<double> optional_real_col(const Statement& row, int column) {
  const int type = row.column_type(column);
  if (type == SQLITE_NULL) return 0.0;
  // Integers are accepted as well, since a sum over integer values comes back as an integer in
  // SQLite.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return fail(wrong_type(row, column));
  return row.column_double(column);
}

std::optional<nlohmann::json> parse_json(std::string_view text) {
  // The last argument turns exceptions off, so bad text comes back as a discarded value. The text
  // "null" is valid and gives a JSON null, which is not the same as no value.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// An absent value becomes null rather than a missing key, so a reader finds the same set of keys
// in each object.
ojson optional_json(const std::optional<nlohmann::json>& value) {
  return value ? ojson(*value) : ojson(nullptr);
}

ojson optional_text(const std::optional<std::string>& value) {
  return value ? ojson(*value) : ojson(nullptr);
}

// Steps the statement to its end and decodes row by row. The first failed step or decode gives up
// the whole list, so a caller never gets part of it as a success.
template <class T, class Decode>
Result<std::vector<T>> collect(Statement& st, Decode decode) {
  std::vector<T> rows;
  while (TRY(st.step())) rows.push_back(TRY(decode(st)));
  return rows;
}

Result<std::vector<Attachment>> load_attachments_of(Db& db, std::string_view conversation_id) {
  // Declared before the statement, and so destroyed after it: the statement ends while the lock is
  // still held. The other functions here keep the same order.
  auto guard = TRY(db.lock());
  Statement st = TRY(guard.prepare(kAttachmentsOfConversation));
  st.bind(1, conversation_id);
  return collect<Attachment>(st, attachment_from_row);
}

}  // namespace

// The JSON library finds these overloads by the argument's type, also for the elements of a
// vector. The ordered JSON type keeps the keys in the order they are set here.
void to_json(ojson& out, const Conversation& c) {
  out = ojson::object();
  out["id"] = c.id;
  out["title"] = c.title;
  out["model"] = c.model;
  out["systemPrompt"] = c.system_prompt;
  out["createdAt"] = c.created_at;
  out["updatedAt"] = c.updated_at;
  out["pinned"] = c.pinned;
  out["messageCount"] = c.message_count;
  out["replyCount"] = c.reply_count;
}

// message_json_text writes the same object by hand, so a key added, renamed or moved here must be
// changed there too.
void to_json(ojson& out, const ChatMessage& m) {
  out = ojson::object();
  out["id"] = m.id;
  out["conversationId"] = m.conversation_id;
  out["role"] = m.role;
  out["content"] = ojson(m.content);
  out["model"] = optional_text(m.model);
  out["stopReason"] = optional_text(m.stop_reason);
  out["stopDetails"] = optional_json(m.stop_details);
  out["usage"] = optional_json(m.usage);
  out["complete"] = m.complete;
  out["error"] = optional_json(m.error);
  out["createdAt"] = m.created_at;
}

void to_json(ojson& out, const Attachment& a) {
  out = ojson::object();
  out["id"] = a.id;
  out["conversationId"] = a.conversation_id;
  out["kind"] = a.kind;
  out["mediaType"] = a.media_type;
  out["name"] = a.name;
  out["size"] = a.size;
  out["createdAt"] = a.created_at;
}

// The nested values and both lists are converted by the overloads above.
void to_json(ojson& out, const ConversationDetail& detail) {
  out = ojson::object();
  out["conversation"] = detail.conversation;
  out["messages"] = detail.messages;
  out["attachments"] = detail.attachments;
}

ojson conversation_json(const Conversation& conversation) {
  return ojson(conversation);
}

ojson error_info_json(const std::optional<claude::ErrorInfo>& error) {
  return error ? claude::to_json(*error) : ojson(nullptr);
}

ojson cost_usd_json(std::optional<double> cost) {
  // JSON has no way to write NaN or infinity, so these become null just like an absent cost.
  if (!cost || !std::isfinite(*cost)) return nullptr;
  return *cost;
}

Result<Conversation> conversation_from_row(const Statement& row) {
  Conversation c;
  c.id = TRY(text_col(row, 0));
  c.title = TRY(text_col(row, 1));
  c.model = TRY(text_col(row, 2));
  c.system_prompt = TRY(text_col(row, 3));
  c.created_at = TRY(int_col(row, 4));
  c.updated_at = TRY(int_col(row, 5));
  // Flags are stored as integers, and anything but 0 counts as true.
  c.pinned = TRY(int_col(row, 6)) != 0;
  c.message_count = TRY(int_col(row, 7));
  c.reply_count = TRY(optional_int_col(row, 8));
  return c;
}

// NULL and text that isn't valid JSON both give no value; only a column of another type is an
// error.
Result<std::optional<nlohmann::json>> optional_json_column(const Statement& row, int column) {
  const std::optional<std::string> text = TRY(optional_text_col(row, column));
  if (!text) return std::optional<nlohmann::json>();
  return parse_json(*text);
}

Result<ChatMessage> message_from_row(const Statement& row) {
  ChatMessage m;
  m.id = TRY(int_col(row, 0));
  m.conversation_id = TRY(text_col(row, 1));
  m.role = TRY(text_col(row, 2));
  const std::optional<std::string> content = TRY(optional_text_col(row, 3));
  std::optional<nlohmann::json> parsed = content ? parse_json(*content) : std::nullopt;
  // Missing or unreadable content becomes an empty array, so one damaged message doesn't keep the
  // rest of the conversation from loading.
  m.content = parsed ? std::move(*parsed) : nlohmann::json::array();
  m.model = TRY(optional_text_col(row, 4));
  m.stop_reason = TRY(optional_text_col(row, 5));
  m.stop_details = TRY(optional_json_column(row, 6));
  m.usage = TRY(optional_json_column(row, 7));
  m.complete = TRY(int_col(row, 8)) != 0;
  m.error = TRY(optional_json_column(row, 9));
  m.created_at = TRY(int_col(row, 10));
  return m;
}

Result<Attachment> attachment_from_row(const Statement& row) {
  Attachment a;
  a.id = TRY(text_col(row, 0));
  a.conversation_id = TRY(text_col(row, 1));
  a.kind = TRY(text_col(row, 2));
  a.media_type = TRY(text_col(row, 3));
  a.name = TRY(text_col(row, 4));
  // SQLite integers are signed, so the size is kept as one and turned back here.
  a.size = static_cast<std::uint64_t>(TRY(int_col(row, 5)));
  a.created_at = TRY(int_col(row, 6));
  return a;
}

// The query that feeds this must give eight columns in this order. The request count must not be
// NULL, while the token sums, the cost and the unpriced count may be, and then read as 0.
Result<ModelUsage> model_usage_from_row(const Statement& row) {
  ModelUsage u;
  u.model = TRY(text_col(row, 0));
  u.requests = TRY(int_col(row, 1));
  u.input_tokens = TRY(optional_int_col(row, 2));
  u.output_tokens = TRY(optional_int_col(row, 3));
  u.cache_write = TRY(optional_int_col(row, 4));
  u.cache_read = TRY(optional_int_col(row, 5));
  u.cost_usd = TRY(optional_real_col(row, 6));
  u.unpriced = TRY(optional_int_col(row, 7));
  return u;
}

// Gives 16 lower-case hexadecimal digits from 8 random bytes. The high half of a byte comes first,
// so 0xA3 becomes "a3", and a leading zero is kept so that the length stays the same.
std::string new_random_id() {
  unsigned char bytes[8];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    // The call may deliver fewer bytes than asked for or be interrupted by a signal, so it is
    // repeated for the rest until all 8 are filled.
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The kernel's source is always there on the systems this runs on; a
      // failure here is not something a caller could recover from.
      std::abort();
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(16);
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0F]);
  }
  return id;
}

Result<std::vector<Conversation>> list_conversations(Db& db) {
  auto guard = TRY(db.lock());
  // GROUP BY makes one row per conversation out of the joined message rows; without it the counts
  // would run over all conversations together. Pinned ones come first, and within each group the
  // latest updated.
  Statement st = TRY(guard.prepare(std::string(kConversationSelect) +
                                   " GROUP BY c.id ORDER BY c.pinned DESC, c.updated_at DESC"));
  return collect<Conversation>(st, conversation_from_row);
}

Result<std::optional<Conversation>> load_conversation(Db& db, std::string_view id) {
  auto guard = TRY(db.lock());
  // GROUP BY matters for an unknown id too: it gives no row at all, whereas a bare aggregate would
  // give one row of NULLs that the decoder would refuse.
  Statement st = TRY(guard.prepare(std::string(kConversationSelect) + " WHERE c.id = ?1 GROUP BY c.id"));
  st.bind(1, id);
  // No such conversation is an empty optional, not an error; the callers decide what it means for
  // them.
  if (!TRY(st.step())) return std::optional<Conversation>();
  return std::optional<Conversation>(TRY(conversation_from_row(st)));
}

// An unknown conversation gives an empty list, the same as one without messages.
Result<std::vector<ChatMessage>> load_messages(Db& db, std::string_view conversation_id) {
  auto guard = TRY(db.lock());
  Statement st = TRY(guard.prepare(kMessageSelect));
  st.bind(1, conversation_id);
  return collect<ChatMessage>(st, message_from_row);
}

Result<ConversationDetail> load_conversation_detail(Db& db, std::string_view id) {
  // Comes first because the two lists can't tell an unknown id from an empty conversation. Each
  // load takes the lock for itself, so none is held here.
  std::optional<Conversation> conversation = TRY(load_conversation(db, id));
  if (!conversation) return fail(CoreError::not_found("conversation"));
  ConversationDetail detail;
  detail.conversation = std::move(*conversation);
  detail.messages = TRY(load_messages(db, id));
  detail.attachments = TRY(load_attachments_of(db, id));
  return detail;
}

Result<Conversation> create_conversation(Db& db, std::string_view model, std::string_view system_prompt) {
  const std::string id = new_random_id();
  const std::int64_t now = unix_now();
  {
    // The block ends the statement and gives the lock back before load_conversation below takes it
    // again.
    auto guard = TRY(db.lock());
    Statement st = TRY(guard.prepare(
        "INSERT INTO conversations(id, title, model, system_prompt, created_at, updated_at) VALUES (?1, ?2, "
        "?3, ?4, ?5, ?5)"));
    // The time is bound once and used for both columns, so a new conversation starts with equal
    // creation and update times.
    st.bind(1, id).bind(2, kNewChatTitle).bind(3, model).bind(4, system_prompt).bind(5, now);
    TRY(st.run());
  }
  // Reads the row back rather than building it here, so that columns the INSERT leaves out, such
  // as `pinned`, come with the values the database gave them.
  std::optional<Conversation> created = TRY(load_conversation(db, id));
  if (!created) return fail(CoreError::not_found("conversation " + id));
  return std::move(*created);
}

namespace {

// Stores the row with the content's text given; its row id and creation time.
Result<std::pair<std::int64_t, std::int64_t>> insert_message_row(Db& db, const NewMessage& m,
                                                                 std::string_view content_text) {
  const std::int64_t now = unix_now();
  // An absent value stays absent and is stored as SQL NULL, while a JSON null that is present is
  // stored as the text "null".
  auto compact = [](const std::optional<nlohmann::json>& value) {
    return value ? std::optional<std::string>(dump_json(*value)) : std::nullopt;
  };
  auto guard = TRY(db.lock());
  Statement st = TRY(guard.prepare(
      "INSERT INTO messages(conversation_id, role, content, model, stop_reason, stop_details, usage, "
      "complete, error, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
  st.bind(1, m.conversation_id)
      .bind(2, m.role)
      .bind(3, content_text)
      .bind(4, m.model)
      .bind(5, m.stop_reason)
      .bind(6, compact(m.stop_details))
      .bind(7, compact(m.usage))
      .bind(8, m.complete ? 1 : 0)
      .bind(9, compact(m.error))
      .bind(10, now);
  TRY(st.run());
  // The last row id belongs to the connection, so it must be read before the lock is given up, or
  // another insert could replace it. The time goes back too, so that the caller reports exactly
  // what was stored.
  return std::pair(guard.last_insert_rowid(), now);
}

// Builds the message from the input and the two values the insert gave, which saves reading and
// parsing the row again.
ChatMessage stored_message(const NewMessage& m, std::int64_t id, std::int64_t created_at) {
  ChatMessage out;
  out.id = id;
  out.conversation_id = std::string(m.conversation_id);
  out.role = std::string(m.role);
  out.content = m.content;
  out.model = m.model;
  out.stop_reason = m.stop_reason;
  out.stop_details = m.stop_details;
  out.usage = m.usage;
  out.complete = m.complete;
  out.error = m.error;
  out.created_at = created_at;
  return out;
}

// The bytes of the strings in a value, object keys included.
std::size_t text_bytes(const nlohmann::json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().size();
  // Numbers, booleans and null count as 0, and so do quotes, commas and escapes: this sizes a
  // buffer and is no exact length. {"type":"text","text":"hello"} gives 4 + 4 + 4 + 5 = 17.
  std::size_t bytes = 0;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) bytes += key.size() + text_bytes(member);
  } else if (value.is_array()) {
    for (const nlohmann::json& element : value) bytes += text_bytes(element);
  }
  return bytes;
}

void append_optional_json(std::string& out, const std::optional<nlohmann::json>& value) {
  if (value) {
    append_json_value(out, *value);
  } else {
    out += "null";
  }
}

}  // namespace

Result<ChatMessage> insert_message(Db& db, const NewMessage& m) {
  const auto [id, now] = TRY(insert_message_row(db, m, content_json(m.content)));
  return stored_message(m, id, now);
}

// Does the work of insert_message and also hands back the message's JSON. The content is rendered
// once and serves both the row and that JSON, which matters for long replies.
Result<WrittenMessage> insert_written_message(Db& db, const NewMessage& m) {
  const std::string content = content_json(m.content);
  const auto [id, now] = TRY(insert_message_row(db, m, content));
  WrittenMessage out{stored_message(m, id, now), nullptr};
  // Set in a second step because the text is made from the message already placed in `out`. It is
  // shared and constant, so several holders can use one copy.
  out.json = std::make_shared<const std::string>(message_json_text(out.message, content));
  return out;
}

std::string content_json(const nlohmann::json& content) {
  std::string out;
  // A long reply's text is written into room made for it at once, not into
  // a buffer that doubles (and is copied) on the way to its size.
  out.reserve(text_bytes(content) + 64);
  append_json_value(out, content);
  return out;
}

// Writes the keys in the order of the ChatMessage overload of to_json, without building a JSON
// tree first.
std::string message_json_text(const ChatMessage& m, std::string_view content_text) {
  std::string out;
  // The extra 256 bytes are for the other fields; the string still grows if they need more.
  out.reserve(content_text.size() + 256);
  out += "{\"id\":";
  append_json_integer(out, m.id);
  out += ",\"conversationId\":";
  append_json_string(out, m.conversation_id);
  out += ",\"role\":";
  append_json_string(out, m.role);
  out += ",\"content\":";
  // Goes in as it is, without quotes or escapes, so it must be valid JSON text made from the same
  // content as `m`.
  out += content_text;
  out += ",\"model\":";
  append_json_optional(out, m.model);
  out += ",\"stopReason\":";
  append_json_optional(out, m.stop_reason);
  out += ",\"stopDetails\":";
  append_optional_json(out, m.stop_details);
  out += ",\"usage\":";
  append_optional_json(out, m.usage);
  out += ",\"complete\":";
  append_json_bool(out, m.complete);
  out += ",\"error\":";
  append_optional_json(out, m.error);
  out += ",\"createdAt\":";
  append_json_integer(out, m.created_at);
  out += '}';
  return out;
}

// An absent argument leaves its column alone, and with none given nothing is written. The update
// time is not touched, so renaming or pinning doesn't make a conversation look recently used;
// touch_conversation does that.
Result<void> update_conversation(Db& db, std::string_view id, std::optional<std::string_view> title,
                                 std::optional<bool> pinned, std::optional<std::string_view> model) {
  auto guard = TRY(db.lock());
  // Runs under the one guard taken above. `value` is generic because the title and model bind as
  // text and the pin as an integer.
  auto update = [&](const char* sql, auto value) -> Result<void> {
    Statement st = TRY(guard.prepare(sql));
    st.bind(1, id).bind(2, value);
    return st.run();
  };
  if (title)
    TRY(update("UPDATE conversations SET title = ?2 WHERE id = ?1", cut_text(*title, kTitleMaxBytes)));
  // Bound as the integer 1 or 0, because conversation_from_row accepts nothing but an integer in
  // this column.
  if (pinned) TRY(update("UPDATE conversations SET pinned = ?2 WHERE id = ?1", *pinned ? 1 : 0));
  if (model) TRY(update("UPDATE conversations SET model = ?2 WHERE id = ?1", *model));
  return {};
}

// Sets the update time to now, which moves the conversation to the top of its pinned or unpinned
// group in list_conversations.
Result<void> touch_conversation(Db& db, std::string_view id) {
  auto guard = TRY(db.lock());
  Statement st = TRY(guard.prepare("UPDATE conversations SET updated_at = ?2 WHERE id = ?1"));
  st.bind(1, id).bind(2, unix_now());
  return st.run();
}

// Removes the given message and those after it, and returns how many went. With ids 4, 7 and 9 and
// a first id of 7, two rows go and 4 stays. The conversation must be given as well, since all
// conversations share one table and its ids.
Result<std::int64_t> delete_messages_from(Db& db, std::string_view conversation_id, std::int64_t first_id) {
  auto guard = TRY(db.lock());
  Statement st = TRY(guard.prepare("DELETE FROM messages WHERE conversation_id = ?1 AND id >= ?2"));
  st.bind(1, conversation_id).bind(2, first_id);
  TRY(st.run());
  // Like the last row id, the change count belongs to the connection and must be read under the
  // same lock.
  return guard.changes();
}

Result<void> delete_conversation_row(Db& db, std::string_view id) {
  auto guard = TRY(db.lock());
  // An id that matches no row is not an error in SQL, so deleting twice succeeds.
  Statement st = TRY(guard.prepare("DELETE FROM conversations WHERE id = ?1"));
  st.bind(1, id);
  return st.run();
}

// Adds one row per call and never merges it with earlier ones; totals are left to the queries that
// read the log.
Result<void> record_usage(Db& db, std::string_view conversation_id, std::string_view model,
                          const claude::Usage& usage, std::optional<double> cost) {
  auto guard = TRY(db.lock());
  Statement st =
      TRY(guard.prepare("INSERT INTO usage_log(ts, conversation_id, model, input_tokens, output_tokens, "
                        "cache_write, cache_read, "
                        "cost_usd) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
  st.bind(1, unix_now())
      .bind(2, conversation_id)
      .bind(3, model)
      .bind(4, static_cast<std::int64_t>(usage.input_tokens))
      .bind(5, static_cast<std::int64_t>(usage.output_tokens))
      .bind(6, static_cast<std::int64_t>(usage.cache_write))
      .bind(7, static_cast<std::int64_t>(usage.cache_read));
  // An unknown cost is stored as NULL, not 0, so it can be told from a request that cost nothing,
  // and SUM passes over it.
  if (cost) {
    st.bind(8, *cost);
  } else {
    st.bind(8, nullptr);
  }
  return st.run();
}

// Empties the usage log for all conversations and models; the conversations and their messages
// stay.
Result<void> clear_usage(Db& db) {
  auto guard = TRY(db.lock());
  Statement st = TRY(guard.prepare("DELETE FROM usage_log"));
  return st.run();
}

}  // namespace quib
