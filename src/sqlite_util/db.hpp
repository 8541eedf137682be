// The one owner over the SQLite C interface that every index uses: a connection
// opened in defensive mode (no extension loading, untrusted schema), statements
// with position binding, and a per-connection cache of prepared statements keyed
// by their SQL text. A Db and the statements it hands out belong to whoever holds
// the connection (each store's own lock); neither is safe for concurrent use.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "platform/env.hpp"
#include "platform/result.hpp"

namespace sv::sqlite_util {

using Status = Result<void, std::string>;

// A prepared statement: owned ones are finalized when dropped, ones borrowed from
// a connection's cache are reset and unbound.
class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, sqlite3_stmt* s, bool owned) : db_(db), s_(s), owned_(owned) {}
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_), owned_(o.owned_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binders answer SQLITE_OK or the error code; the error text is errmsg().
  // Text and blobs are copied; the _static forms keep a pointer, so the bytes must
  // stay put until the statement is reset or rebound.
  int bind_text(int i, std::string_view v);
  int bind_text_static(int i, std::string_view v);
  int bind_int64(int i, int64_t v) { return sqlite3_bind_int64(s_, i, v); }
  int bind_double(int i, double v) { return sqlite3_bind_double(s_, i, v); }
  // A zero-length blob binds as an empty blob, never as NULL.
  int bind_blob(int i, const void* data, size_t len);
  int bind_blob_static(int i, const void* data, size_t len);
  int bind_null(int i) { return sqlite3_bind_null(s_, i); }
  // Binds an unsigned value (none binds NULL); one beyond INT64_MAX is refused
  // with SQLITE_RANGE.
  int bind_u64(int i, std::optional<uint64_t> v);
  int bind_pointer(int i, void* p, const char* type) { return sqlite3_bind_pointer(s_, i, p, type, nullptr); }

  // Binds `values` to ?1, ?2, ... in order: text (copied), integers, doubles.
  // SQLite's message for the first binding refused.
  template <class... V>
  Status bind_all(const V&... values) {
    int i = 0;
    int rc = SQLITE_OK;
    ((rc = rc == SQLITE_OK ? bind_value(++i, values) : rc), ...);
    if (rc != SQLITE_OK) return fail(errmsg());
    return {};
  }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(s_); }
  // True while a row is ready, false when done; SQLite's message on failure.
  Result<bool, std::string> next();
  // Steps once, for a statement whose rows (if any) are not wanted.
  Status run();
  // Rewinds for another run; the bindings stay.
  void reset() { sqlite3_reset(s_); }
  // Rewinds and sets every parameter back to NULL.
  void reset_and_clear() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

  int type(int col) const { return sqlite3_column_type(s_, col); }
  bool is_null(int col) const { return type(col) == SQLITE_NULL; }
  bool is_text(int col) const { return type(col) == SQLITE_TEXT; }
  int64_t int64(int col) const { return sqlite3_column_int64(s_, col); }
  double real(int col) const { return sqlite3_column_double(s_, col); }
  std::string text(int col) const { return std::string(text_view(col)); }
  // Valid until the next step, reset or type conversion of the column.
  std::string_view text_view(int col) const;
  const void* blob(int col) const { return sqlite3_column_blob(s_, col); }
  size_t bytes(int col) const { return static_cast<size_t>(sqlite3_column_bytes(s_, col)); }
  std::string errmsg() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }
  sqlite3_stmt* raw() const { return s_; }

 private:
  int bind_value(int i, std::string_view v) { return bind_text(i, v); }
  int bind_value(int i, const std::string& v) { return bind_text(i, v); }
  int bind_value(int i, const char* v) { return bind_text(i, v); }
  int bind_value(int i, double v) { return bind_double(i, v); }
  template <class N, class = std::enable_if_t<std::is_integral_v<N>>>
  int bind_value(int i, N v) {
    return bind_int64(i, static_cast<int64_t>(v));
  }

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

  // Opens `path` with `flags` (SQLITE_OPEN_*; no-mutex is added) through the
  // VFS over `env` (env_vfs.hpp), so every read, write, sync and lock of its
  // files is one of `env`'s calls; turns on extended result codes and defensive
  // mode, turns extension loading off and sets trusted_schema=OFF. Error:
  // SQLite's text.
  static Result<Db, std::string> open(platform::Env& env, const std::string& path, int flags);

  sqlite3* raw() const { return db_; }
  std::string errmsg() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }
  // Waits up to `ms` for a lock held by another connection.
  void busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }
  // Runs one or more statements; error: SQLite's text.
  Status exec(const char* sql);
  // A one-off statement, finalized when dropped.
  Result<Stmt, std::string> prepare(std::string_view sql) const;
  // The statement for `sql` from this connection's cache, prepared on first use
  // and kept (at most kCacheCapacity; the least recently used is dropped). The
  // statement must be dropped before the same text is asked for again.
  Result<Stmt, std::string> cached(std::string_view sql);
  size_t cached_statements() const { return cache_.size(); }
  bool in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }
  int64_t changes() const { return sqlite3_changes64(db_); }
  int64_t last_rowid() const { return sqlite3_last_insert_rowid(db_); }
  // Finalizes the cached statements and closes the connection.
  void close();

  static constexpr size_t kCacheCapacity = 64;

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Cached {
    sqlite3_stmt* stmt;
    std::list<std::string>::iterator order;
  };

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;
  std::list<std::string> lru_;  // most recently used first
};

}  // namespace sv::sqlite_util
