/*
 * Builds, updates and reads back the full-text index, keeping the document rows, the FTS5 table
 * and a separate postings store in step. A build walks the vault inside one transaction, skips
 * unchanged files, writes the others through a Writer that also feeds the SideWriter, and drops
 * rows whose files were not met. Reindexing a single file removes its old documents and adds the
 * new one in a transaction of its own. A failure after the transaction begins rolls it back, and
 * the in-memory side cache is set up or informed only once the commit has succeeded.
 */
#include "search/engine.hpp"

#include <zstd.h>

#include <unordered_map>

#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"
#include "search/documents.hpp"
#include "search/engine_access.hpp"
#include "search/fts_shards.hpp"
#include "search/index_db.hpp"
#include "search/index_writer.hpp"
#include "search/prepare_pool.hpp"
#include "search/side_store.hpp"
#include "search/vault_files.hpp"

namespace sv::search {

using sqlite_util::Db;

namespace {

// A row of the reused index, looked up by path during the walk. If `seen` is still false
// afterwards, the walk did not meet the file and its row is removed.
struct Existing {
  int64_t id = 0;
  FileIdentity ident;
  bool seen = false;
};

// Terms checked against FTS5 each time a previous index is reused.
constexpr size_t kVerifySample = 32;

// A missing key reads as an empty string, which settle_postings takes for another version and
// answers with a rebuild.
Result<std::string, std::string> meta_text(Db& db, const char* key) {
  auto st = db.prepare("SELECT value FROM meta WHERE key = ?1");
  if (!st) return fail(std::move(st).error());
  st->bind_text(1, key);
  return st->step() == SQLITE_ROW ? st->text(0) : std::string();
}

// Brings the postings store of a reused index in line with FTS5 inside the
// build's transaction: rebuilt when missing, of another version or found to
// differ; checked wholly after an interrupted write, else on a sample. Answers
// the report word; "dropped" leaves the store unused (and marked for rebuilding).
std::string settle_postings(Db& db, bool interrupted) {
  // Deleting the version row is what marks the store: the next build that reuses this database
  // finds no version and rebuilds the postings. The current build goes on without them.
  auto drop = [&](const std::string& why) {
    platform::log_line("SearchEngine", "Postings store dropped (" + why + "); queries score every match");
    (void)db.exec("DELETE FROM meta WHERE key = 'postings'");
    return std::string("dropped");
  };
  auto version = meta_text(db, "postings");
  if (!version) return drop(version.error());
  std::string word = "verified";
  bool rebuild = *version != kPostingsFormat;
  if (rebuild) {
    word = "migrated";
  } else {
    std::mt19937_64 rng(std::random_device{}());
    // A sample of 0 asks for the whole check. A check that fails to run is handled like one that
    // finds a difference, and both lead to a rebuild.
    auto same = verify_side_store(db, interrupted ? 0 : kVerifySample, rng);
    if (!same || !*same) {
      rebuild = true;
      word = "rebuilt";
      platform::log_line("SearchEngine", std::string("Postings store differs from the index (") +
                                             (same ? "contents" : same.error()) + "); rebuilding it");
    }
  }
  if (rebuild) {
    if (auto r = rebuild_side_store(db); !r) return drop(r.error());
  }
  return word;
}

// Has to be asked before the database is opened: SQLite plays a leftover rollback journal back on
// access and removes it, and the sign of the interruption would be gone.
bool journal_present(platform::Env& env, const std::string& index_dir) {
  auto st = env.stat(platform::kCwd, platform::join_path(index_dir, std::string(kIndexFile) + "-journal"), false);
  return st.ok();
}

}  // namespace

SearchEngine::~SearchEngine() = default;

Result<uint64_t, std::string> SearchEngine::document_count() const {
  auto st = db_.prepare("SELECT count(*) FROM docs");
  if (!st) return fail(std::move(st).error());
  // A count without grouping yields exactly one row, so any other answer from step is an error.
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

namespace {

// The FTS5 shards of a fresh build (1: the one writer).
size_t shards_for(platform::Env& env, const std::string& vault_path, const BuildOptions& options) {
  // An explicit 0 or 1 means one writer, and a larger number is taken as given whatever the size
  // of the vault. A negative value leaves the choice to the default, which applies only from
  // kShardMinFiles files on.
  if (options.fts_shards == 0 || options.fts_shards == 1 || !fts_shards_supported()) return 1;
  if (options.fts_shards > 1) return static_cast<size_t>(options.fts_shards);
  const size_t k = default_fts_shards();
  if (k <= 1) return 1;
  // Counted up to the threshold only: a large Vault is not walked twice.
  uint64_t files = 0;
  auto count = [&](int, const std::string&, const std::string&, std::string_view) { return ++files < kShardMinFiles; };
  walk_vault(env, vault_path, count);
  return files >= kShardMinFiles ? k : 1;
}

// One build; `shards_refused` is set when the shards' FTS5 records were not of
// the form the import knows (nothing is committed then).
Result<std::unique_ptr<SearchEngine>, std::string> build_once(platform::Env& env, const std::string& vault_path,
                                                             const std::string& index_dir,
                                                             const BuildOptions& options, BuildReport& rep,
                                                             bool allow_shards, std::string& shards_refused) {
  // build_search_index may call this a second time with the same report, so counts from the first
  // attempt must not carry over.
  rep = BuildReport{};
  // A journal left beside the database means a write was cut short.
  const bool interrupted = options.reuse_previous && journal_present(env, index_dir);
  bool reused = false;
  auto opened = open_build_db(env, index_dir, options.reuse_previous, reused);
  if (!opened) return fail(std::move(opened).error());
  std::unique_ptr<ShardedFts> shards;
  if (allow_shards && !reused) {
    if (const size_t k = shards_for(env, vault_path, options); k > 1) {
      // A connection of its own that has never read the FTS5 table: FTS5 keeps
      // the structure it read, and the import writes it under FTS5.
      opened.value().close();
      opened = open_index_db(env, platform::join_path(index_dir, kIndexFile), false);
      if (!opened) return fail("Failed to create index: " + opened.error());
      auto started = ShardedFts::start(env, index_dir, k);
      if (!started) return fail("Failed to create writer: " + started.error());
      shards = std::move(started).value();
    }
  }
  auto engine = EngineAccess::make();
  // If the path cannot be resolved, the canonical root stays empty, and reindex_document then
  // produces no document for any file.
  auto canonical = env.realpath(vault_path);
  EngineAccess::set(*engine, vault_path, canonical ? *canonical : std::string(), index_dir, std::move(opened).value());
  Db& db = EngineAccess::db(*engine);
  rep.reused_index = reused;

  // IMMEDIATE takes SQLite's write lock at once, so a competing writer is noticed here and not
  // after part of the walk.
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return fail("Failed to create writer: " + r.error());
  if (!options.postings) {
    (void)db.exec("DELETE FROM meta WHERE key = 'postings'");
    rep.postings = "dropped";
  } else if (reused) {
    rep.postings = settle_postings(db, interrupted);
  }
  TermSet stored;
  if (reused && rep.postings != "dropped") {
    auto t = load_stored_terms(db);
    if (t) {
      stored = std::move(t).value();
    } else {
      // Terms that cannot be read cost the postings store but not the build. The version row goes
      // as well, so that a later reuse rebuilds the store.
      platform::log_line("SearchEngine", "Postings store dropped (" + t.error() + "); queries score every match");
      (void)db.exec("DELETE FROM meta WHERE key = 'postings'");
      rep.postings = "dropped";
    }
  }
  // Fixed from here on: it decides whether the Writer feeds `side`, whether the version row is
  // written and whether the cache is marked usable.
  const bool side_on = rep.postings != "dropped";
  // Built even when postings are off, but then the Writer gets a null pointer and `side` is never
  // finished.
  SideWriter side(db, stored, true, options.capture_memory);
  Writer w(db, side_on ? &side : nullptr, shards.get());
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
      // The order follows the SELECT: size, modification time, device, inode. SQLite integers are
      // signed, hence the casts back to unsigned.
      e.ident = {static_cast<uint64_t>(st->int64(2)), st->int64(3), static_cast<uint64_t>(st->int64(4)),
                 static_cast<uint64_t>(st->int64(5))};
      existing.emplace(st->text(1), e);
    }
  }

  std::string error;
  // Documents are prepared on the pool's threads while the writer inserts the
  // ones before them, a bounded number (and size) at a time, in walk order.
  constexpr size_t kFlightDocuments = 64;
  constexpr size_t kFlightBytes = size_t{64} << 20;
  std::unique_ptr<PreparePool> pool;
  // 0 prepares each document on this thread, a negative number takes the pool's default, and a
  // positive one is the number of workers.
  if (options.prepare_threads != 0) {
    pool = std::make_unique<PreparePool>(
        options.prepare_threads < 0 ? PreparePool::default_workers() : static_cast<size_t>(options.prepare_threads),
        side_on);
  }
  // Writes the document submitted longest ago. `p` points into the pool, so its place is released
  // only after the Writer has used it. On failure `error` is set, and the false answer stops the
  // walk when it is passed on by the visitor.
  auto write_oldest = [&]() {
    std::string why;
    PreparedDocument* p = pool->oldest(why);
    if (!p) {
      error = "Failed to add document: " + why;
      return false;
    }
    if (auto r = w.add(*p); !r) {
      error = "Failed to add document: " + r.error();
      return false;
    }
    pool->release_oldest();
    return true;
  };
  // Without a pool there is nothing waiting, and this answers true at once.
  auto write_all = [&]() {
    while (pool && pool->in_flight() > 0) {
      if (!write_oldest()) return false;
    }
    return true;
  };
  Document own;
  // Handles one file of the walk. True moves on to the next file, also when this one was skipped;
  // false ends the walk and goes with a message in `error`.
  auto visit = [&](int dir_fd, const std::string& name, const std::string& path, std::string_view ext) {
    ++rep.collected;
    auto it = existing.find(path);
    if (it != existing.end()) {
      it->second.seen = true;
      // A regular file with the same identity as its row is kept without being opened. Any other
      // known file loses its old document below, even if it then turns out to be unreadable.
      auto st = env.stat(dir_fd, name, false);
      if (st && st->type == platform::FileType::Regular && identity_of(*st) == it->second.ident) {
        ++rep.reused;
        return true;
      }
      // The old document goes first, with every document before it written.
      if (!write_all()) return false;
      if (auto r = w.remove(it->second.id); !r) {
        error = "Failed to add document: " + r.error();
        return false;
      }
      ++rep.removed;
    }
    // Without a pool the one `own` document is refilled for each file, so every field has to be
    // set or cleared on the way to the Writer.
    Document& doc = pool ? pool->next().doc : own;
    doc.path = path;
    // A name that is not valid UTF-8 leaves the filename field empty; the document is still
    // indexed under its path.
    doc.filename = platform::is_valid_utf8(name) ? name : std::string();
    const bool text = !is_media_extension(ext);
    if (!text) {
      auto st = env.stat(dir_fd, name, false);
      if (!st || st->type != platform::FileType::Regular) return true;
      doc.id = identity_of(*st);
      // A media file has no text, and clearing keeps an earlier file's text from being stored with
      // it.
      doc.content.clear();
      doc.tags.clear();
      doc.title.clear();
    } else {
      auto read = read_text(env, dir_fd, name, doc.id);
      ++rep.read;
      // An unreadable file is passed over before anything is submitted, so it does not fail the
      // build.
      if (!read) return true;
      doc.content = std::move(*read);
      if (!pool) {
        doc.tags = extract_search_tags(doc.content);
        doc.title = extract_front_matter_title(doc.content);
      }
    }
    if (!pool) {
      if (auto r = w.add(doc); !r) {
        error = "Failed to add document: " + r.error();
        return false;
      }
      return true;
    }
    pool->submit(text);
    // Room is made by writing from the front. At the 64th document one is written and 63 stay.
    // With several in flight totalling 80 MiB, the oldest go until the total is at most 64 MiB or
    // one is left; a single larger document is allowed to stay alone.
    while (pool->in_flight() >= kFlightDocuments ||
           (pool->in_flight() > 1 && pool->in_flight_bytes() > kFlightBytes)) {
      if (!write_oldest()) return false;
    }
    return true;
  };
  walk_vault(env, vault_path, visit);
  // Drains what the walk left in the pool. The answer can be ignored because a failure is also
  // kept in `error`, which each later step tests.
  if (error.empty()) (void)write_all();
  pool.reset();
  if (error.empty()) {
    // A file moved within the vault counts twice: added under its new path during the walk,
    // removed under its old one here.
    for (auto& [path, e] : existing) {
      if (e.seen) continue;
      if (auto r = w.remove(e.id); !r) {
        error = "Failed to add document: " + r.error();
        break;
      }
      ++rep.removed;
    }
  }
  // The shards must be finished before the import reads them, and the import comes before the
  // metadata rows, so those are written over a complete index.
  if (error.empty() && shards) {
    if (auto r = shards->finish(); !r) error = "Failed to add document: " + r.error();
    if (error.empty()) {
      if (auto r = shards->import_into(db, shards_refused); !r) error = "Failed to add document: " + r.error();
    }
    if (error.empty() && !shards_refused.empty()) {
      // A refusal is kept apart from an ordinary error: the rollback leaves nothing behind, and
      // the filled `shards_refused` tells build_search_index that a second attempt is worthwhile.
      rollback(db);
      return fail("FTS5 shards refused: " + shards_refused);
    }
    // The shards' files go before the index can be committed with them in its folder.
    if (error.empty()) {
      if (auto r = shards->remove_files(); !r) error = "Failed to add document: " + r.error();
    }
    rep.fts_shards = shards->shards();
    shards.reset();
    // Every lookup would read each shard's segment until they are one: the
    // merger folds them once the engine is installed (and after a restart, until
    // it has).
    if (error.empty()) {
      const std::string sql = std::string("INSERT OR REPLACE INTO meta(key, value) VALUES('") + kFoldSegmentsKey + "', '1')";
      if (auto r = db.exec(sql.c_str()); !r) error = "Failed to add document: " + r.error();
    }
  }
  if (error.empty() && side_on) {
    env.fault_point(kFaultIndexRowsWritten);
    if (auto r = side.finish(true); !r) error = "Failed to add document: " + r.error();
    if (error.empty()) {
      // Written in the same transaction as the postings themselves, so the version row cannot be
      // committed without them.
      if (auto r = db.exec("INSERT OR REPLACE INTO meta(key, value) VALUES('postings', 'sv-postings-1')"); !r)
        error = "Failed to add document: " + r.error();
    }
    env.fault_point(kFaultPostingsWritten);
  }
  if (error.empty()) {
    // Likewise part of the transaction: after a rollback the database does not claim a format that
    // this build failed to complete.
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
  env.fault_point(kFaultIndexCommitted);
  auto cache = std::make_unique<SideCache>();
  // With postings off the cache still exists but is marked unusable, which is what postings_usable
  // and merge_postings test.
  cache->usable = side_on;
  if (side_on && side.merged()) {
    // The merge read every row's lengths already; the first query need not again.
    cache->sizes = side.take_sizes();
    cache->sizes_loaded = true;
  }
  EngineAccess::side(*engine) = std::move(cache);
  platform::log_line("SearchEngine", "Index built: " + std::to_string(rep.collected) + " files indexed at " + index_dir);
  return engine;
}

}  // namespace

// Tries with shards first and repeats the build with one writer only if their records were
// refused; other errors are returned as they are. The second attempt has shards switched off, so
// it cannot be refused again.
Result<std::unique_ptr<SearchEngine>, std::string> build_search_index(platform::Env& env, const std::string& vault_path,
                                                                     const std::string& index_dir,
                                                                     const BuildOptions& options,
                                                                     BuildReport* report) {
  BuildReport local;
  BuildReport& rep = report ? *report : local;
  std::string refused;
  auto built = build_once(env, vault_path, index_dir, options, rep, true, refused);
  if (built || refused.empty()) return built;
  platform::log_line("SearchEngine", "FTS5 shards not imported (" + refused + "); building with one writer");
  refused.clear();
  return build_once(env, vault_path, index_dir, options, rep, false, refused);
}

namespace {

// The new document of `file_path`, or none when the file must only lose its documents.
std::optional<Document> reindex_document(platform::Env& env, const SearchEngine& engine, const std::string& file_path) {
  const std::string name = platform::file_name(file_path);
  // An invalid UTF-8 name is given the empty extension, which is not indexable, so the file gets
  // no document.
  const std::string_view ext = platform::is_valid_utf8(name) ? extension_of_name(name) : std::string_view();
  if (!is_indexable_extension(ext)) return std::nullopt;
  auto lst = env.stat(platform::kCwd, file_path, false);
  if (!lst || lst->type != platform::FileType::Regular) return std::nullopt;
  const std::string& root = EngineAccess::canonical_root(engine);
  if (root.empty()) return std::nullopt;
  auto parent = env.realpath(platform::parent_path(file_path));
  if (!parent) return std::nullopt;
  const std::string canonical = platform::join_path(*parent, name);
  // The closing slash keeps a sibling out: with the root "/vault", "/vault/a/n.md" passes and
  // gives "a/n.md", while "/vault2/n.md" does not. The root "/" already ends in one.
  const std::string prefix = root == "/" ? root : root + "/";
  if (canonical.size() <= prefix.size() || canonical.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const std::string rel = canonical.substr(prefix.size());

  platform::OpenFlags rf = dir_flags();
  rf.nofollow = false;
  auto root_fd = env.open(platform::kCwd, root, rf);
  if (!root_fd) return std::nullopt;
  const std::string rel_parent = platform::parent_path(rel);
  // The parent is opened relative to the root's descriptor, and the file is then read through that
  // directory. For a file directly in the root the parent is ".", passed on as an empty path.
  auto dir = platform::open_dir_beneath(env, root_fd->get(), rel_parent == "." ? "" : rel_parent);
  if (!dir) return std::nullopt;

  Document d;
  d.path = file_path;
  d.filename = make_filename(file_path);
  if (is_media_extension(ext)) {
    auto st = env.stat(dir->get(), name, false);
    if (!st || st->type != platform::FileType::Regular) return std::nullopt;
    d.id = identity_of(*st);
    // A media document carries its path, filename and identity; content, tags and title stay
    // empty.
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
  // Let go before BEGIN IMMEDIATE, because SQLite does not begin a transaction inside another one
  // on the same connection.
  release_read_snapshot(engine);
  Db& db = EngineAccess::db(engine);
  // Both caches describe the documents as they were before this write. Emptying them early means
  // that an abandoned write costs no more than filling them again.
  EngineAccess::df_cache(engine).clear();
  EngineAccess::dl_cache(engine).clear();
  SideCache* cache = EngineAccess::side(engine).get();
  bool side_on = cache && cache->usable;
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return fail("Failed to create writer: " + r.error());
  // SideWriter takes a term set in any case; this empty one stands in when postings are off, and
  // being static it outlives the writer.
  static const TermSet kNone;
  const TermSet* stored = &kNone;
  if (side_on) {
    auto t = cache->stored_terms(db);
    if (!t) {
      rollback(db);
      return fail("Failed to create writer: " + t.error());
    }
    stored = *t;
  }
  SideWriter side(db, *stored, false);
  Writer w(db, side_on ? &side : nullptr);
  // Besides rolling back, the cache forgets what it holds, since that may have been loaded inside
  // the abandoned transaction.
  auto abandon = [&](std::string message) -> Result<void, std::string> {
    rollback(db);
    if (cache) cache->forget();
    return fail(std::move(message));
  };
  if (auto r = w.prepare_all(); !r) return abandon("Failed to create writer: " + r.error());
  auto find = db.prepare("SELECT id FROM docs WHERE path = ?1");
  if (!find) return abandon("Failed to create writer: " + find.error());
  // The ids are gathered over all forms of the path first and removed afterwards, so no SELECT is
  // still stepping through docs while rows are deleted.
  std::vector<int64_t> old;
  for (const auto& form : path_forms(file_path)) {
    find->bind_text_static(1, form);
    while (find->step() == SQLITE_ROW) old.push_back(find->int64(0));
    find->reset_and_clear();
  }
  for (int64_t id : old) {
    if (auto r = w.remove(id); !r) return abandon("Failed to add document: " + r.error());
  }
  // With no new document the removals are still committed, which is how a deleted or no longer
  // indexable file leaves the index.
  if (auto d = reindex_document(env, engine, file_path)) {
    if (auto r = w.add(*d); !r) return abandon("Failed to add document: " + r.error());
  }
  env.fault_point(kFaultIndexRowsWritten);
  if (side_on) {
    // Unlike a build, this does not ask for a full merge; side.merged() reports below whether one
    // took place.
    if (auto r = side.finish(false); !r) return abandon("Failed to add document: " + r.error());
  }
  env.fault_point(kFaultPostingsWritten);
  if (auto r = db.exec("COMMIT"); !r) return abandon("Failed to commit: " + r.error());
  env.fault_point(kFaultIndexCommitted);
  // Told only after the commit, so the cache does not take over changes that were rolled back.
  if (cache) cache->wrote(side.touched(), side.merged());
  return {};
}

Result<std::vector<StoredDocument>, std::string> stored_documents(SearchEngine& engine) {
  Db& db = EngineAccess::db(engine);
  // Ordering by path and then id gives the same sequence for the same contents, whatever order the
  // rows were inserted in.
  auto st = db.prepare("SELECT path, filename, body, body_len, tags, title FROM docs ORDER BY path, id");
  if (!st) return fail(std::move(st).error());
  std::vector<StoredDocument> out;
  int rc;
  while ((rc = st->step()) == SQLITE_ROW) {
    StoredDocument d{st->text(0), st->text(1), {}, st->text(4), st->text(5)};
    // body_len is the size before compression and sizes the output buffer. At 0 the content stays
    // empty and the blob is not decompressed.
    const int64_t len = st->int64(3);
    if (len > 0) {
      d.content.resize(static_cast<size_t>(len));
      const size_t n = ZSTD_decompress(d.content.data(), d.content.size(), st->blob(2),
                                       st->bytes(2));
      // zstd also reports an error when the data would not fit the buffer, so a body_len that is
      // too small counts as damage.
      if (ZSTD_isError(n)) return fail(std::string("stored document body is damaged"));
    }
    out.push_back(std::move(d));
  }
  // The loop ends on an error as well as after the last row; without this test a partial list
  // would pass for a complete one.
  if (rc != SQLITE_DONE) return fail(db.errmsg());
  return out;
}

}  // namespace sv::search

namespace sv::search {

Result<bool, std::string> verify_postings(SearchEngine& engine, size_t sample) {
  // Seeded with the sample size, so repeated calls with one size draw the same random sequence,
  // unlike the check during a build, which is seeded afresh.
  std::mt19937_64 rng(sample);
  return verify_side_store(EngineAccess::db(engine), sample, rng);
}

// Folds the postings without changing any document: a SideWriter that received no changes is
// finished with a full merge, in a transaction of its own.
Result<void, std::string> merge_postings(SearchEngine& engine) {
  SideCache* cache = EngineAccess::side(engine).get();
  if (!cache || !cache->usable) return fail(std::string("the postings store is not in use"));
  release_read_snapshot(engine);
  Db& db = EngineAccess::db(engine);
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return fail(std::move(r).error());
  auto stored = cache->stored_terms(db);
  if (!stored) {
    rollback(db);
    return fail(std::move(stored).error());
  }
  SideWriter side(db, **stored, false);
  if (auto r = side.finish(true); !r) {
    rollback(db);
    cache->forget();
    return fail(std::move(r).error());
  }
  if (auto r = db.exec("COMMIT"); !r) {
    rollback(db);
    cache->forget();
    return fail(std::move(r).error());
  }
  // No terms were touched, hence the empty first argument; the cache learns only that a merge took
  // place.
  cache->wrote({}, true);
  return {};
}

bool postings_usable(const SearchEngine& engine) {
  const SideCache* cache = EngineAccess::side(engine);
  return cache && cache->usable;
}

}  // namespace sv::search
