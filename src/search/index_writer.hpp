// The writes of the full-text index inside its owner's transaction: a document
// goes into the documents table (its text as one zstd block) and into the FTS5
// table; removing one reads its stored fields back so FTS5 can take its terms
// out. With a SideWriter, the terms FTS5 takes in or out on each call also go to
// the postings store. A Writer lives for one transaction on one connection and is
// not shared.
#pragma once

#include <cstdint>
#include <string>

#include "platform/result.hpp"
#include "search/side_store.hpp"
#include "search/token_capture.hpp"
#include "search/vault_files.hpp"
#include "sqlite_util/db.hpp"

struct ZSTD_CCtx_s;

namespace sv::search {

struct Document {
  std::string path;
  std::string filename;
  std::string content;
  std::string tags;
  std::string title;
  FileIdentity id;
};

// A document made ready away from the writer's thread (prepare_document): its
// text compressed, the tokens of its fields cut and, for the postings store,
// its terms counted. Neither moved nor changed once prepared: `cut` refers to
// the fields of `doc`.
struct PreparedDocument {
  Document doc;
  std::string body;     // the compressed content; empty when the content is
  bool pre_cut = false;  // false for a text too long to hold all its tokens at once
  bool counted = false;
  PreCut cut;
  DocTerms terms;
};

// Texts longer than this are cut by the writer while FTS5 inserts them, as
// their tokens would take several times their size.
inline constexpr size_t kPreCutMaxBytes = size_t{1} << 20;

// Fills `p.body`, and `p.cut` (with `p.terms` when `count`) for a text not
// longer than kPreCutMaxBytes. Any thread; `cctx` is the caller's own. Error:
// zstd's text.
Result<void, std::string> prepare_document(PreparedDocument& p, ZSTD_CCtx_s* cctx, bool count);

class ShardedFts;

class Writer {
 public:
  // With `shards`, the writer writes the documents rows and the postings store
  // only, and hands each row's FTS5 fields to the shards; it then never touches
  // FTS5 on `db` and cannot remove documents.
  explicit Writer(sqlite_util::Db& db, SideWriter* side = nullptr, ShardedFts* shards = nullptr)
      : db_(db), side_(side), shards_(shards) {
    terms_.deferred = side_ && side_->pipelined();
  }
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Prepares the statements; SQLite's text (or "out of memory") on failure.
  Result<void, std::string> prepare_all();
  Result<void, std::string> add(const Document& d);
  // Adds a prepared document: the same rows as add(d.doc), with FTS5 handed
  // the tokens cut beforehand.
  Result<void, std::string> add(PreparedDocument& p);
  // Removes a document; its stored values tell FTS5 which terms to take out. An
  // unknown id is no error; "stored document body is damaged" when its text
  // block does not decompress.
  Result<void, std::string> remove(int64_t id);

 private:
  Result<void, std::string> add_rows(const Document& d, const void* body, size_t body_size, PreparedDocument* p);
  // Runs an FTS5 insert or delete of the given fields and collects their terms.
  int step_fts(sqlite_util::Stmt& st, std::string_view filename, std::string_view content, std::string_view tags,
               std::string_view title);
  // Cuts the terms of the four fields into terms_ (FTS5 did not hand them over).
  void cut_terms(const std::string_view (&fields)[4]);
  sqlite_util::Db& db_;
  SideWriter* side_;
  ShardedFts* shards_;
  DocTerms terms_;
  sqlite_util::Stmt ins_doc_, ins_fts_, get_doc_, del_fts_, del_doc_;
  ZSTD_CCtx_s* cctx_ = nullptr;
  std::string zbuf_;
};

}  // namespace sv::search
