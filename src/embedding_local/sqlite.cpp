/*
 * Wraps the SQLite C interface in owners that release what they hold. Opening hands back a
 * configured connection; from it come one-off statements, which finalize themselves, and cached
 * ones, which go back reset when the wrapper is dropped. The connection finalizes its cached
 * statements before it closes, so a borrowed statement must not outlive it.
 */
#include "embedding_local/sqlite.hpp"

#include <limits>

namespace sv::embedding_local {

// The destructor call releases the statement held so far; the source is then nulled so that only
// one wrapper releases the new one.
Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    this->~Stmt();
    db_ = o.db_;
    s_ = o.s_;
    owned_ = o.owned_;
    o.s_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() {
  if (!s_) return;
  if (owned_) {
    sqlite3_finalize(s_);
  } else {
    // A borrowed statement goes back ready for the next user: the reset ends its read, and
    // clearing stops old values from leaking into parameters left unbound.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  s_ = nullptr;
}

int Stmt::bind_text(int i, std::string_view v) {
  return sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
int Stmt::bind_int64(int i, int64_t v) { return sqlite3_bind_int64(s_, i, v); }
int Stmt::bind_blob(int i, const void* data, size_t len) {
  // A null pointer would bind NULL, which a NOT NULL column refuses; this keeps an empty blob a
  // blob.
  if (len == 0) return sqlite3_bind_zeroblob(s_, i, 0);
  return sqlite3_bind_blob64(s_, i, data, len, SQLITE_TRANSIENT);
}
int Stmt::bind_null(int i) { return sqlite3_bind_null(s_, i); }
int Stmt::bind_u64(int i, std::optional<uint64_t> v) {
  if (!v) return bind_null(i);
  if (*v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return SQLITE_RANGE;
  return bind_int64(i, static_cast<int64_t>(*v));
}

int Stmt::step() { return sqlite3_step(s_); }
void Stmt::reset() { sqlite3_reset(s_); }

std::string Stmt::text(int col) const {
  // Fetch the text before its byte count, so that the count describes the UTF-8 form. NULL comes
  // back as an empty string.
  const unsigned char* t = sqlite3_column_text(s_, col);
  if (!t) return {};
  return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s_, col)));
}

Db::Db(Db&& o) noexcept : db_(o.db_), cache_(std::move(o.cache_)) {
  o.db_ = nullptr;
  // A moved-from map has no promised content; clearing it keeps the statements from being
  // finalized twice.
  o.cache_.clear();
}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    o.db_ = nullptr;
    o.cache_.clear();
  }
  return *this;
}

Db::~Db() { close(); }

void Db::close() {
  for (auto& [sql, s] : cache_) sqlite3_finalize(s);
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<Db, std::string> Db::open(const std::string& path, int flags) {
  Db d;
  int rc = sqlite3_open_v2(path.c_str(), &d.db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // Even a failed open usually yields a handle that carries the message; d's destructor closes
    // it.
    std::string msg = d.db_ ? sqlite3_errmsg(d.db_) : sqlite3_errstr(rc);
    return fail(std::move(msg));
  }
  sqlite3_extended_result_codes(d.db_, 1);
  sqlite3_db_config(d.db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(d.db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(d.db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  auto r = d.exec("PRAGMA trusted_schema=OFF");
  if (!r) return fail(std::move(r).error());
  return d;
}

Result<void, std::string> Db::exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return fail(std::move(msg));
  }
  return {};
}

Result<Stmt, std::string> Db::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) return fail(errmsg());
  return Stmt(db_, s, true);
}

Result<Stmt, std::string> Db::cached(const char* sql) {
  // The key is the pointer, not the text, so pass literals or other strings that stay unchanged at
  // one address. Two live wrappers for one key would share a single statement and its position.
  auto it = cache_.find(sql);
  if (it != cache_.end()) return Stmt(db_, it->second, false);
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) return fail(errmsg());
  cache_.emplace(sql, s);
  return Stmt(db_, s, false);
}

}  // namespace sv::embedding_local
