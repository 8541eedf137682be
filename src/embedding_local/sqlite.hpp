// Thin owners over the SQLite C interface for the embedding store: a connection
// opened in defensive mode (no extension loading, untrusted schema), statements
// with position binding, and a per-connection cache of prepared statements.
// A Db and its statements belong to whoever holds the store's connection lock.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace sv::embedding_local {

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, sqlite3_stmt* s, bool owned) : db_(db), s_(s), owned_(owned) {}
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_), owned_(o.owned_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  // Owned statements are finalized; cached ones are reset and unbound.
  ~Stmt();

  // Binders answer SQLITE_OK or the error code; error text via errmsg().
  int bind_text(int i, std::string_view v);
  int bind_int64(int i, int64_t v);
  int bind_blob(int i, const void* data, size_t len);
  int bind_null(int i);
  // Binds an unsigned value; one beyond INT64_MAX is refused with SQLITE_RANGE.
  int bind_u64(int i, std::optional<uint64_t> v);

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  void reset();

  int64_t int64(int col) const { return sqlite3_column_int64(s_, col); }
  std::string text(int col) const;
  bool is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  int type(int col) const { return sqlite3_column_type(s_, col); }
  const void* blob(int col) const { return sqlite3_column_blob(s_, col); }
  size_t bytes(int col) const { return static_cast<size_t>(sqlite3_column_bytes(s_, col)); }
  std::string errmsg() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }
  sqlite3_stmt* raw() const { return s_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* s_ = nullptr;
  bool owned_ = true;
};

class Db {
 public:
  Db() = default;
  Db(Db&& o) noexcept;
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Opens `path` with `flags` (SQLITE_OPEN_*), then turns on defensive mode,
  // turns extension loading off and sets trusted_schema=OFF. Error: SQLite's text.
  static Result<Db, std::string> open(const std::string& path, int flags);

  sqlite3* raw() const { return db_; }
  std::string errmsg() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }
  // Runs one or more statements; error: SQLite's text.
  Result<void, std::string> exec(const char* sql);
  // A one-off statement, finalized when dropped.
  Result<Stmt, std::string> prepare(std::string_view sql);
  // A statement from this connection's cache (prepared on first use).
  Result<Stmt, std::string> cached(const char* sql);
  bool in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }
  int64_t changes() const { return sqlite3_changes64(db_); }
  int64_t last_rowid() const { return sqlite3_last_insert_rowid(db_); }
  void close();

 private:
  sqlite3* db_ = nullptr;
  std::map<const char*, sqlite3_stmt*> cache_;
};

}  // namespace sv::embedding_local
