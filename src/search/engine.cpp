#include "search/engine.hpp"

#include <zstd.h>

#include <cmath>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"
#include "search/documents.hpp"
#include "search/tokenizer.hpp"

namespace sv::search {

using sqlite_util::Db;
using sqlite_util::Stmt;

struct EngineAccess {
  static std::unique_ptr<SearchEngine> make() { return std::unique_ptr<SearchEngine>(new SearchEngine()); }
  static Db& db(SearchEngine& e) { return e.db_; }
  static void set(SearchEngine& e, std::string vault_root, std::string canonical_root, std::string index_dir, Db db) {
    e.vault_root_ = std::move(vault_root);
    e.canonical_root_ = std::move(canonical_root);
    e.index_dir_ = std::move(index_dir);
    e.db_ = std::move(db);
  }
  static const std::string& canonical_root(const SearchEngine& e) { return e.canonical_root_; }
  static std::unordered_map<std::string, std::array<int64_t, 4>>& df_cache(SearchEngine& e) { return e.df_cache_; }
  static std::unordered_map<int64_t, std::array<int, 4>>& dl_cache(SearchEngine& e) { return e.dl_cache_; }
};

namespace {

constexpr const char* kIndexFile = "index.db";
constexpr const char* kFormat = "sv-fulltext-1";
constexpr int kMaxWalkDepth = 256;
constexpr int kColumns = 4;  // filename, content, tags, title
constexpr double kBoost[kColumns] = {1.0, 1.0, kTagsBoost, kTitleBoost};
constexpr const char* kStatsPointerType = "sv_bm25_stats";

// ---- the cjk_bigram tokenizer as FTS5 sees it ---------------------------------

struct CjkBigramTokenizer {
  std::string buffer;  // reused by the lower-casing step; emptied per text
};

int tok_create(void*, const char**, int, Fts5Tokenizer** out) {
  *out = reinterpret_cast<Fts5Tokenizer*>(new (std::nothrow) CjkBigramTokenizer());
  return *out ? SQLITE_OK : SQLITE_NOMEM;
}

void tok_delete(Fts5Tokenizer* t) { delete reinterpret_cast<CjkBigramTokenizer*>(t); }

int tok_tokenize(Fts5Tokenizer* t, void* ctx, int flags, const char* text, int n,
                 int (*token)(void*, int, const char*, int, int, int)) {
  reinterpret_cast<CjkBigramTokenizer*>(t)->buffer.clear();
  if (n <= 0) return SQLITE_OK;
  // Query strings are built from tokens already; they pass through as one term.
  if ((flags & FTS5_TOKENIZE_QUERY) != 0) return token(ctx, 0, text, n, 0, n);
  int rc = SQLITE_OK;
  for_each_cjk_token(std::string_view(text, static_cast<size_t>(n)),
                     [&](std::string_view tok, uint64_t from, uint64_t to) {
                       if (rc != SQLITE_OK) return;
                       rc = token(ctx, 0, tok.data(), static_cast<int>(tok.size()), static_cast<int>(from),
                                  static_cast<int>(to));
                     });
  return rc;
}

// ---- per-field BM25 -----------------------------------------------------------

// Statistics of one query, computed on the first ranked row and kept for the rest.
struct QueryStats {
  const std::vector<std::string>* terms = nullptr;  // the phrases, in order
  std::unordered_map<std::string, std::array<int64_t, 4>>* df_cache = nullptr;
  std::unordered_map<int64_t, std::array<int, 4>>* dl_cache = nullptr;
  bool ready = false;
  std::vector<double> idf;  // [phrase * kColumns + column]
  double avgdl[kColumns] = {0, 0, 0, 0};
  std::vector<int> tf;  // scratch, per row
};

struct DfCount {
  int64_t df[kColumns] = {0, 0, 0, 0};
};

int df_callback(const Fts5ExtensionApi* api, Fts5Context* ctx, void* data) {
  auto* d = static_cast<DfCount*>(data);
  bool seen[kColumns] = {false, false, false, false};
  Fts5PhraseIter it;
  int col = -1;
  for (api->xPhraseFirstColumn(ctx, 0, &it, &col); col >= 0; api->xPhraseNextColumn(ctx, &it, &col)) {
    if (col < kColumns) seen[col] = true;
  }
  for (int c = 0; c < kColumns; ++c) d->df[c] += seen[c] ? 1 : 0;
  return SQLITE_OK;
}

int compute_stats(const Fts5ExtensionApi* api, Fts5Context* ctx, QueryStats& s) {
  sqlite3_int64 n = 0;
  int rc = api->xRowCount(ctx, &n);
  if (rc != SQLITE_OK) return rc;
  for (int c = 0; c < kColumns; ++c) {
    sqlite3_int64 total = 0;
    rc = api->xColumnTotalSize(ctx, c, &total);
    if (rc != SQLITE_OK) return rc;
    s.avgdl[c] = n > 0 ? static_cast<double>(total) / static_cast<double>(n) : 0.0;
  }
  const int phrases = api->xPhraseCount(ctx);
  s.idf.assign(static_cast<size_t>(phrases) * kColumns, 0.0);
  for (int p = 0; p < phrases; ++p) {
    DfCount d;
    const std::string* term =
        s.terms && static_cast<size_t>(p) < s.terms->size() ? &(*s.terms)[static_cast<size_t>(p)] : nullptr;
    const std::array<int64_t, 4>* cached = nullptr;
    if (term && s.df_cache) {
      auto it = s.df_cache->find(*term);
      if (it != s.df_cache->end()) cached = &it->second;
    }
    if (cached) {
      for (int c = 0; c < kColumns; ++c) d.df[c] = (*cached)[static_cast<size_t>(c)];
    } else {
      rc = api->xQueryPhrase(ctx, p, &d, df_callback);
      if (rc != SQLITE_OK) return rc;
      if (term && s.df_cache) (*s.df_cache)[*term] = {d.df[0], d.df[1], d.df[2], d.df[3]};
    }
    for (int c = 0; c < kColumns; ++c) {
      const double df = static_cast<double>(d.df[c]);
      s.idf[static_cast<size_t>(p) * kColumns + c] =
          std::log(1.0 + (static_cast<double>(n) - df + 0.5) / (df + 0.5));
    }
  }
  s.tf.assign(static_cast<size_t>(phrases) * kColumns, 0);
  s.ready = true;
  return SQLITE_OK;
}

// The row's token count per field, from the engine's cache or from FTS5.
void load_column_sizes(const Fts5ExtensionApi* api, Fts5Context* ctx, QueryStats& s, int (&dl)[kColumns]) {
  const sqlite3_int64 rowid = api->xRowid(ctx);
  if (s.dl_cache) {
    auto it = s.dl_cache->find(rowid);
    if (it != s.dl_cache->end()) {
      for (int k = 0; k < kColumns; ++k) dl[k] = it->second[static_cast<size_t>(k)];
      return;
    }
  }
  bool complete = true;
  for (int k = 0; k < kColumns; ++k) {
    if (api->xColumnSize(ctx, k, &dl[k]) != SQLITE_OK) {
      dl[k] = 0;
      complete = false;
    }
  }
  if (complete && s.dl_cache) s.dl_cache->emplace(rowid, std::array<int, 4>{dl[0], dl[1], dl[2], dl[3]});
}

void bm25_function(const Fts5ExtensionApi* api, Fts5Context* ctx, sqlite3_context* out, int nval, sqlite3_value** vals) {
  auto* s = nval >= 1 ? static_cast<QueryStats*>(sqlite3_value_pointer(vals[0], kStatsPointerType)) : nullptr;
  if (s == nullptr) {
    sqlite3_result_error(out, "sv_bm25 needs its statistics argument", -1);
    return;
  }
  int rc = SQLITE_OK;
  if (!s->ready) rc = compute_stats(api, ctx, *s);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(out, rc);
    return;
  }
  std::fill(s->tf.begin(), s->tf.end(), 0);
  int inst = 0;
  rc = api->xInstCount(ctx, &inst);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(out, rc);
    return;
  }
  for (int i = 0; i < inst; ++i) {
    int phrase = 0, col = 0, off = 0;
    if (api->xInst(ctx, i, &phrase, &col, &off) != SQLITE_OK) continue;
    if (col >= 0 && col < kColumns) ++s->tf[static_cast<size_t>(phrase) * kColumns + col];
  }
  double score = 0.0;
  int dl[kColumns] = {0, 0, 0, 0};
  bool have_dl = false;
  const size_t phrases = s->tf.size() / kColumns;
  for (size_t p = 0; p < phrases; ++p) {
    for (int c = 0; c < kColumns; ++c) {
      const int tf = s->tf[p * kColumns + c];
      if (tf == 0) continue;
      if (!have_dl) {
        load_column_sizes(api, ctx, *s, dl);
        have_dl = true;
      }
      const double norm = s->avgdl[c] > 0 ? static_cast<double>(dl[c]) / s->avgdl[c] : 0.0;
      const double t = static_cast<double>(tf);
      score += kBoost[c] * s->idf[p * kColumns + c] * (kBm25K1 + 1.0) * t /
               (t + kBm25K1 * (1.0 - kBm25B + kBm25B * norm));
    }
  }
  sqlite3_result_double(out, score);
}

Result<void, std::string> register_engine_functions(Db& db) {
  fts5_api* api = nullptr;
  auto st = db.prepare("SELECT fts5(?1)");
  if (!st) return fail(std::move(st).error());
  st->bind_pointer(1, static_cast<void*>(&api), "fts5_api_ptr");
  st->step();
  if (api == nullptr || api->iVersion < 2) return fail(std::string("FTS5 is not available"));
  fts5_tokenizer tok{tok_create, tok_delete, tok_tokenize};
  if (api->xCreateTokenizer(api, "cjk_bigram", nullptr, &tok, nullptr) != SQLITE_OK) return fail(db.errmsg());
  if (api->xCreateFunction(api, "sv_bm25", nullptr, bm25_function, nullptr) != SQLITE_OK) return fail(db.errmsg());
  return {};
}

// Opens (or creates) the index database and makes it ready for the engine.
Result<Db, std::string> open_db(const std::string& path, bool create) {
  auto db = Db::open(path, SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0));
  if (!db) return fail(std::move(db).error());
  auto r = register_engine_functions(*db);
  if (r.ok()) r = db->exec("PRAGMA journal_mode=DELETE; PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY;"
                           "PRAGMA cache_size=-48828;");
  if (!r) return fail(std::move(r).error());
  return db;
}

const char* kSchema =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE docs(id INTEGER PRIMARY KEY, path TEXT NOT NULL, filename TEXT NOT NULL,"
    " tags TEXT NOT NULL, title TEXT NOT NULL, body BLOB, body_len INTEGER NOT NULL,"
    " size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, dev INTEGER NOT NULL, ino INTEGER NOT NULL);"
    "CREATE INDEX docs_path ON docs(path);"
    "CREATE VIRTUAL TABLE fts USING fts5(filename, content, tags, title, content='', tokenize='cjk_bigram',"
    " detail=full);"
    // Merge 16 segments of a level at a time rather than 4: a fresh build merges a
    // fifth less, and the number of segments a term is read from stays bounded.
    "INSERT INTO fts(fts, rank) VALUES('automerge', 16);";

// ---- documents ---------------------------------------------------------------

struct FileIdentity {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const platform::FileStat& st) { return {st.size, st.mtime_ns, st.dev, st.ino}; }

struct Document {
  std::string path;
  std::string filename;
  std::string content;
  std::string tags;
  std::string title;
  FileIdentity id;
};

// The length of the leading run of ASCII bytes.
size_t ascii_prefix(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if ((w & 0x8080808080808080ull) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Reads a regular file (no links, never blocking) up to the cap, cut back to a
// character boundary. None when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(platform::Env& env, int dir, const std::string& name, FileIdentity& id) {
  auto fd = platform::open_regular(env, dir, name);
  if (!fd) return std::nullopt;
  auto st = env.fstat(fd->get());
  if (!st || st->type != platform::FileType::Regular) return std::nullopt;
  id = identity_of(*st);
  std::string buf;
  const uint64_t want = std::min<uint64_t>(st->size, kMaxIndexedTextBytes);
  buf.resize(static_cast<size_t>(want) + 1);
  size_t got = 0;
  for (;;) {
    if (got == buf.size()) {
      if (buf.size() > kMaxIndexedTextBytes) break;
      buf.resize(std::min<size_t>(buf.size() * 2, kMaxIndexedTextBytes + 1));
    }
    auto r = env.read(fd->get(), buf.data() + got, buf.size() - got);
    if (!r) return std::nullopt;
    if (*r == 0) break;
    got += *r;
  }
  buf.resize(got);
  if (buf.size() > kMaxIndexedTextBytes) {
    size_t cut = kMaxIndexedTextBytes;
    // Back off from a cut inside a multi-byte character.
    size_t back = 0;
    while (back < 3 && cut > 0 && (static_cast<unsigned char>(buf[cut]) & 0xC0) == 0x80) {
      --cut;
      ++back;
    }
    buf.resize(cut);
  }
  if (!platform::is_valid_utf8(std::string_view(buf).substr(ascii_prefix(buf)))) return std::nullopt;
  return buf;
}

class Writer {
 public:
  explicit Writer(Db& db) : db_(db) {}
  ~Writer() { ZSTD_freeCCtx(cctx_); }

  Result<void, std::string> prepare_all() {
    auto a = db_.prepare(
                     "INSERT INTO docs(path, filename, tags, title, body, body_len, size, mtime_ns, dev, ino)"
                     " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    if (!a) return fail(std::move(a).error());
    ins_doc_ = std::move(a).value();
    auto b = db_.prepare("INSERT INTO fts(rowid, filename, content, tags, title) VALUES(?1, ?2, ?3, ?4, ?5)");
    if (!b) return fail(std::move(b).error());
    ins_fts_ = std::move(b).value();
    auto c = db_.prepare("SELECT filename, body, body_len, tags, title FROM docs WHERE id = ?1");
    if (!c) return fail(std::move(c).error());
    get_doc_ = std::move(c).value();
    auto d = db_.prepare(
                     "INSERT INTO fts(fts, rowid, filename, content, tags, title)"
                     " VALUES('delete', ?1, ?2, ?3, ?4, ?5)");
    if (!d) return fail(std::move(d).error());
    del_fts_ = std::move(d).value();
    auto e = db_.prepare("DELETE FROM docs WHERE id = ?1");
    if (!e) return fail(std::move(e).error());
    del_doc_ = std::move(e).value();
    cctx_ = ZSTD_createCCtx();
    if (cctx_ == nullptr) return fail(std::string("out of memory"));
    return {};
  }

  Result<void, std::string> add(const Document& d) {
    const void* body = nullptr;
    size_t body_size = 0;
    if (!d.content.empty()) {
      zbuf_.resize(ZSTD_compressBound(d.content.size()));
      const size_t z = ZSTD_compressCCtx(cctx_, zbuf_.data(), zbuf_.size(), d.content.data(), d.content.size(), 1);
      if (ZSTD_isError(z)) return fail(std::string(ZSTD_getErrorName(z)));
      body = zbuf_.data();
      body_size = z;
    }
    ins_doc_.bind_text_static(1, d.path);
    ins_doc_.bind_text_static(2, d.filename);
    ins_doc_.bind_text_static(3, d.tags);
    ins_doc_.bind_text_static(4, d.title);
    if (body) ins_doc_.bind_blob_static(5, body, body_size);
    ins_doc_.bind_int64(6, static_cast<int64_t>(d.content.size()));
    ins_doc_.bind_int64(7, static_cast<int64_t>(d.id.size));
    ins_doc_.bind_int64(8, d.id.mtime_ns);
    ins_doc_.bind_int64(9, static_cast<int64_t>(d.id.dev));
    ins_doc_.bind_int64(10, static_cast<int64_t>(d.id.ino));
    int rc = ins_doc_.step();
    ins_doc_.reset_and_clear();
    if (rc != SQLITE_DONE) return fail(db_.errmsg());
    const int64_t id = db_.last_rowid();
    ins_fts_.bind_int64(1, id);
    ins_fts_.bind_text_static(2, d.filename);
    ins_fts_.bind_text_static(3, d.content);
    ins_fts_.bind_text_static(4, d.tags);
    ins_fts_.bind_text_static(5, d.title);
    rc = ins_fts_.step();
    ins_fts_.reset_and_clear();
    if (rc != SQLITE_DONE) return fail(db_.errmsg());
    return {};
  }

  // Removes a document; its stored values tell FTS5 which terms to take out.
  Result<void, std::string> remove(int64_t id) {
    get_doc_.bind_int64(1, id);
    int rc = get_doc_.step();
    if (rc == SQLITE_DONE) {
      get_doc_.reset_and_clear();
      return {};
    }
    if (rc != SQLITE_ROW) {
      get_doc_.reset_and_clear();
      return fail(db_.errmsg());
    }
    std::string filename = get_doc_.text(0);
    std::string content;
    const int64_t len = get_doc_.int64(2);
    if (len > 0) {
      content.resize(static_cast<size_t>(len));
      const void* z = get_doc_.blob(1);
      const size_t zn = get_doc_.bytes(1);
      const size_t n = ZSTD_decompress(content.data(), content.size(), z, zn);
      if (ZSTD_isError(n) || n != content.size()) {
        get_doc_.reset_and_clear();
        return fail(std::string("stored document body is damaged"));
      }
    }
    std::string tags = get_doc_.text(3);
    std::string title = get_doc_.text(4);
    get_doc_.reset_and_clear();
    del_fts_.bind_int64(1, id);
    del_fts_.bind_text_static(2, filename);
    del_fts_.bind_text_static(3, content);
    del_fts_.bind_text_static(4, tags);
    del_fts_.bind_text_static(5, title);
    rc = del_fts_.step();
    del_fts_.reset_and_clear();
    if (rc != SQLITE_DONE) return fail(db_.errmsg());
    del_doc_.bind_int64(1, id);
    rc = del_doc_.step();
    del_doc_.reset_and_clear();
    if (rc != SQLITE_DONE) return fail(db_.errmsg());
    return {};
  }

 private:
  Db& db_;
  Stmt ins_doc_, ins_fts_, get_doc_, del_fts_, del_doc_;
  ZSTD_CCtx* cctx_ = nullptr;
  std::string zbuf_;
};

// ---- the walk ----------------------------------------------------------------

platform::OpenFlags dir_flags() {
  platform::OpenFlags f;
  f.directory = true;
  f.nofollow = true;
  f.nonblock = true;
  return f;
}

// Calls visit(dir_fd, name, path, ext) for each indexable regular file; visit
// answers false to stop the walk.
template <class Visit>
bool walk(platform::Env& env, int dir_fd, const std::string& shown, int depth, Visit& visit) {
  auto entries = env.list_dir(dir_fd);
  if (!entries) return true;
  for (const auto& e : *entries) {
    if (!platform::is_valid_utf8(e.name)) continue;
    std::string path = platform::join_path(shown, e.name);
    if (e.type == platform::FileType::Directory) {
      if (e.name == "node_modules" || e.name[0] == '.' || depth >= kMaxWalkDepth) continue;
      auto sub = env.open(dir_fd, e.name, dir_flags());
      if (!sub) continue;
      if (!walk(env, sub->get(), path, depth + 1, visit)) return false;
    } else if (e.type == platform::FileType::Regular) {
      const std::string_view ext = extension_of_name(e.name);
      if (!is_indexable_extension(ext)) continue;
      if (!visit(dir_fd, e.name, path, ext)) return false;
    }
  }
  return true;
}

template <class Visit>
void walk_vault(platform::Env& env, const std::string& vault_path, Visit& visit) {
  platform::OpenFlags f = dir_flags();
  f.nofollow = false;  // the Vault root itself may be reached through a link
  auto root = env.open(platform::kCwd, vault_path, f);
  if (!root) return;
  walk(env, root->get(), vault_path, 0, visit);
}

std::string make_filename(std::string_view path) {
  std::string name = platform::file_name(path);
  return platform::is_valid_utf8(name) ? name : std::string();
}

struct Existing {
  int64_t id = 0;
  FileIdentity ident;
  bool seen = false;
};

Result<bool, std::string> meta_is_current(Db& db) {
  auto st = db.prepare("SELECT value FROM meta WHERE key = 'format'");
  if (!st) return fail(std::move(st).error());
  if (st->step() != SQLITE_ROW) return false;
  return st->text(0) == kFormat;
}

bool file_exists(platform::Env& env, const std::string& path) {
  auto st = env.stat(platform::kCwd, path, false);
  return st.ok() || st.error().code != ENOENT;
}

// The index database of the build: the previous one when it can be reused, else a
// new one in an emptied folder.
Result<Db, std::string> open_build_db(platform::Env& env, const std::string& index_dir, bool reuse, bool& reused) {
  const std::string db_path = platform::join_path(index_dir, kIndexFile);
  reused = false;
  if (reuse && file_exists(env, db_path)) {
    auto db = open_db(db_path, false);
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
  if (file_exists(env, db_path)) return fail("Failed to create index: an index is still present in " + index_dir);
  auto db = open_db(db_path, true);
  if (!db) return fail("Failed to create index: " + db.error());
  if (auto r = db->exec(kSchema); !r) return fail("Failed to create index: " + r.error());
  return db;
}

void rollback(Db& db) { (void)db.exec("ROLLBACK"); }

}  // namespace

SearchEngine::~SearchEngine() = default;

Result<uint64_t, std::string> SearchEngine::document_count() const {
  auto st = db_.prepare("SELECT count(*) FROM docs");
  if (!st) return fail(std::move(st).error());
  if (st->step() != SQLITE_ROW) return fail(db_.errmsg());
  return static_cast<uint64_t>(st->int64(0));
}

void collect_indexable_files(platform::Env& env, const std::string& folder, std::vector<std::string>& paths) {
  auto visit = [&](int, const std::string&, const std::string& path, std::string_view) {
    paths.push_back(path);
    return true;
  };
  walk_vault(env, folder, visit);
}

Result<std::unique_ptr<SearchEngine>, std::string> build_search_index(platform::Env& env, const std::string& vault_path,
                                                                     const std::string& index_dir,
                                                                     const BuildOptions& options,
                                                                     BuildReport* report) {
  BuildReport local;
  BuildReport& rep = report ? *report : local;
  rep = BuildReport{};
  bool reused = false;
  auto opened = open_build_db(env, index_dir, options.reuse_previous, reused);
  if (!opened) return fail(std::move(opened).error());
  auto engine = EngineAccess::make();
  auto canonical = env.realpath(vault_path);
  EngineAccess::set(*engine, vault_path, canonical ? *canonical : std::string(), index_dir, std::move(opened).value());
  Db& db = EngineAccess::db(*engine);
  rep.reused_index = reused;

  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return fail("Failed to create writer: " + r.error());
  Writer w(db);
  if (auto r = w.prepare_all(); !r) {
    rollback(db);
    return fail("Failed to create writer: " + r.error());
  }

  std::unordered_map<std::string, Existing> existing;
  if (reused) {
    auto st = db.prepare("SELECT id, path, size, mtime_ns, dev, ino FROM docs");
    if (!st) {
      rollback(db);
      return fail("Failed to create writer: " + st.error());
    }
    while (st->step() == SQLITE_ROW) {
      Existing e;
      e.id = st->int64(0);
      e.ident = {static_cast<uint64_t>(st->int64(2)), st->int64(3), static_cast<uint64_t>(st->int64(4)),
                 static_cast<uint64_t>(st->int64(5))};
      existing.emplace(st->text(1), e);
    }
  }

  std::string error;
  Document doc;
  auto visit = [&](int dir_fd, const std::string& name, const std::string& path, std::string_view ext) {
    ++rep.collected;
    auto it = existing.find(path);
    if (it != existing.end()) {
      it->second.seen = true;
      auto st = env.stat(dir_fd, name, false);
      if (st && st->type == platform::FileType::Regular && identity_of(*st) == it->second.ident) {
        ++rep.reused;
        return true;
      }
      if (auto r = w.remove(it->second.id); !r) {
        error = "Failed to add document: " + r.error();
        return false;
      }
      ++rep.removed;
    }
    doc.path = path;
    doc.filename = platform::is_valid_utf8(name) ? name : std::string();
    if (is_media_extension(ext)) {
      auto st = env.stat(dir_fd, name, false);
      if (!st || st->type != platform::FileType::Regular) return true;
      doc.id = identity_of(*st);
      doc.content.clear();
      doc.tags.clear();
      doc.title.clear();
    } else {
      auto text = read_text(env, dir_fd, name, doc.id);
      ++rep.read;
      if (!text) return true;
      doc.content = std::move(*text);
      doc.tags = extract_search_tags(doc.content);
      doc.title = extract_front_matter_title(doc.content);
    }
    if (auto r = w.add(doc); !r) {
      error = "Failed to add document: " + r.error();
      return false;
    }
    return true;
  };
  walk_vault(env, vault_path, visit);
  if (error.empty()) {
    for (auto& [path, e] : existing) {
      if (e.seen) continue;
      if (auto r = w.remove(e.id); !r) {
        error = "Failed to add document: " + r.error();
        break;
      }
      ++rep.removed;
    }
  }
  if (error.empty()) {
    if (auto r = db.exec("INSERT OR REPLACE INTO meta(key, value) VALUES('format', 'sv-fulltext-1')"); !r)
      error = "Failed to add document: " + r.error();
  }
  if (!error.empty()) {
    rollback(db);
    return fail(std::move(error));
  }
  if (auto r = db.exec("COMMIT"); !r) {
    rollback(db);
    return fail("Failed to commit: " + r.error());
  }
  platform::log_line("SearchEngine", "Index built: " + std::to_string(rep.collected) + " files indexed at " + index_dir);
  return engine;
}

// ---- queries -------------------------------------------------------------------

namespace {

// The distinct tokens of the query, in order of first occurrence.
std::vector<std::string> query_terms(std::string_view query) {
  std::vector<std::string> terms;
  for_each_cjk_token(query, [&](std::string_view t, uint64_t, uint64_t) {
    for (const auto& k : terms) {
      if (k == t) return;
    }
    terms.emplace_back(t);
  });
  return terms;
}

// `"t1" AND "t2" ...`: every term, each in any column.
std::string match_expression(const std::vector<std::string>& terms) {
  std::string out;
  for (const auto& t : terms) {
    if (!out.empty()) out += " AND ";
    out.push_back('"');
    for (char c : t) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

Result<std::vector<SearchHit>, std::string> run_query(SearchEngine& engine, const std::vector<std::string>& terms,
                                                      uint64_t limit, const std::vector<int64_t>* scope,
                                                      const char* search_failed, const char* retrieve_failed) {
  Db& db = EngineAccess::db(engine);
  std::vector<SearchHit> hits;
  const std::string expr = match_expression(terms);
  QueryStats stats;
  stats.terms = &terms;
  stats.df_cache = &EngineAccess::df_cache(engine);
  stats.dl_cache = &EngineAccess::dl_cache(engine);
  std::string scope_json;
  // The best rows first, then their stored fields in the same statement.
  const char* sql = scope ? "SELECT r.rowid, r.score, d.path, d.filename, d.tags FROM"
                            " (SELECT rowid, sv_bm25(fts, ?3) AS score FROM fts WHERE fts MATCH ?1"
                            " AND rowid IN (SELECT value FROM json_each(?4)) ORDER BY score DESC, rowid LIMIT ?2) AS r"
                            " LEFT JOIN docs AS d ON d.id = r.rowid ORDER BY r.score DESC, r.rowid"
                          : "SELECT r.rowid, r.score, d.path, d.filename, d.tags FROM"
                            " (SELECT rowid, sv_bm25(fts, ?3) AS score FROM fts WHERE fts MATCH ?1"
                            " ORDER BY score DESC, rowid LIMIT ?2) AS r"
                            " LEFT JOIN docs AS d ON d.id = r.rowid ORDER BY r.score DESC, r.rowid";
  auto st = db.cached(sql);
  if (!st) return fail(search_failed + st.error());
  st->bind_text_static(1, expr);
  st->bind_int64(2, limit > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(limit));
  st->bind_pointer(3, &stats, kStatsPointerType);
  if (scope) {
    scope_json = "[";
    for (size_t i = 0; i < scope->size(); ++i) {
      if (i) scope_json += ",";
      scope_json += std::to_string((*scope)[i]);
    }
    scope_json += "]";
    st->bind_text_static(4, scope_json);
  }
  for (;;) {
    const int rc = st->step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(search_failed + db.errmsg());
    if (st->is_null(2)) return fail(retrieve_failed + ("document " + std::to_string(st->int64(0)) + " is missing"));
    hits.push_back(SearchHit{st->text(2), st->text(3), std::string(), static_cast<float>(st->real(1)), st->text(4)});
  }
  return hits;
}

std::vector<std::string> path_forms(const std::string& p) {
  std::vector<std::string> forms{p};
  for (std::string f : {platform::to_nfc(p), platform::to_nfd(p)}) {
    bool dup = false;
    for (const auto& g : forms) dup = dup || g == f;
    if (!dup) forms.push_back(std::move(f));
  }
  return forms;
}

}  // namespace

Result<std::vector<SearchHit>, std::string> query_search_index(SearchEngine& engine, std::string_view query,
                                                               uint64_t limit) {
  if (limit == 0 || trim_white_space(query).empty()) return std::vector<SearchHit>{};
  const auto terms = query_terms(query);
  if (terms.empty()) return std::vector<SearchHit>{};
  return run_query(engine, terms, limit, nullptr, "Search failed: ", "Failed to retrieve doc: ");
}

Result<std::vector<SearchHit>, std::string> query_search_index_scoped(SearchEngine& engine, std::string_view query,
                                                                      uint64_t limit,
                                                                      const std::vector<std::string>& paths) {
  if (limit == 0 || paths.empty() || trim_white_space(query).empty()) return std::vector<SearchHit>{};
  const auto terms = query_terms(query);
  if (terms.empty()) return std::vector<SearchHit>{};
  Db& db = EngineAccess::db(engine);
  std::unordered_set<std::string> seen;
  std::vector<int64_t> ids;
  {
    auto st = db.cached("SELECT id FROM docs WHERE path = ?1");
    if (!st) return fail("Scoped search failed: " + st.error());
    for (const auto& p : paths) {
      for (auto& form : path_forms(p)) {
        if (!seen.insert(form).second) continue;
        st->bind_text_static(1, form);
        int rc;
        while ((rc = st->step()) == SQLITE_ROW) ids.push_back(st->int64(0));
        st->reset_and_clear();
        if (rc != SQLITE_DONE) return fail("Scoped search failed: " + db.errmsg());
      }
    }
  }
  if (ids.empty()) return std::vector<SearchHit>{};
  return run_query(engine, terms, limit, &ids, "Scoped search failed: ", "Failed to retrieve scoped doc: ");
}

// ---- reindexing ----------------------------------------------------------------

namespace {

// The new document of `file_path`, or none when the file must only lose its documents.
std::optional<Document> reindex_document(platform::Env& env, const SearchEngine& engine, const std::string& file_path) {
  const std::string name = platform::file_name(file_path);
  const std::string_view ext = platform::is_valid_utf8(name) ? extension_of_name(name) : std::string_view();
  if (!is_indexable_extension(ext)) return std::nullopt;
  auto lst = env.stat(platform::kCwd, file_path, false);
  if (!lst || lst->type != platform::FileType::Regular) return std::nullopt;
  const std::string& root = EngineAccess::canonical_root(engine);
  if (root.empty()) return std::nullopt;
  auto parent = env.realpath(platform::parent_path(file_path));
  if (!parent) return std::nullopt;
  const std::string canonical = platform::join_path(*parent, name);
  const std::string prefix = root == "/" ? root : root + "/";
  if (canonical.size() <= prefix.size() || canonical.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const std::string rel = canonical.substr(prefix.size());

  platform::OpenFlags rf = dir_flags();
  rf.nofollow = false;
  auto root_fd = env.open(platform::kCwd, root, rf);
  if (!root_fd) return std::nullopt;
  const std::string rel_parent = platform::parent_path(rel);
  auto dir = platform::open_dir_beneath(env, root_fd->get(), rel_parent == "." ? "" : rel_parent);
  if (!dir) return std::nullopt;

  Document d;
  d.path = file_path;
  d.filename = make_filename(file_path);
  if (is_media_extension(ext)) {
    auto st = env.stat(dir->get(), name, false);
    if (!st || st->type != platform::FileType::Regular) return std::nullopt;
    d.id = identity_of(*st);
    return d;
  }
  auto text = read_text(env, dir->get(), name, d.id);
  if (!text) return std::nullopt;
  d.content = std::move(*text);
  d.tags = extract_search_tags(d.content);
  d.title = extract_front_matter_title(d.content);
  return d;
}

}  // namespace

Result<void, std::string> reindex_search_file(platform::Env& env, SearchEngine& engine, const std::string& file_path) {
  Db& db = EngineAccess::db(engine);
  EngineAccess::df_cache(engine).clear();
  EngineAccess::dl_cache(engine).clear();
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return fail("Failed to create writer: " + r.error());
  Writer w(db);
  if (auto r = w.prepare_all(); !r) {
    rollback(db);
    return fail("Failed to create writer: " + r.error());
  }
  auto find = db.prepare("SELECT id FROM docs WHERE path = ?1");
  if (!find) {
    rollback(db);
    return fail("Failed to create writer: " + find.error());
  }
  std::vector<int64_t> old;
  for (const auto& form : path_forms(file_path)) {
    find->bind_text_static(1, form);
    while (find->step() == SQLITE_ROW) old.push_back(find->int64(0));
    find->reset_and_clear();
  }
  for (int64_t id : old) {
    if (auto r = w.remove(id); !r) {
      rollback(db);
      return fail("Failed to add document: " + r.error());
    }
  }
  if (auto d = reindex_document(env, engine, file_path)) {
    if (auto r = w.add(*d); !r) {
      rollback(db);
      return fail("Failed to add document: " + r.error());
    }
  }
  if (auto r = db.exec("COMMIT"); !r) {
    rollback(db);
    return fail("Failed to commit: " + r.error());
  }
  return {};
}

Result<std::vector<StoredDocument>, std::string> stored_documents(SearchEngine& engine) {
  Db& db = EngineAccess::db(engine);
  auto st = db.prepare("SELECT path, filename, body, body_len, tags, title FROM docs ORDER BY path, id");
  if (!st) return fail(std::move(st).error());
  std::vector<StoredDocument> out;
  int rc;
  while ((rc = st->step()) == SQLITE_ROW) {
    StoredDocument d{st->text(0), st->text(1), {}, st->text(4), st->text(5)};
    const int64_t len = st->int64(3);
    if (len > 0) {
      d.content.resize(static_cast<size_t>(len));
      const size_t n = ZSTD_decompress(d.content.data(), d.content.size(), st->blob(2),
                                       st->bytes(2));
      if (ZSTD_isError(n)) return fail(std::string("stored document body is damaged"));
    }
    out.push_back(std::move(d));
  }
  if (rc != SQLITE_DONE) return fail(db.errmsg());
  return out;
}

}  // namespace sv::search
