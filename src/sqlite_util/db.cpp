/*
 * Wraps SQLite connections and statements so that each handle has one owner and errors arrive as
 * text. Db::open picks the VFS for the given Env and sets up the connection; prepare and cached
 * then hand out Stmt objects, which are bound, stepped and dropped. A one-off Stmt finalizes its
 * statement, while one from cached only resets it, because the Db finalizes those on eviction or
 * in close. The cache is a map from SQL text to statement plus a list of texts in order of use,
 * and the two must change together.
 */
#include "sqlite_util/db.hpp"

#include <limits>

#include "sqlite_util/env_vfs.hpp"

namespace sv::sqlite_util {

// Releases the statement held so far in the way its ownership asks for, then takes over the other
// one. Clearing `o.s_` leaves a single object responsible for the handle.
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
    // Resetting ends the run, so a cached statement left on a row does not keep its read
    // transaction open. Clearing the bindings also lets go of pointers given through the _static
    // binders.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  s_ = nullptr;
}

int Stmt::bind_text(int i, std::string_view v) {
  return sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

int Stmt::bind_text_static(int i, std::string_view v) {
  return sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
}

int Stmt::bind_blob(int i, const void* data, size_t len) {
  // SQLite turns a null data pointer into NULL, and an empty buffer may well have one, so length
  // zero goes through zeroblob.
  if (len == 0) return sqlite3_bind_zeroblob(s_, i, 0);
  return sqlite3_bind_blob64(s_, i, data, len, SQLITE_TRANSIENT);
}

int Stmt::bind_blob_static(int i, const void* data, size_t len) {
  if (len == 0) return sqlite3_bind_zeroblob(s_, i, 0);
  return sqlite3_bind_blob64(s_, i, data, len, SQLITE_STATIC);
}

int Stmt::bind_u64(int i, std::optional<uint64_t> v) {
  if (!v) return bind_null(i);
  // SQLite integers are signed 64-bit: 9223372036854775807 is bound, while 9223372036854775808
  // would turn negative in the cast and is refused first.
  if (*v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return SQLITE_RANGE;
  return bind_int64(i, static_cast<int64_t>(*v));
}

Result<bool, std::string> Stmt::next() {
  const int rc = step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(errmsg());
}

// A row counts as success just as completion does. The statement is not reset here, so it stays
// where the step left it until reset or dropped.
Status Stmt::run() {
  auto r = next();
  if (!r) return fail(std::move(r).error());
  return {};
}

std::string_view Stmt::text_view(int col) const {
  // The text call must come before the byte count, since it may convert the value and the count
  // then refers to the UTF-8 form. NULL gives an empty view, the same as empty text; is_null tells
  // them apart.
  const unsigned char* t = sqlite3_column_text(s_, col);
  if (!t) return {};
  return {reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s_, col))};
}

// Moving a std::list keeps its iterators valid, so the `order` stored in each cache entry still
// points into the moved list.
Db::Db(Db&& o) noexcept : db_(o.db_), cache_(std::move(o.cache_)), lru_(std::move(o.lru_)) {
  o.db_ = nullptr;
  o.cache_.clear();
  o.lru_.clear();
}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    lru_ = std::move(o.lru_);
    o.db_ = nullptr;
    o.cache_.clear();
    o.lru_.clear();
  }
  return *this;
}

Db::~Db() { close(); }

// Cached statements go first because the connection owns them. sqlite3_close_v2 puts off the real
// closing while one-off statements are still alive. A second call finds everything empty and does
// nothing.
void Db::close() {
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  cache_.clear();
  lru_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<Db, std::string> Db::open(platform::Env& env, const std::string& path, int flags) {
  const std::string vfs = env_vfs_name(env);
  if (vfs.empty()) return fail(std::string("no SQLite file layer over the platform"));
  Db d;
  int rc = sqlite3_open_v2(path.c_str(), &d.db_, flags | SQLITE_OPEN_NOMUTEX, vfs.c_str());
  if (rc != SQLITE_OK) {
    // SQLite usually sets a handle even when opening fails, and the message must be copied from it
    // before `d` closes it on return.
    std::string msg = d.db_ ? sqlite3_errmsg(d.db_) : sqlite3_errstr(rc);
    return fail(std::move(msg));
  }
  // An index under the user's data folder is still outside input: no extensions,
  // no functions run from the schema, no writes to the schema by SQL.
  sqlite3_extended_result_codes(d.db_, 1);
  sqlite3_db_config(d.db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(d.db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(d.db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  if (auto r = d.exec("PRAGMA trusted_schema=OFF"); !r) return fail(std::move(r).error());
  return d;
}

Status Db::exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    // The message was allocated by SQLite and must go back through sqlite3_free, after the copy is
    // made; a null pointer is accepted there.
    sqlite3_free(err);
    return fail(std::move(msg));
  }
  return {};
}

Result<Stmt, std::string> Db::prepare(std::string_view sql) const {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
    // The message is copied before another SQLite call can replace it.
    std::string msg = errmsg();
    sqlite3_finalize(s);
    return fail(std::move(msg));
  }
  return Stmt(db_, s, true);
}

Result<Stmt, std::string> Db::cached(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    // splice moves the list node without copying it, so the stored iterator stays valid while the
    // text becomes the most recent.
    if (it->second.order != lru_.begin()) lru_.splice(lru_.begin(), lru_, it->second.order);
    return Stmt(db_, it->second.stmt, false);
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
      SQLITE_OK) {
    std::string msg = errmsg();
    sqlite3_finalize(s);
    return fail(std::move(msg));
  }
  // Eviction waits until the new text has compiled, so bad SQL costs no cached statement. With 64
  // entries held, a 65th text drops the one at the back of the list; its map entry is looked up
  // first, while that text still exists.
  if (cache_.size() >= kCacheCapacity) {
    auto victim = cache_.find(lru_.back());
    sqlite3_finalize(victim->second.stmt);
    cache_.erase(victim);
    lru_.pop_back();
  }
  // The list node comes first because the map entry stores an iterator to it.
  lru_.emplace_front(sql);
  cache_.emplace(lru_.front(), Cached{s, lru_.begin()});
  return Stmt(db_, s, false);
}

}  // namespace sv::sqlite_util
