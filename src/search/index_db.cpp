#include "search/index_db.hpp"

#include <cerrno>

#include "platform/fs.hpp"
#include "platform/unicode.hpp"
#include "search/fts5_functions.hpp"
#include "search/side_store.hpp"

namespace sv::search {

using sqlite_util::Db;

namespace {

const char* kSchema =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE docs(id INTEGER PRIMARY KEY, path TEXT NOT NULL, filename TEXT NOT NULL,"
    " tags TEXT NOT NULL, title TEXT NOT NULL, body BLOB, body_len INTEGER NOT NULL,"
    " size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, dev INTEGER NOT NULL, ino INTEGER NOT NULL);"
    "CREATE INDEX docs_path ON docs(path);";

Result<bool, std::string> meta_is_current(Db& db) {
  auto st = db.prepare("SELECT value FROM meta WHERE key = 'format'");
  if (!st) return fail(std::move(st).error());
  if (st->step() != SQLITE_ROW) return false;
  return st->text(0) == kFormat;
}

// Only ENOENT counts as absent. A stat that fails otherwise, say with EACCES, answers true, so a
// file that cannot be examined is not taken for a missing one.
bool file_exists(platform::Env& env, const std::string& path) {
  auto st = env.stat(platform::kCwd, path, false);
  return st.ok() || st.error().code != ENOENT;
}

}  // namespace

// The column order is shared: Writer's field arrays and the four mask bits of a posting follow it,
// so bit 1 is the content.
const char* const kFtsSchema =
    "CREATE VIRTUAL TABLE fts USING fts5(filename, content, tags, title, content='', tokenize='cjk_bigram',"
    " detail=full);"
    // Merge 16 segments of a level at a time rather than 4: a fresh build merges a
    // fifth less, and the number of segments a term is read from stays bounded.
    "INSERT INTO fts(fts, rank) VALUES('automerge', 16);";

Result<Db, std::string> open_index_db(platform::Env& env, const std::string& path, bool create) {
  auto db = Db::open(env, path, SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0));
  if (!db) return fail(std::move(db).error());
  auto r = register_engine_functions(*db);
  // A negative cache_size counts KiB: 48828 * 1024 is 49,999,872 bytes, just under 50 MB.
  if (r.ok()) r = db->exec("PRAGMA journal_mode=DELETE; PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY;"
                           "PRAGMA cache_size=-48828;");
  if (!r) return fail(std::move(r).error());
  return db;
}

Result<Db, std::string> open_build_db(platform::Env& env, const std::string& index_dir, bool reuse, bool& reused) {
  const std::string db_path = platform::join_path(index_dir, kIndexFile);
  reused = false;
  if (reuse && file_exists(env, db_path)) {
    auto db = open_index_db(env, db_path, false);
    if (db) {
      auto cur = meta_is_current(*db);
      if (cur && *cur) {
        reused = true;
        return db;
      }
    }
  }
  (void)platform::remove_tree(env, index_dir);
  if (auto r = platform::mkdirs(env, index_dir); !r) return fail("Failed to create index dir: " + r.error().message());
  // The result of remove_tree is passed over, so a surviving old file is caught here, before
  // CREATE TABLE would run against it.
  if (file_exists(env, db_path)) return fail("Failed to create index: an index is still present in " + index_dir);
  auto db = open_index_db(env, db_path, true);
  if (!db) return fail("Failed to create index: " + db.error());
  if (auto r = db->exec(kSchema); !r) return fail("Failed to create index: " + r.error());
  if (auto r = db->exec(kFtsSchema); !r) return fail("Failed to create index: " + r.error());
  if (auto r = create_side_tables(*db); !r) return fail("Failed to create index: " + r.error());
  return db;
}

void rollback(Db& db) { (void)db.exec("ROLLBACK"); }

std::vector<std::string> path_forms(const std::string& p) {
  std::vector<std::string> forms{p};
  // For a precomposed é the NFC form equals p and is dropped, while the NFD form, e with a
  // combining accent, is added: two forms. Plain ASCII gives one.
  for (std::string f : {platform::to_nfc(p), platform::to_nfd(p)}) {
    bool dup = false;
    for (const auto& g : forms) dup = dup || g == f;
    if (!dup) forms.push_back(std::move(f));
  }
  return forms;
}

}  // namespace sv::search
