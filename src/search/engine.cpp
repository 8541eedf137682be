#include "search/engine.hpp"

#include <zstd.h>

#include <unordered_map>

#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"
#include "search/documents.hpp"
#include "search/engine_access.hpp"
#include "search/index_db.hpp"
#include "search/index_writer.hpp"
#include "search/vault_files.hpp"

namespace sv::search {

using sqlite_util::Db;

namespace {

struct Existing {
  int64_t id = 0;
  FileIdentity ident;
  bool seen = false;
};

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
