// The session's one database: the SQLite file quibos.db on the drive, its
// engine settings, its schema migrations, and the guarded handle through which
// every module reaches it.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quib {

// The schema version the migrations bring a file to.
inline constexpr std::int64_t kSchemaVersion = 4;

// Rows kept by the trimming at open.
inline constexpr std::int64_t kActionLogKeep = 20000;
inline constexpr std::int64_t kNotificationsKeep = 500;

struct CloseConnection {
  void operator()(sqlite3* conn) const;
};
// An open connection; destroying it closes the connection.
using Connection = std::unique_ptr<sqlite3, CloseConnection>;

struct FinalizeStatement {
  void operator()(sqlite3_stmt* stmt) const;
};

// A transparent hash, so that a cache keyed by texts is searched with a view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// A connection's prepared statements kept for reuse, keyed by their SQL text.
// A statement taken out is in use (a second one of the same text is
// prepared anew meanwhile); given back, it is reset with its bindings
// cleared and kept for the next use of its text. Used only under the Db's
// lock, and cleared (each statement finalized) before its connection closes.
class StatementCache {
 public:
  using Map = std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>>;
  // A statement's text and the statement, outside the cache while in use.
  using Entry = Map::node_type;

  // The most statements kept; beyond it a statement given back is finalized.
  static constexpr std::size_t kLimit = 128;

  StatementCache() = default;
  ~StatementCache() { clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The kept statement of this text, taken out; empty when there is none.
  Entry take(std::string_view sql);
  // An entry for a statement prepared anew from this text.
  static Entry entry(std::string_view sql, sqlite3_stmt* stmt);
  // Keeps the (reset) statement of the entry, or finalizes it when one of
  // its text is kept already or the cache is full.
  void give_back(Entry entry);
  // Finalizes every kept statement.
  void clear();

 private:
  Map kept_;
};

// A prepared statement with numbered parameters (?1, ?2, ...). Binding errors
// are kept and reported by the next step(). Texts are copied when bound.
// A statement must not outlive the guard it was prepared under: one from
// the guard's cache goes back to it, reset, when it is destroyed.
class Statement {
 public:
  Statement(sqlite3* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  Statement(sqlite3* conn, StatementCache& cache, StatementCache::Entry entry)
      : conn_(conn), stmt_(entry.mapped()), cache_(&cache), entry_(std::move(entry)) {}
  Statement(Statement&& other) noexcept = default;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement() { give_back(); }

  template <std::integral T>
  Statement& bind(int index, T value) {
    return bind_int64(index, static_cast<std::int64_t>(value));
  }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::nullptr_t);
  // An absent text is bound as NULL.
  Statement& bind(int index, const std::optional<std::string>& text);

  // Runs the statement one step: true when a row is ready to be read, false
  // when the statement is done.
  Result<bool> step();
  // Runs the statement to its end, ignoring any rows.
  Result<void> run();
  // Makes the statement ready to run again, keeping its bindings.
  void reset();

  bool column_is_null(int column) const;
  // The engine's stored type of the column in this row (SQLITE_INTEGER,
  // SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL) and its name.
  int column_type(int column) const;
  std::string column_name(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  // The column's bytes as they are stored (empty for NULL).
  std::string column_text(int column) const;
  // The column's text by the lossy UTF-8 rule (base/utf8.hpp), so that it
  // can go into a JSON reply even when the file was written elsewhere.
  std::string column_utf8(int column) const;
  std::optional<std::string> column_optional_utf8(int column) const;

 private:
  Statement& bind_int64(int index, std::int64_t value);
  Statement& keep_bind_error(int rc);
  // Hands a statement of the cache back to it.
  void give_back() noexcept;

  sqlite3* conn_;
  std::unique_ptr<sqlite3_stmt, FinalizeStatement> stmt_;
  StatementCache* cache_ = nullptr;  // where it goes back to, if anywhere
  StatementCache::Entry entry_;
  std::optional<CoreError> bind_error_;
};

// Prepares one statement on a connection; an engine error becomes Database.
Result<Statement> prepare(sqlite3* conn, std::string_view sql);
// The same, taking the statement from `cache` when one of that text is kept
// there, and giving it back there after use.
Result<Statement> prepare(sqlite3* conn, StatementCache& cache, std::string_view sql);
// Runs a batch of statements without parameters.
Result<void> exec_batch(sqlite3* conn, const char* sql);
// The connection's last error as a Database error.
CoreError engine_error(sqlite3* conn);

// Exclusive use of the open connection while it lives.
class DbGuard {
 public:
  DbGuard(std::unique_lock<std::mutex> lock, sqlite3* conn, StatementCache* cache = nullptr,
          std::uint32_t connection_number = 0)
      : lock_(std::move(lock)), conn_(conn), cache_(cache), connection_number_(connection_number) {}

  sqlite3* connection() const { return conn_; }
  // A statement of the connection's cache, when it has one.
  Result<Statement> prepare(std::string_view sql) const {
    return cache_ ? quib::prepare(conn_, *cache_, sql) : quib::prepare(conn_, sql);
  }
  Result<void> exec(const char* sql) const { return exec_batch(conn_, sql); }
  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  // A stamp of the file's committed content as the connection's latest read
  // saw it. Taken while a statement is running (which holds the read lock,
  // so no other process can commit meanwhile), it stamps the content that
  // statement reads; taken just after one ended, the content it read. The
  // stamp differs after any change committed since, through this connection
  // or another, and after the handle's connection was replaced. None inside
  // an open transaction, whose own changes it would not tell, or when the
  // engine gives none.
  std::optional<std::uint64_t> content_stamp() const;

 private:
  std::unique_lock<std::mutex> lock_;
  sqlite3* conn_;
  StatementCache* cache_;
  std::uint32_t connection_number_;
};

// One transaction under a held lock: begun when made, rolled back when it
// ends without its commit (so a failed step or commit leaves nothing open).
class Transaction {
 public:
  enum class Kind : bool { Read, Write };

  // A write takes the write lock at once: a read lock raised to a write lock
  // later could fail without waiting for another process's writer.
  static Result<Transaction> begin(const DbGuard& guard, Kind kind);

  Transaction(Transaction&& other) noexcept : guard_(other.guard_) { other.guard_ = nullptr; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Result<void> commit();

 private:
  explicit Transaction(const DbGuard& guard) : guard_(&guard) {}
  const DbGuard* guard_;
};

// The database handle: the file's path, the connection under a mutex (absent
// after the shutdown closed it or while the drive is away) with the cache of
// its prepared statements, and the drive-lost flag that chooses the error
// text when it is absent.
class Db {
 public:
  Db(std::filesystem::path path, Connection conn);
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The one way into the database: a guard over the present connection, or the
  // sentence that says why there is none.
  Result<DbGuard> lock();

  bool drive_lost() const { return drive_lost_.load(); }
  void set_drive_lost(bool lost) { drive_lost_.store(lost); }

  // Takes the connection out of the handle under its lock (null when there was
  // none); the caller closes it with close_connection.
  Connection take_connection();
  // Holding the lock: closes any connection still there, opens the file again
  // with the same flags and applies open_database (no trimming). On failure the
  // handle stays without a connection. drive_lost is left as it is.
  Result<void> reopen();
  // Puts a connection into the handle, closing the one it replaces.
  void put_connection(Connection conn);
  // Holding the lock throughout, so that every other use waits for the new
  // connection instead of finding none: closes the connection, runs
  // `replace` on the closed file, then opens the file again as reopen does.
  // When the closing, `replace` or the opening fails, `put_back` runs (still
  // under the lock) and the file is opened again; a failure of that opening
  // is not reported and leaves the handle without a connection. Gives the
  // first error.
  Result<void> replace_file(const std::function<Result<void>()>& replace,
                            const std::function<void()>& put_back);

 private:
  // Makes `conn` the handle's connection, counted as a new one.
  void install(Connection conn);

  std::filesystem::path path_;
  std::mutex mutex_;
  Connection conn_;
  std::uint32_t connection_number_ = 0;  // how many connections came after the first
  StatementCache statements_;            // of conn_; destroyed before it
  std::atomic<bool> drive_lost_{false};
};

// The engine's settings for the whole program, made at its start before any
// thread uses the engine: it keeps no memory statistics, which nothing here
// reads and which take a lock of the whole process on each of its
// allocations. False when the engine was in use already (it then keeps its
// settings).
bool configure_engine();

// Opens (creating when missing) the file read-write, without the engine's own
// mutex (the handle's serialises all use).
Result<Connection> open_connection(const std::filesystem::path& path);
// Closes a connection, reporting the engine's refusal; the connection is gone
// either way.
Result<void> close_connection(Connection conn);

// Applies the engine settings and brings the schema to kSchemaVersion.
Result<void> open_database(sqlite3* conn);
// Opens the file, applies open_database and trims the history tables.
Result<std::unique_ptr<Db>> open_db(const std::filesystem::path& path);

// The first row of the engine's quick integrity check: "ok" for a sound file.
Result<std::string> quick_check(Db& db);
// Keeps the newest kActionLogKeep activity rows and kNotificationsKeep
// notifications (by id).
Result<void> trim_history_tables(Db& db);

}  // namespace quib
