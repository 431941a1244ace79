// A fresh, migrated database in a temporary folder, with raw SQL helpers for
// putting rows in place and reading them back the way another program would.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "store/db.hpp"
#include "temp_dir.hpp"

namespace quib::test {

// Runs SQL on the handle's own connection; fails the test on an engine error.
inline void exec_sql(Db& db, const std::string& sql) {
  auto guard = db.lock();
  ASSERT_TRUE(guard) << guard.error().display();
  auto done = guard->exec(sql.c_str());
  ASSERT_TRUE(done) << sql << ": " << done.error().display();
}

// The first column of the first row as text ("" when there is no row).
inline std::string query_text(Db& db, const std::string& sql) {
  auto guard = db.lock();
  if (!guard) return "no connection: " + guard.error().display();
  auto st = guard->prepare(sql);
  if (!st) return "error: " + st.error().display();
  auto row = st->step();
  if (!row) return "error: " + row.error().display();
  return *row ? st->column_text(0) : std::string();
}

inline std::int64_t query_int(Db& db, const std::string& sql) {
  return std::stoll(query_text(db, sql));
}

class DbFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_db(path);
    ASSERT_TRUE(opened) << opened.error().display();
    db = std::move(*opened);
  }

  // Takes the connection out, as the shutdown or a lost drive does.
  void close(bool drive_lost) {
    db->set_drive_lost(drive_lost);
    db->take_connection();
  }

  TempDir dir{"quib-db"};
  std::filesystem::path path = dir / "quibos.db";
  std::unique_ptr<Db> db;
};

}  // namespace quib::test
