#include "store/db.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/logging.hpp"
#include "base/utf8.hpp"

namespace quib {

namespace {

constexpr std::string_view kTarget = "quib_core::db";

// The texts of this module.
constexpr const char* kClosedForShutdown = "the database is closed for shutdown";
constexpr const char* kDriveDisconnected = "Your QuibOS drive is disconnected. Plug it back in to continue.";
constexpr const char* kNewerSchema =
    "the database was written by a newer QuibOS (schema {}); update QuibOS.AppImage on this drive";

constexpr const char* kEngineSettings =
    "PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON; PRAGMA temp_store = MEMORY;";

// The migrations; script n takes a file from version n - 1 to n.
constexpr const char* kMigrations[] = {
    // 1: settings, notifications and the activity log.
    R"sql(
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE notifications (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  title TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT '',
  level TEXT NOT NULL DEFAULT 'info',
  source TEXT NOT NULL DEFAULT 'system',
  created_at INTEGER NOT NULL,
  read INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX notifications_created ON notifications(created_at DESC);
CREATE TABLE action_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER NOT NULL,
  actor TEXT NOT NULL,
  action TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  outcome TEXT NOT NULL
);
)sql",
    // 2: conversations, messages, attachments and usage records.
    R"sql(
CREATE TABLE conversations (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  model TEXT NOT NULL,
  system_prompt TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  pinned INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  model TEXT,
  stop_reason TEXT,
  stop_details TEXT,
  usage TEXT,
  complete INTEGER NOT NULL DEFAULT 1,
  error TEXT,
  created_at INTEGER NOT NULL
);
CREATE INDEX messages_by_conversation ON messages(conversation_id, id);
CREATE TABLE attachments (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  media_type TEXT NOT NULL,
  name TEXT NOT NULL,
  size INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE usage_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER NOT NULL,
  conversation_id TEXT,
  model TEXT NOT NULL,
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  cache_write INTEGER NOT NULL DEFAULT 0,
  cache_read INTEGER NOT NULL DEFAULT 0,
  cost_usd REAL
);
CREATE INDEX usage_by_ts ON usage_log(ts);
)sql",
    // 3: the conversation and screenshot of Claude's steps in the activity log.
    R"sql(
ALTER TABLE action_log ADD COLUMN conversation_id TEXT;
ALTER TABLE action_log ADD COLUMN thumb TEXT;
)sql",
    // 4: the plugin registry and plugin storage.
    R"sql(
CREATE TABLE plugins (
  id TEXT PRIMARY KEY,
  version TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  granted TEXT NOT NULL DEFAULT '[]',
  reviewed TEXT NOT NULL DEFAULT '[]',
  installed_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE plugin_storage (
  plugin_id TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (plugin_id, key)
);
)sql",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

// Runs one migration in its own transaction; on error the transaction is
// rolled back and the file stays at the previous version.
Result<void> migrate(sqlite3* conn, std::int64_t version, const char* script) {
  TRY(exec_batch(conn, "BEGIN DEFERRED"));
  auto applied = [&]() -> Result<void> {
    TRY(exec_batch(conn, script));
    // The version is one of our own constants, never input.
    TRY(exec_batch(conn, fmt::format("PRAGMA user_version = {}", version).c_str()));
    TRY(exec_batch(conn, "COMMIT"));
    return {};
  }();
  if (!applied) {
    if (!sqlite3_get_autocommit(conn)) sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
    return applied;
  }
  return {};
}

Result<std::int64_t> read_user_version(sqlite3* conn) {
  auto st = TRY(prepare(conn, "PRAGMA user_version"));
  if (!TRY(st.step())) return 0;
  return std::max<std::int64_t>(st.column_int64(0), 0);
}

// Whether closing the connection checkpoints a write-ahead log into the file.
Result<void> set_checkpoint_on_close(sqlite3* conn, bool on) {
  if (sqlite3_db_config(conn, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, on ? 0 : 1, static_cast<int*>(nullptr)) !=
      SQLITE_OK)
    return fail(engine_error(conn));
  return {};
}

// True when the main file's write-ahead log is missing or holds no byte.
bool wal_is_empty(sqlite3* conn) {
  const char* file = sqlite3_db_filename(conn, "main");
  if (!file || !*file) return true;  // a database in memory has no log
  const char* wal = sqlite3_filename_wal(file);
  if (!wal) return true;
  struct stat st {};
  if (::stat(wal, &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) && st.st_size == 0;
}

// Deletes the rows whose id is at most the highest id minus keep.
Result<void> trim_table(const DbGuard& guard, const char* sql, std::int64_t keep) {
  auto st = TRY(guard.prepare(sql));
  st.bind(1, keep);
  return st.run();
}

}  // namespace

void CloseConnection::operator()(sqlite3* conn) const {
  sqlite3_close_v2(conn);
}

void FinalizeStatement::operator()(sqlite3_stmt* stmt) const {
  sqlite3_finalize(stmt);
}

CoreError engine_error(sqlite3* conn) {
  return CoreError::database(sqlite3_errmsg(conn));
}

namespace {

// Compiles the first statement of `sql`; `flags` are sqlite3_prepare_v3's.
Result<sqlite3_stmt*> compile(sqlite3* conn, std::string_view sql, unsigned flags) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX))
    return fail(CoreError::database(sqlite3_errstr(SQLITE_TOOBIG)));
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(conn, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(engine_error(conn));
  }
  if (!stmt) return fail(CoreError::database("empty statement"));
  return stmt;
}

}  // namespace

Result<Statement> prepare(sqlite3* conn, std::string_view sql) {
  return Statement(conn, TRY(compile(conn, sql, 0)));
}

Result<Statement> prepare(sqlite3* conn, StatementCache& cache, std::string_view sql) {
  if (StatementCache::Entry kept = cache.take(sql)) return Statement(conn, cache, std::move(kept));
  // Kept for many uses: the engine then takes its memory from the heap, not
  // from the connection's small look-aside pool.
  sqlite3_stmt* stmt = TRY(compile(conn, sql, SQLITE_PREPARE_PERSISTENT));
  return Statement(conn, cache, StatementCache::entry(sql, stmt));
}

StatementCache::Entry StatementCache::take(std::string_view sql) {
  const auto found = kept_.find(sql);
  if (found == kept_.end()) return {};
  return kept_.extract(found);
}

StatementCache::Entry StatementCache::entry(std::string_view sql, sqlite3_stmt* stmt) {
  Map one;
  one.emplace(std::string(sql), stmt);
  return one.extract(one.begin());
}

void StatementCache::give_back(Entry entry) {
  if (kept_.size() >= kLimit) {
    sqlite3_finalize(entry.mapped());
    return;
  }
  const auto inserted = kept_.insert(std::move(entry));
  if (!inserted.inserted) sqlite3_finalize(inserted.node.mapped());
}

void StatementCache::clear() {
  for (const auto& [sql, stmt] : kept_) sqlite3_finalize(stmt);
  kept_.clear();
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    give_back();
    conn_ = other.conn_;
    stmt_ = std::move(other.stmt_);
    cache_ = other.cache_;
    entry_ = std::move(other.entry_);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

void Statement::give_back() noexcept {
  if (!stmt_ || !cache_) return;
  // Reset, it holds no read or write open, and its texts are let go.
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
  entry_.mapped() = stmt_.release();
  cache_->give_back(std::move(entry_));
}

Result<void> exec_batch(sqlite3* conn, const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(conn, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return fail(CoreError::database(std::move(text)));
}

Statement& Statement::keep_bind_error(int rc) {
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = engine_error(conn_);
  return *this;
}

Statement& Statement::bind_int64(int index, std::int64_t value) {
  return keep_bind_error(sqlite3_bind_int64(stmt_.get(), index, value));
}

Statement& Statement::bind(int index, double value) {
  return keep_bind_error(sqlite3_bind_double(stmt_.get(), index, value));
}

Statement& Statement::bind(int index, std::string_view text) {
  return keep_bind_error(
      sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Statement& Statement::bind(int index, std::nullptr_t) {
  return keep_bind_error(sqlite3_bind_null(stmt_.get(), index));
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  if (!text) return bind(index, nullptr);
  return bind(index, std::string_view(*text));
}

Result<bool> Statement::step() {
  if (bind_error_) return fail(*bind_error_);
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(engine_error(conn_));
}

Result<void> Statement::run() {
  while (TRY(step())) {
  }
  return {};
}

void Statement::reset() {
  sqlite3_reset(stmt_.get());
}

bool Statement::column_is_null(int column) const {
  return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
}

int Statement::column_type(int column) const {
  return sqlite3_column_type(stmt_.get(), column);
}

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_.get(), column);
  return name ? name : "";
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_.get(), column);
}

double Statement::column_double(int column) const {
  return sqlite3_column_double(stmt_.get(), column);
}

std::string Statement::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  if (!text) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column)));
}

std::string Statement::column_utf8(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  if (!text) return {};
  return lossy_utf8(
      std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column))));
}

std::optional<std::string> Statement::column_optional_utf8(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_utf8(column);
}

std::int64_t DbGuard::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(conn_);
}

std::int64_t DbGuard::changes() const {
  return sqlite3_changes64(conn_);
}

std::optional<std::uint64_t> DbGuard::content_stamp() const {
  if (!sqlite3_get_autocommit(conn_)) return std::nullopt;
  // The engine counts the changes of the file it saw committed, by this
  // connection or (found when it takes the read lock) by another.
  unsigned int data_version = 0;
  if (sqlite3_file_control(conn_, "main", SQLITE_FCNTL_DATA_VERSION, &data_version) != SQLITE_OK)
    return std::nullopt;
  return (static_cast<std::uint64_t>(connection_number_) << 32) | data_version;
}

Result<Transaction> Transaction::begin(const DbGuard& guard, Kind kind) {
  Statement begin = TRY(guard.prepare(kind == Kind::Write ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  TRY(begin.run());
  return Transaction(guard);
}

Transaction::~Transaction() {
  if (guard_ && !sqlite3_get_autocommit(guard_->connection()))
    sqlite3_exec(guard_->connection(), "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<void> Transaction::commit() {
  Statement commit = TRY(guard_->prepare("COMMIT"));
  return commit.run();
}

Db::Db(std::filesystem::path path, Connection conn) : path_(std::move(path)), conn_(std::move(conn)) {}

Result<DbGuard> Db::lock() {
  std::unique_lock lock(mutex_);
  if (!conn_) return fail(CoreError::plain(drive_lost_.load() ? kDriveDisconnected : kClosedForShutdown));
  sqlite3* conn = conn_.get();
  return DbGuard(std::move(lock), conn, &statements_, connection_number_);
}

void Db::install(Connection conn) {
  conn_ = std::move(conn);
  ++connection_number_;
}

Connection Db::take_connection() {
  std::lock_guard lock(mutex_);
  // The kept statements would keep the engine from closing the connection.
  statements_.clear();
  return std::move(conn_);
}

Result<void> Db::reopen() {
  std::lock_guard lock(mutex_);
  statements_.clear();
  if (conn_) {
    if (auto closed = close_connection(std::move(conn_)); !closed)
      log::warn(kTarget, "closing the database failed: {}", closed.error().display());
  }
  auto conn = TRY(open_connection(path_));
  TRY(open_database(conn.get()));
  install(std::move(conn));
  return {};
}

void Db::put_connection(Connection conn) {
  Connection old;
  {
    std::lock_guard lock(mutex_);
    statements_.clear();
    old = std::move(conn_);
    install(std::move(conn));
  }
  if (old) {
    if (auto closed = close_connection(std::move(old)); !closed)
      log::warn(kTarget, "closing the database failed: {}", closed.error().display());
  }
}

Result<void> Db::replace_file(const std::function<Result<void>()>& replace,
                              const std::function<void()>& put_back) {
  std::lock_guard lock(mutex_);
  statements_.clear();
  const auto open_again = [this]() -> Result<void> {
    auto conn = TRY(open_connection(path_));
    TRY(open_database(conn.get()));
    install(std::move(conn));
    return {};
  };
  const auto recover = [&](CoreError first) -> Result<void> {
    put_back();
    (void)open_again();
    return fail(std::move(first));
  };
  if (conn_) {
    if (auto closed = close_connection(std::move(conn_)); !closed) return recover(closed.error());
  }
  if (auto replaced = replace(); !replaced) return recover(replaced.error());
  if (auto opened = open_again(); !opened) return recover(opened.error());
  return {};
}

bool configure_engine() {
  return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
}

Result<Connection> open_connection(const std::filesystem::path& path) {
  // A missing file is created here, private to its owner (the engine would
  // make it readable by everyone); the engine gives its journal the file's
  // mode. An existing file keeps its mode. A failure is left to the engine's
  // own open to report.
  if (int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Connection conn(raw);
  if (rc != SQLITE_OK) {
    return fail(CoreError::database(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  return conn;
}

Result<void> close_connection(Connection conn) {
  if (!conn) return {};
  sqlite3* raw = conn.release();
  if (sqlite3_close(raw) == SQLITE_OK) return {};
  CoreError error = engine_error(raw);
  // Statements still open keep the engine from closing now; it closes once
  // they are finalized.
  sqlite3_close_v2(raw);
  return fail(std::move(error));
}

Result<void> open_database(sqlite3* conn) {
  // A database may come from outside (a restored backup): its schema is not
  // trusted to run functions with side effects, and ordinary SQL may not
  // corrupt the file.
  if (sqlite3_db_config(conn, SQLITE_DBCONFIG_DEFENSIVE, 1, static_cast<int*>(nullptr)) != SQLITE_OK)
    return fail(engine_error(conn));
  TRY(exec_batch(conn, "PRAGMA trusted_schema = OFF"));

  if (sqlite3_busy_timeout(conn, 5000) != SQLITE_OK) return fail(engine_error(conn));

  // The version is read before anything can write: a file from a newer
  // program is refused as it was found. Setting the journal mode rewrites a
  // file in write-ahead-log mode, and closing a connection folds the log into
  // the file, so until the version is accepted the connection closes without
  // that checkpoint.
  TRY(set_checkpoint_on_close(conn, false));
  const std::int64_t version = TRY(read_user_version(conn));
  if (version > kSchemaVersion) {
    // With nothing in the log, the checkpoint of the close writes nothing and
    // removes the empty side files this read created.
    if (wal_is_empty(conn)) (void)set_checkpoint_on_close(conn, true);
    return fail(CoreError::plain(fmt::format(kNewerSchema, version)));
  }
  TRY(set_checkpoint_on_close(conn, true));

  {
    // The pragma answers with the journal mode now in force; it is read and
    // ignored.
    auto st = TRY(prepare(conn, "PRAGMA journal_mode = TRUNCATE"));
    TRY(st.run());
  }
  TRY(exec_batch(conn, kEngineSettings));

  for (std::int64_t n = version + 1; n <= kSchemaVersion; ++n) {
    TRY(migrate(conn, n, kMigrations[n - 1]));
  }
  return {};
}

Result<std::unique_ptr<Db>> open_db(const std::filesystem::path& path) {
  auto conn = TRY(open_connection(path));
  TRY(open_database(conn.get()));
  auto db = std::make_unique<Db>(path, std::move(conn));
  TRY(trim_history_tables(*db));
  return db;
}

Result<std::string> quick_check(Db& db) {
  auto guard = TRY(db.lock());
  auto st = TRY(guard.prepare("PRAGMA quick_check"));
  if (!TRY(st.step())) return fail(CoreError::database("the integrity check gave no answer"));
  return st.column_utf8(0);
}

Result<void> trim_history_tables(Db& db) {
  auto guard = TRY(db.lock());
  TRY(trim_table(guard, "DELETE FROM action_log WHERE id <= (SELECT MAX(id) FROM action_log) - ?1",
                 kActionLogKeep));
  TRY(trim_table(guard, "DELETE FROM notifications WHERE id <= (SELECT MAX(id) FROM notifications) - ?1",
                 kNotificationsKeep));
  return {};
}

}  // namespace quib
