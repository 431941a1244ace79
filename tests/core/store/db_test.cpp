/*
 * Opens real database files in temporary directories and checks what the store makes of them: new
 * files, older schemas, newer ones and damaged ones. Files are prepared with a plain SQLite
 * connection or raw bytes, then opened with open_db or Db::reopen, and the outcome is read back
 * through SQL, file bytes or permission bits. Later tests follow one Db through losing, replacing
 * and regaining its connection. The last ones take its lock and work with the statements, content
 * stamps and transactions that the guard gives access to.
 */
#include "store/db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db_fixture.hpp"
#include "scoped_umask.hpp"
#include "temp_dir.hpp"

namespace quib::test {
namespace {

// The two reasons a Db without a connection can give. set_drive_lost decides between them, and the
// tests compare the full text.
constexpr const char* kClosed = "the database is closed for shutdown";
constexpr const char* kDisconnected = "Your QuibOS drive is disconnected. Plug it back in to continue.";

// The schema as an older release wrote it: versions 1, 2 and 3.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE notifications (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT '', level TEXT NOT NULL DEFAULT 'info', source TEXT NOT NULL DEFAULT 'system',
  created_at INTEGER NOT NULL, read INTEGER NOT NULL DEFAULT 0);
CREATE INDEX notifications_created ON notifications(created_at DESC);
CREATE TABLE action_log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, actor TEXT NOT NULL,
  action TEXT NOT NULL, detail TEXT NOT NULL DEFAULT '', outcome TEXT NOT NULL);
PRAGMA user_version = 1;
)sql";
// Builds on the first script and must run after it. Each script ends by setting its own
// user_version, so joining scripts leaves the file at the version of the last one.
constexpr const char* kSchemaV2 = R"sql(
CREATE TABLE conversations (id TEXT PRIMARY KEY, title TEXT NOT NULL, model TEXT NOT NULL,
  system_prompt TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
  pinned INTEGER NOT NULL DEFAULT 0);
CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE, role TEXT NOT NULL,
  content TEXT NOT NULL, model TEXT, stop_reason TEXT, stop_details TEXT, usage TEXT,
  complete INTEGER NOT NULL DEFAULT 1, error TEXT, created_at INTEGER NOT NULL);
CREATE INDEX messages_by_conversation ON messages(conversation_id, id);
CREATE TABLE attachments (id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE, kind TEXT NOT NULL,
  media_type TEXT NOT NULL, name TEXT NOT NULL, size INTEGER NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE usage_log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, conversation_id TEXT,
  model TEXT NOT NULL, input_tokens INTEGER NOT NULL DEFAULT 0, output_tokens INTEGER NOT NULL DEFAULT 0,
  cache_write INTEGER NOT NULL DEFAULT 0, cache_read INTEGER NOT NULL DEFAULT 0, cost_usd REAL);
CREATE INDEX usage_by_ts ON usage_log(ts);
PRAGMA user_version = 2;
)sql";
// Both columns may be NULL and have no default, so rows written before this step read as NULL in
// them.
constexpr const char* kSchemaV3 = R"sql(
ALTER TABLE action_log ADD COLUMN conversation_id TEXT;
ALTER TABLE action_log ADD COLUMN thumb TEXT;
PRAGMA user_version = 3;
)sql";

// Writes a database file with a plain connection, as another program would.
void make_file(const std::filesystem::path& path, const std::string& sql) {
  // SQLite creates a missing file and opens an existing one, so this can also alter a file made
  // earlier. The Connection owns the handle and closes it on return, before a test reads the bytes
  // or opens the file again.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  Connection conn(raw);
  char* message = nullptr;
  ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
}

std::int64_t file_user_version(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  // Opened read-only, so that looking at the version does not write to a file which must stay
  // unchanged.
  sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  Connection conn(raw);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw, "PRAGMA user_version", -1, &st, nullptr);
  // A file that is no database yields no row and gives -999, which cannot be confused with the
  // versions used here, -1 included. A failed prepare leaves the statement null; step then returns
  // an error and finalize does nothing.
  std::int64_t version = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -999;
  sqlite3_finalize(st);
  return version;
}

// A common table s(value) of the numbers from first to last.
std::string series(std::int64_t first, std::int64_t last) {
  // The limit is tested before one is added, so series(1, 3) gives 1, 2, 3 and series(5, 5) just
  // 5. The text ends in a space and has to be followed by a statement that reads from s.
  return "WITH RECURSIVE s(value) AS (SELECT " + std::to_string(first) +
         " UNION ALL SELECT value + 1 FROM s " + "WHERE value < " + std::to_string(last) + ") ";
}

std::unique_ptr<Db> open_or_fail(const std::filesystem::path& path) {
  auto db = open_db(path);
  // EXPECT, since ASSERT cannot return from a function with a result. Callers get a null pointer
  // on failure and must check it before use.
  EXPECT_TRUE(db) << db.error().display();
  return db ? std::move(*db) : nullptr;
}

TEST(Db, NewFileGetsTheWholeSchemaAndEngineSettings) {
  // Declared before the database, so it is destroyed after it: the connection closes while its
  // directory still exists.
  TempDir dir;
  auto db = open_or_fail(dir / "quibos.db");
  ASSERT_TRUE(db);
  // Version 4 is the current schema. It is stored in the file, whereas settings such as
  // foreign_keys, synchronous and busy_timeout belong to a connection, so they have to be asked of
  // this Db and not of a second connection.
  EXPECT_EQ(query_text(*db, "PRAGMA user_version"), "4");
  EXPECT_EQ(query_text(*db, "PRAGMA journal_mode"), "truncate");
  EXPECT_EQ(query_text(*db, "PRAGMA synchronous"), "2");  // FULL
  EXPECT_EQ(query_text(*db, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(query_text(*db, "PRAGMA temp_store"), "2");  // MEMORY
  EXPECT_EQ(query_text(*db, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(query_text(*db, "PRAGMA trusted_schema"), "0");
  {
    auto guard = db->lock();
    ASSERT_TRUE(guard);
    int defensive = -1;
    // The value -1 asks for the current setting without changing it.
    sqlite3_db_config(guard->connection(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
    EXPECT_EQ(defensive, 1);
  }

  // Each column as "name type notnull default pk".
  struct Table {
    const char* name;
    // The last number is the column's place in the primary key, 0 for none: plugin_storage has 1
    // and 2 for its two-part key. A dash means no default, so "detail TEXT 1 '' 0" is NOT NULL,
    // defaults to an empty text and is outside the key.
    const char* columns;
  };
  // Keep these sorted by name: the list of names built from them is compared with a sorted query.
  const Table tables[] = {
      {"action_log",
       "id INTEGER 0 - 1, ts INTEGER 1 - 0, actor TEXT 1 - 0, action TEXT 1 - 0, detail TEXT 1 '' 0, "
       "outcome TEXT 1 - 0, conversation_id TEXT 0 - 0, thumb TEXT 0 - 0"},
      {"attachments",
       "id TEXT 0 - 1, conversation_id TEXT 1 - 0, kind TEXT 1 - 0, media_type TEXT 1 - 0, name TEXT 1 - 0, "
       "size INTEGER 1 - 0, created_at INTEGER 1 - 0"},
      {"conversations",
       "id TEXT 0 - 1, title TEXT 1 - 0, model TEXT 1 - 0, system_prompt TEXT 1 '' 0, created_at INTEGER 1 - "
       "0, "
       "updated_at INTEGER 1 - 0, pinned INTEGER 1 0 0"},
      {"messages",
       "id INTEGER 0 - 1, conversation_id TEXT 1 - 0, role TEXT 1 - 0, content TEXT 1 - 0, model TEXT 0 - 0, "
       "stop_reason TEXT 0 - 0, stop_details TEXT 0 - 0, usage TEXT 0 - 0, complete INTEGER 1 1 0, "
       "error TEXT 0 - 0, created_at INTEGER 1 - 0"},
      {"notifications",
       "id INTEGER 0 - 1, title TEXT 1 - 0, body TEXT 1 '' 0, level TEXT 1 'info' 0, source TEXT 1 'system' "
       "0, "
       "created_at INTEGER 1 - 0, read INTEGER 1 0 0"},
      {"plugin_storage", "plugin_id TEXT 1 - 1, key TEXT 1 - 2, value TEXT 1 - 0, updated_at INTEGER 1 - 0"},
      {"plugins",
       "id TEXT 0 - 1, version TEXT 1 - 0, enabled INTEGER 1 1 0, granted TEXT 1 '[]' 0, "
       "reviewed TEXT 1 '[]' 0, installed_at INTEGER 1 - 0, updated_at INTEGER 1 - 0"},
      {"settings", "key TEXT 0 - 1, value TEXT 1 - 0, updated_at INTEGER 1 - 0"},
      {"usage_log",
       "id INTEGER 0 - 1, ts INTEGER 1 - 0, conversation_id TEXT 0 - 0, model TEXT 1 - 0, "
       "input_tokens INTEGER 1 0 0, output_tokens INTEGER 1 0 0, cache_write INTEGER 1 0 0, "
       "cache_read INTEGER 1 0 0, cost_usd REAL 0 - 0"},
  };
  std::string names;
  for (const auto& t : tables) names += std::string(names.empty() ? "" : ",") + t.name;
  // Comparing the whole list also catches a table that was added without an entry above. SQLite's
  // own tables, such as sqlite_sequence for AUTOINCREMENT, are left out.
  EXPECT_EQ(
      query_text(*db,
                 "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
                 "AND name NOT LIKE 'sqlite_%' ORDER BY name)"),
      names);
  for (const auto& t : tables) {
    SCOPED_TRACE(t.name);
    // Joining text with NULL gives NULL, and group_concat skips NULLs, so without ifnull a column
    // with no default would vanish from the result. The quotes around notnull are needed because
    // it is also an SQL keyword.
    EXPECT_EQ(
        query_text(*db, std::string("SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' || "
                                    "ifnull(dflt_value, '-') || ' ' || pk, ', ') FROM pragma_table_info('") +
                            t.name + "')"),
        t.columns);
  }

  // Indexes that SQLite makes itself for primary keys have no SQL text and are filtered out. The
  // test on x.key drops the row id that each index carries behind its own columns.
  EXPECT_EQ(
      query_text(*db,
                 "SELECT group_concat(m.name || '(' || (SELECT group_concat(x.name || "
                 "iif(x.desc, ' DESC', ''), ',') FROM pragma_index_xinfo(m.name) x WHERE x.key) || ')', ' ') "
                 "FROM (SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                 "ORDER BY name) m"),
      "messages_by_conversation(conversation_id,id) notifications_created(created_at DESC) usage_by_ts(ts)");

  // Foreign keys only from messages and attachments to conversations.
  EXPECT_EQ(
      query_text(*db,
                 "SELECT group_concat(fk, ', ') FROM (SELECT t.name || '>' || f.\"table\" || '.' || f.\"to\" "
                 "|| ' ' || f.on_delete AS fk FROM sqlite_master t, pragma_foreign_key_list(t.name) f "
                 "WHERE t.type = 'table' ORDER BY t.name)"),
      "attachments>conversations.id CASCADE, messages>conversations.id CASCADE");
}

TEST(Db, OlderFileMigratesStepByStepAndKeepsItsRows) {
  TempDir dir;
  const auto path = dir / "quibos.db";
  make_file(path, std::string(kSchemaV1) + kSchemaV2 +
                      "INSERT INTO action_log (id, ts, actor, action, detail, outcome) VALUES "
                      "(7, 1700000000, 'user', 'file.delete', 'notes.txt', 'ok');"
                      "INSERT INTO settings VALUES ('backup.auto', '\"daily\"', 1700000001);"
                      "INSERT INTO conversations (id, title, model, created_at, updated_at) "
                      "VALUES ('c1', 'Hello', 'm', 1, 2);");
  // The file stands at version 2, so this open has two steps to run: the one that adds the
  // action_log columns and the one that adds the plugin tables.
  auto db = open_or_fail(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(query_text(*db, "PRAGMA user_version"), "4");
  // The two new columns go through ifnull because a single NULL would turn the whole joined text
  // into NULL.
  EXPECT_EQ(
      query_text(*db,
                 "SELECT id || '|' || ts || '|' || actor || '|' || action || '|' || detail || '|' || outcome "
                 "|| '|' || ifnull(conversation_id, 'null') || '|' || ifnull(thumb, 'null') FROM action_log"),
      "7|1700000000|user|file.delete|notes.txt|ok|null|null");
  EXPECT_EQ(query_text(*db, "SELECT value FROM settings WHERE key = 'backup.auto'"), "\"daily\"");
  EXPECT_EQ(query_text(*db, "SELECT title FROM conversations"), "Hello");
  EXPECT_EQ(query_text(*db, "SELECT count(*) FROM sqlite_master WHERE name IN ('plugins', 'plugin_storage')"),
            "2");
}

// Files that open_db refuses; each is left exactly as it was.
TEST(Db, RefusedFilesStayUntouched) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    CoreError::Kind kind;
    std::string text;
    // What file_user_version finds afterwards; -999 means that no version could be read.
    std::int64_t version_after;
  };
  // Version 7 is above 4 and is refused before a migration runs. Version -1 is taken as 0, so the
  // first migration runs and meets the existing settings table. At version 3 the fourth migration
  // meets a plugin_storage table, and whatever it did before that must be undone.
  const Case cases[] = {
      {"newer schema",
       [](const auto& p) { make_file(p, std::string(kSchemaV1) + "PRAGMA user_version = 7;"); },
       CoreError::Kind::Plain,
       "the database was written by a newer QuibOS (schema 7); update QuibOS.AppImage on this drive", 7},
      {"negative version counts as 0",
       [](const auto& p) {
         make_file(p, std::string(kSchemaV1) + kSchemaV2 + kSchemaV3 + "PRAGMA user_version = -1;");
       },
       CoreError::Kind::Database, "Database error: table settings already exists", -1},
      {"failed migration is rolled back",
       [](const auto& p) {
         make_file(p, std::string(kSchemaV1) + kSchemaV2 + kSchemaV3 +
                          "CREATE TABLE plugin_storage (x TEXT); PRAGMA user_version = 3;");
       },
       CoreError::Kind::Database, "Database error: table plugin_storage already exists", 3},
      {"not a database", [](const auto& p) { write_file(p, std::string(4096, 'x')); },
       CoreError::Kind::Database, "Database error: file is not a database", -999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "quibos.db";
    c.make(path);
    // Read after make has closed its own connection, so the bytes are final. The comparison below
    // then covers the whole file, not just its version.
    const std::string before = read_file(path);
    auto db = open_db(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind(), c.kind);
    EXPECT_EQ(db.error().display(), c.text);
    EXPECT_EQ(read_file(path), before);
    // Comes after the byte comparison, which has to see the file as open_db left it.
    EXPECT_EQ(file_user_version(path), c.version_after);
  }
}

// A newer program's file in write-ahead-log mode: neither the file nor its
// log changes, whether the newer schema is still in the log or already in
// the file, and whether the drive watch or the start opens it.
TEST(Db, NewerFileInWalModeStaysAsItWas) {
  struct Case {
    const char* name;
    bool schema_in_log;  // the writer left its last transactions in the log
  };
  const Case cases[] = {
      {"schema in the log", true},
      {"schema in the file, no side files", false},
  };
  const std::string refused =
      "the database was written by a newer QuibOS (schema 7); update QuibOS.AppImage on this drive";
  for (const auto& c : cases) {
    for (const bool reopen : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (reopen ? ", reopened" : ", opened"));
      TempDir dir;
      const auto path = dir / "quibos.db";
      // SQLite puts the log and its shared index beside the database under these names.
      const std::filesystem::path wal = path.native() + "-wal";
      const std::filesystem::path shm = path.native() + "-shm";
      {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        Connection writer(raw);
        // Automatic checkpoints are off, so the new table and version 7 stay in the log until the
        // connection closes. A normal close then moves them into the file and deletes the side
        // files.
        ASSERT_EQ(
            sqlite3_exec(raw,
                         "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                         "CREATE TABLE newer (x); INSERT INTO newer VALUES (1); PRAGMA user_version = 7;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
        // Closing as a crash would: the log keeps what it holds.
        if (c.schema_in_log)
          sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, static_cast<int*>(nullptr));
      }
      // Confirms that the setup produced the intended state; without it both cases could end up
      // testing the same thing.
      ASSERT_EQ(std::filesystem::exists(wal), c.schema_in_log);
      const std::string file_before = read_file(path);
      const std::string wal_before = c.schema_in_log ? read_file(wal) : "";

      if (reopen) {
        // A Db that starts without a connection, as after a lost drive. The refused reopen must
        // leave it that way, and since set_drive_lost was not called, the lock gives the shutdown
        // reason.
        Db db(path, Connection{});
        auto opened = db.reopen();
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().display(), refused);
        EXPECT_EQ(db.lock().error().display(), kClosed);
      } else {
        auto opened = open_db(path);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().display(), refused);
      }

      // Whole files compared; a difference is not printed byte by byte.
      EXPECT_TRUE(read_file(path) == file_before) << "the database file changed";
      // Side files that were there must remain, and none may appear where there were none: a log
      // folded into the file, or an index created by the refused open, would show here.
      EXPECT_EQ(std::filesystem::exists(wal), c.schema_in_log);
      EXPECT_EQ(std::filesystem::exists(shm), c.schema_in_log);
      if (c.schema_in_log) {
        EXPECT_TRUE(read_file(wal) == wal_before) << "the log changed";
      }
      // Done last, because even a read-only connection can create side files for a database in
      // this mode. In the first case the 7 is found through the log.
      EXPECT_EQ(file_user_version(path), 7);
    }
  }
}

// Created private to its owner, the journal too; a file that exists keeps
// its mode, and its journal follows it.
TEST(Db, NewFileAndItsJournalArePrivate) {
  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // the mode of a file already there
    int expected;
  };
  const Case cases[] = {
      {"new file", std::nullopt, 0600},
      {"existing file", 0640, 0640},
  };
  // Under this mask a file created with the usual 0644 or 0666 ends up as 0644, so 0600 can only
  // come from the store asking for it.
  const ScopedUmask mask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "quibos.db";
    if (c.existing) {
      // SQLite takes an empty file for a new database, so the schema is built inside it. The mode
      // is set afterwards with chmod, which the mask does not affect.
      write_file(path, "");
      ASSERT_EQ(::chmod(path.c_str(), *c.existing), 0);
    }
    auto db = open_or_fail(path);
    ASSERT_TRUE(db);
    // A write needs the journal. In truncate mode it is cut to length zero after the commit and
    // not deleted, so its permissions can still be read.
    exec_sql(*db, "INSERT INTO settings VALUES ('k', '1', 1)");
    EXPECT_EQ(permission_bits(path.c_str()), c.expected);
    EXPECT_EQ(permission_bits((path.native() + "-journal").c_str()), c.expected);
  }
}

TEST(Db, MigrationContinuesFromTheVersionReached) {
  TempDir dir;
  const auto path = dir / "quibos.db";
  // Version 3 with a plugins table left behind: migration 4 fails and
  // nothing of it stays.
  make_file(path, std::string(kSchemaV1) + kSchemaV2 + kSchemaV3 + "CREATE TABLE plugins (x TEXT);");
  ASSERT_FALSE(open_db(path));
  // Removes the obstacle with a plain connection. Had the failed attempt raised the version or
  // left a table behind, the next open would skip the step or fail again.
  make_file(path, "DROP TABLE plugins;");
  auto db = open_or_fail(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(query_text(*db, "PRAGMA user_version"), "4");
  // These columns show that the table comes from the migration and is not the old one with its
  // single column x.
  EXPECT_EQ(query_text(*db, "SELECT group_concat(name) FROM pragma_table_info('plugins')"),
            "id,version,enabled,granted,reviewed,installed_at,updated_at");
}

TEST(Db, TrimmingAtOpenKeepsTheNewestRows) {
  struct Case {
    const char* name;
    const char* table;
    std::int64_t first_id;
    std::int64_t last_id;
    // Caps are 20000 activity rows and 500 notifications. Of ids 1 to 20005 the first five go,
    // leaving 6 to 20005; of 1 to 700 the first 200 go, leaving 201 to 700. Ten rows numbered from
    // 30001 all stay, so a high id alone does not make a row surplus.
    std::string kept;  // "count min max" after the open
  };
  const Case cases[] = {
      {"activity over the cap", "action_log", 1, 20005, "20000 6 20005"},
      {"activity at the cap", "action_log", 1, 20000, "20000 1 20000"},
      {"activity after a clear", "action_log", 30001, 30010, "10 30001 30010"},
      {"notifications over the cap", "notifications", 1, 700, "500 201 700"},
      {"notifications at the cap", "notifications", 1, 500, "500 1 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "quibos.db";
    {
      // This first open creates the schema. The block then closes the database, so that the second
      // open finds the rows in place and does the trimming.
      auto db = open_or_fail(path);
      ASSERT_TRUE(db);
      const std::string insert =
          std::string(c.table) == "action_log"
              ? "INSERT INTO action_log (id, ts, actor, action, outcome) SELECT value, 1, 'user', 'x', 'ok'"
              : "INSERT INTO notifications (id, title, created_at) SELECT value, 't', 1";
      exec_sql(*db, series(c.first_id, c.last_id) + insert + " FROM s");
    }
    auto db = open_or_fail(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(
        query_text(*db, std::string("SELECT count(*) || ' ' || min(id) || ' ' || max(id) FROM ") + c.table),
        c.kept);
  }
  // An empty table loses nothing and is no error.
  TempDir dir;
  auto db = open_or_fail(dir / "quibos.db");
  ASSERT_TRUE(db);
  EXPECT_TRUE(trim_history_tables(*db));
}

TEST(Db, DeletingAConversationTakesItsMessagesAndAttachmentsOnly) {
  TempDir dir;
  auto db = open_or_fail(dir / "quibos.db");
  ASSERT_TRUE(db);
  // The usage and activity rows name the conversation too, but their tables declare no foreign
  // key, so deleting it leaves them alone.
  exec_sql(
      *db,
      "INSERT INTO conversations (id, title, model, created_at, updated_at) VALUES ('c1', 't', 'm', 1, 1);"
      "INSERT INTO messages (conversation_id, role, content, created_at) VALUES ('c1', 'user', '[]', 1);"
      "INSERT INTO attachments VALUES ('a1', 'c1', 'image', 'image/png', 'x.png', 3, 1);"
      "INSERT INTO usage_log (ts, conversation_id, model) VALUES (1, 'c1', 'm');"
      "INSERT INTO action_log (ts, actor, action, outcome, conversation_id) "
      "VALUES (1, 'claude', 'chat.tool', 'ok', 'c1');"
      "DELETE FROM conversations WHERE id = 'c1';");
  // Four counts joined as digits, for messages, attachments, usage and activity: the first two are
  // emptied and the other two keep their single row.
  EXPECT_EQ(query_text(*db,
                       "SELECT (SELECT count(*) FROM messages) || (SELECT count(*) FROM attachments) || "
                       "(SELECT count(*) FROM usage_log) || (SELECT count(*) FROM action_log)"),
            "0011");
  // A message of a conversation that does not exist is refused.
  auto guard = db->lock();
  ASSERT_TRUE(guard);
  // Run on the guard and not through exec_sql, since the error itself is what is tested. SQLite
  // enforces foreign keys only on connections that switch them on.
  auto refused = guard->exec(
      "INSERT INTO messages (conversation_id, role, content, created_at) VALUES ('x', 'u', '', 1)");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Database error: FOREIGN KEY constraint failed");
}

TEST(Db, WithoutAConnectionEveryAccessSaysWhy) {
  struct Case {
    bool drive_lost;
    const char* text;
  };
  for (const auto& c : {Case{false, kClosed}, Case{true, kDisconnected}}) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    auto db = open_or_fail(dir / "quibos.db");
    ASSERT_TRUE(db);
    db->set_drive_lost(c.drive_lost);
    // take_connection moves the connection out and leaves the Db empty, and closing it must
    // succeed. The flag set before it makes no difference until something asks for the missing
    // connection.
    ASSERT_TRUE(close_connection(db->take_connection()));
    const CoreError expected = CoreError::plain(c.text);
    auto guard = db->lock();
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error(), expected);
    EXPECT_EQ(quick_check(*db).error(), expected);
    EXPECT_EQ(trim_history_tables(*db).error(), expected);
    // Once a connection is back, access works again.
    ASSERT_TRUE(db->reopen());
    // A failed check becomes "failed" here, so an error cannot pass for "ok".
    EXPECT_EQ(quick_check(*db).value_or("failed"), "ok");
  }
}

TEST(Db, ReopenAfterTheDriveReturns) {
  TempDir dir;
  const auto path = dir / "quibos.db";
  auto db = open_or_fail(path);
  ASSERT_TRUE(db);
  exec_sql(*db, "INSERT INTO settings VALUES ('k', '1', 1)");
  db->set_drive_lost(true);
  // The returned connection is dropped at the end of this statement, which closes it before the
  // file is overwritten below.
  db->take_connection();

  // The file is now something else: the handle stays without a connection.
  const std::string saved = read_file(path);
  write_file(path, std::string(4096, 'x'));
  auto failed = db->reopen();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Database error: file is not a database");
  // The failed reopen must not clear the flag, so the reason is still the drive and not the
  // shutdown.
  EXPECT_EQ(db->lock().error().display(), kDisconnected);

  // The right file again: the new connection has the engine settings.
  write_file(path, saved);
  ASSERT_TRUE(db->reopen());
  EXPECT_EQ(query_text(*db, "SELECT value FROM settings WHERE key = 'k'"), "1");
  // SQLite leaves foreign keys off by default, so a 1 here shows that reopen applied the settings
  // to the new connection.
  EXPECT_EQ(query_text(*db, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(query_text(*db, "PRAGMA journal_mode"), "truncate");
}

TEST(Db, ReplacingTheFileKeepsOtherUsesWaitingAndPutsTheOldOneBackOnFailure) {
  TempDir dir;
  const auto path = dir / "quibos.db";
  const auto other = dir / "other.db";
  {
    // Closed at the end of the block, so its file is complete when its bytes are copied over the
    // live one.
    auto made = open_or_fail(other);
    ASSERT_TRUE(made);
    exec_sql(*made, "INSERT INTO settings VALUES ('k', '\"other\"', 1)");
  }
  struct Case {
    std::string what;
    bool replace_fails;
    std::string value;  // of 'k' afterwards
    bool put_back;
  };
  const std::vector<Case> cases = {
      {"replaced", false, "\"other\"", false},
      {"replace fails", true, "\"live\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The second case must start from a new file, not from the one the first case replaced. On the
    // first round there is nothing to remove, which is no error.
    std::filesystem::remove(path);
    auto db = open_or_fail(path);
    ASSERT_TRUE(db);
    exec_sql(*db, "INSERT INTO settings VALUES ('k', '\"live\"', 1)");
    // The insert is committed by now, so these bytes hold the "live" row and are enough to restore
    // the file.
    const std::string live = read_file(path);
    bool put_back = false;
    // Set by the second thread just before its query. The callback waits for it, so the file is
    // not touched until that thread is running and about to ask.
    std::atomic<bool> asking{false};
    std::string seen;
    // Lives outside the callback because it can be joined only after replace_file returns. A join
    // inside would wait for a query that is itself waiting for the callback to finish.
    std::thread user;
    auto done = db->replace_file(
        [&]() -> Result<void> {
          // Another use of the database while the file is being replaced:
          // it waits for the connection that follows.
          user = std::thread([&] {
            asking = true;
            seen = query_text(*db, "SELECT value FROM settings WHERE key = 'k'");
          });
          while (!asking) std::this_thread::yield();
          write_file(path, read_file(other));
          // Fails after the file has already been overwritten, so without the second callback the
          // database would come back with the other file's content.
          if (c.replace_fails) return fail(CoreError::plain("no room"));
          return {};
        },
        [&] {
          put_back = true;
          write_file(path, live);
        });
    // Needed before seen is read, since the other thread writes it.
    user.join();
    EXPECT_EQ(done.has_value(), !c.replace_fails);
    if (!done) {
      EXPECT_EQ(done.error().display(), "no room");
    }
    EXPECT_EQ(put_back, c.put_back);
    // The waiting query must see the final state: the other file's row after a replacement, the
    // live row after one that failed and was put back.
    EXPECT_EQ(seen, c.value);
    EXPECT_EQ(query_text(*db, "SELECT value FROM settings WHERE key = 'k'"), c.value);
  }
}

TEST(Db, QuickCheck) {
  TempDir dir;
  const auto path = dir / "quibos.db";
  auto db = open_or_fail(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(quick_check(*db).value_or("failed"), "ok");

  // A damaged page is reported with the engine's description of the problem.
  exec_sql(*db, series(1, 2000) + "INSERT INTO usage_log (ts, model) SELECT value, 'model' FROM s");
  const std::int64_t pages = query_int(*db, "PRAGMA page_count");
  const std::int64_t page_size = query_int(*db, "PRAGMA page_size");
  // Closes the connection before the file is edited, so the check works from the damaged bytes and
  // not from pages it had cached.
  db->take_connection();
  std::string bytes = read_file(path);
  // The division comes first and drops the remainder, so the offset falls on the start of a page.
  // With 21 pages of 4096 bytes it is 10 * 4096 = 40960, where page 11 begins, and the 64 bytes
  // cover that page's header.
  bytes.replace(static_cast<std::size_t>(pages / 2 * page_size), 64, std::string(64, '\xff'));
  write_file(path, bytes);
  ASSERT_TRUE(db->reopen());
  auto report = quick_check(*db);
  // Damage is a successful result whose text describes it; an error would mean that the check
  // could not run.
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_NE(report->find("Page "), std::string::npos) << *report;
}

TEST(Db, StatementBindsNumberedParameters) {
  TempDir dir;
  auto db = open_or_fail(dir / "quibos.db");
  ASSERT_TRUE(db);
  auto guard = db->lock();
  ASSERT_TRUE(guard);
  // Parameters count from 1 and columns from 0. The second parameter fills two columns, so ?1 is
  // column 0, ?2 is columns 1 and 2, and from ?3 on the two numbers agree.
  auto st = guard->prepare("SELECT ?1, typeof(?2), ?2, ?3, ?4, ?5, ?6, typeof(?7)");
  ASSERT_TRUE(st);
  // The length is given because the constructor would otherwise stop at the zero byte and keep
  // just "a".
  const std::string with_nul("a\0b", 3);
  st->bind(1, std::numeric_limits<std::int64_t>::min())
      .bind(2, 0.5)
      .bind(3, with_nul)
      .bind(4, "caf\xc3\xa9")
      .bind(5, "bad \xff byte")
      .bind(6, std::optional<std::string>("x"))
      .bind(7, std::optional<std::string>());
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_EQ(st->column_int64(0), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(st->column_text(1), "real");
  EXPECT_EQ(st->column_double(2), 0.5);
  EXPECT_EQ(st->column_text(3), with_nul);
  EXPECT_EQ(st->column_utf8(4), "caf\xc3\xa9");
  // column_text returns the stored bytes as they are, while column_utf8 on the next line turns the
  // bad byte into U+FFFD. Binding therefore does not change the text.
  EXPECT_EQ(st->column_text(5), "bad \xff byte");
  EXPECT_EQ(st->column_utf8(5), "bad \xef\xbf\xbd byte");
  EXPECT_EQ(st->column_optional_utf8(6), "x");
  // An optional without a value is bound as NULL, not as an empty text.
  EXPECT_EQ(st->column_text(7), "null");
  // The statement has a single row, so the second step must report the end. Here value_or(true)
  // makes an error fail the check too, as value_or(false) does for the first step.
  EXPECT_FALSE(st->step().value_or(true));

  // A parameter number the statement does not have is reported by step.
  auto bad = guard->prepare("SELECT ?1");
  ASSERT_TRUE(bad);
  // bind returns the statement for chaining and so has no result to report; the error is kept
  // until step.
  bad->bind(2, 1);
  auto row = bad->step();
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().display(), "Database error: column index out of range");

  auto syntax = guard->prepare("SELEKT 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().display(), "Database error: near \"SELEKT\": syntax error");
}

TEST(Db, StatementsOfOneTextRunApartAndComeBackReset) {
  TempDir dir;
  const auto path = dir / "quibos.db";
  auto db = open_or_fail(path);
  ASSERT_TRUE(db);
  exec_sql(*db, "INSERT INTO settings VALUES ('a', '1', 1), ('b', '2', 1), ('c', '3', 1)");
  // Both statements below share this text, while their bindings and their places among the rows
  // have to stay separate.
  constexpr const char* kKeys = "SELECT key, ?1, typeof(?2) FROM settings ORDER BY key";
  // The key, ?1 and the type of ?2.
  using Row = std::vector<std::string>;
  const auto next = [](Statement& st) -> Row {
    // An error and the end of the rows both give "no row", which matches none of the expected
    // rows.
    if (!st.step().value_or(false)) return {"no row", "", ""};
    return {st.column_text(0), st.column_text(1), st.column_text(2)};
  };
  {
    auto guard = db->lock();
    ASSERT_TRUE(guard);
    auto first = guard->prepare(kKeys);
    ASSERT_TRUE(first);
    first->bind(1, "x");
    EXPECT_EQ(next(*first), (Row{"a", "x", "null"}));
    // The same text while the first is in use is a statement of its own.
    auto second = guard->prepare(kKeys);
    ASSERT_TRUE(second);
    second->bind(1, "y").bind(2, 7);
    // The second statement starts at key a though the first has already read it, and its integer
    // in ?2 must not reach the first, which goes on to b with NULL there.
    EXPECT_EQ(next(*second), (Row{"a", "y", "integer"}));
    EXPECT_EQ(next(*first), (Row{"b", "x", "null"}));
    // Both end here part-way through their rows.
  }
  // Neither still holds the file: another program can write it.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  Connection other(raw);
  // A read left open would keep a lock on the file. This plain connection has no busy timeout, so
  // the update would then fail at once instead of waiting.
  EXPECT_EQ(sqlite3_exec(raw, "UPDATE settings SET key = 'a0' WHERE key = 'a'", nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(raw);
  // The next use of the text starts over, without the bindings of before.
  auto guard = db->lock();
  ASSERT_TRUE(guard);
  auto again = guard->prepare(kKeys);
  ASSERT_TRUE(again);
  again->bind(1, "z");
  // Key a0 shows that the rows are read afresh from the start. NULL for ?2 shows that the 7 bound
  // earlier is gone, as this time ?2 is not bound.
  EXPECT_EQ(next(*again), (Row{"a0", "z", "null"}));
}

TEST(Db, ContentStampChangesWithEachCommittedChangeAndEachNewConnection) {
  TempDir dir;
  const auto path = dir / "quibos.db";
  auto db = open_or_fail(path);
  ASSERT_TRUE(db);
  // The stamp taken while a read holds the file.
  const auto stamp = [&]() -> std::optional<std::uint64_t> {
    auto guard = db->lock();
    if (!guard) return std::nullopt;
    auto st = guard->prepare("SELECT count(*) FROM settings");
    // The statement is still on its row when the stamp is taken, so the read stays open and no
    // other program can commit between the two.
    if (!st || !st->step().value_or(false)) return std::nullopt;
    return guard->content_stamp();
  };
  const auto first = stamp();
  // Makes sure that there is a stamp, since two missing ones would also compare equal on the next
  // line. That line shows that reading alone does not change it.
  ASSERT_TRUE(first);
  EXPECT_EQ(stamp(), first);

  exec_sql(*db, "INSERT INTO settings VALUES ('a', '1', 1)");
  const auto after_own = stamp();
  EXPECT_NE(after_own, first);

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  Connection other(raw);
  ASSERT_EQ(sqlite3_exec(raw, "SELECT count(*) FROM settings", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(stamp(), after_own) << "another program's read changes nothing";
  // A commit by another connection has to change the stamp as well, although this Db wrote
  // nothing.
  ASSERT_EQ(sqlite3_exec(raw, "UPDATE settings SET value = '2'", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto after_other = stamp();
  EXPECT_NE(after_other, after_own);
  EXPECT_EQ(stamp(), after_other);
  other.reset();

  // The same file through a new connection, whose engine counts anew: two
  // connections opened alike count alike.
  ASSERT_TRUE(db->reopen());
  const auto reopened = stamp();
  ASSERT_TRUE(reopened);
  EXPECT_NE(reopened, after_other);
  // Nothing was written between these two reopens, so the new connection alone must account for
  // the different stamp.
  ASSERT_TRUE(db->reopen());
  EXPECT_NE(stamp(), reopened);

  // Inside a transaction its own changes would not show.
  auto guard = db->lock();
  ASSERT_TRUE(guard);
  auto transaction = Transaction::begin(*guard, Transaction::Kind::Write);
  ASSERT_TRUE(transaction);
  // No stamp is given here, so a caller has to handle the empty result and cannot take an older
  // state for the current one.
  EXPECT_FALSE(guard->content_stamp());
}

}  // namespace
}  // namespace quib::test
