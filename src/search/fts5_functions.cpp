/*
 * Supplies the callbacks through which FTS5 cuts text into tokens and ranks rows. During an insert
 * the tokenizer hands each token to FTS5 and, when a capture is active on the thread, to that
 * capture as well. During a query the rank function fills the query's QueryStats on the first row,
 * then scores each row from it field by field. Registration has to run on a connection before a
 * statement there uses the tokenizer or either function.
 */
#include "search/fts5_functions.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string_view>

#include "search/bm25.hpp"
#include "search/engine.hpp"
#include "search/token_capture.hpp"
#include "search/tokenizer.hpp"

namespace sv::search {

namespace {

// ---- the cjk_bigram tokenizer as FTS5 sees it ---------------------------------

struct CjkBigramTokenizer {
  std::string buffer;  // reused by the lower-casing step; emptied per text
};

// FTS5 calls this from C, so a failed allocation is reported as SQLITE_NOMEM instead of being
// thrown.
int tok_create(void*, const char**, int, Fts5Tokenizer** out) {
  *out = reinterpret_cast<Fts5Tokenizer*>(new (std::nothrow) CjkBigramTokenizer());
  return *out ? SQLITE_OK : SQLITE_NOMEM;
}

void tok_delete(Fts5Tokenizer* t) { delete reinterpret_cast<CjkBigramTokenizer*>(t); }

// The first code other than SQLITE_OK from the token callback ends the work and is returned, which
// is how FTS5 learns that its own handling of a token failed.
int tok_tokenize(Fts5Tokenizer* t, void* ctx, int flags, const char* text, int n,
                 int (*token)(void*, int, const char*, int, int, int)) {
  reinterpret_cast<CjkBigramTokenizer*>(t)->buffer.clear();
  // A document's fields arrive one call per column, in column order; a capture
  // running on this thread takes the same tokens for the postings store.
  DocTerms* capture = (flags & FTS5_TOKENIZE_DOCUMENT) != 0 ? active_capture() : nullptr;
  // Counted before the return for empty text, so an empty field still uses up its number and the
  // fields after it keep theirs.
  const int column = capture ? capture->columns++ : -1;
  if (n <= 0) return SQLITE_OK;
  // Query strings are built from tokens already; they pass through as one term.
  if ((flags & FTS5_TOKENIZE_QUERY) != 0) return token(ctx, 0, text, n, 0, n);
  int rc = SQLITE_OK;
  // A row whose fields were cut beforehand gets those very tokens; a text they
  // were not cut from is cut here.
  PreCut* replay = (flags & FTS5_TOKENIZE_DOCUMENT) != 0 ? active_replay() : nullptr;
  const PreCut::Token* begin = nullptr;
  const PreCut::Token* end = nullptr;
  if (replay && replay->take(std::string_view(text, static_cast<size_t>(n)), begin, end)) {
    for (const PreCut::Token* t = begin; t != end && rc == SQLITE_OK; ++t) {
      const std::string_view tok = replay->text(*t);
      rc = token(ctx, 0, tok.data(), static_cast<int>(tok.size()), t->from, t->to);
      if (capture) capture->add(column, tok);
    }
    return rc;
  }
  for_each_cjk_token(std::string_view(text, static_cast<size_t>(n)),
                     [&](std::string_view tok, uint64_t from, uint64_t to) {
                       // The lambda returns nothing that could stop the walk, so after a failure
                       // the remaining tokens are passed over here and rc keeps the first error.
                       if (rc != SQLITE_OK) return;
                       rc = token(ctx, 0, tok.data(), static_cast<int>(tok.size()), static_cast<int>(from),
                                  static_cast<int>(to));
                       if (capture) capture->add(column, tok);
                     });
  return rc;
}

// ---- per-field BM25 -----------------------------------------------------------

struct DfCount {
  int64_t df[kColumns] = {0, 0, 0, 0};
};

// Runs once for each row that holds the phrase. The flags make a row count once per field: a term
// found three times in content and once in title adds 1 to df[1] and 1 to df[3].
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

// Gathers what is the same for every row of a query: the average field lengths and the idf of each
// phrase in each field. On an error ready stays false, so half-filled statistics are not taken for
// complete ones.
int compute_stats(const Fts5ExtensionApi* api, Fts5Context* ctx, QueryStats& s) {
  sqlite3_int64 n = 0;
  int rc = api->xRowCount(ctx, &n);
  if (rc != SQLITE_OK) return rc;
  for (int c = 0; c < kColumns; ++c) {
    sqlite3_int64 total = 0;
    rc = api->xColumnTotalSize(ctx, c, &total);
    if (rc != SQLITE_OK) return rc;
    // With 10 rows and 250 content tokens the average is 25.0; an empty table gives 0 instead of a
    // division by zero.
    s.avgdl[c] = n > 0 ? static_cast<double>(total) / static_cast<double>(n) : 0.0;
  }
  const int phrases = api->xPhraseCount(ctx);
  s.idf.assign(static_cast<size_t>(phrases) * kColumns, 0.0);
  for (int p = 0; p < phrases; ++p) {
    DfCount d;
    const std::string* term =
        s.terms && static_cast<size_t>(p) < s.terms->size() ? &(*s.terms)[static_cast<size_t>(p)] : nullptr;
    const std::array<int64_t, 4>* cached = nullptr;
    // The cache is keyed by the term's text, so a phrase without an entry in terms is counted
    // afresh.
    if (term && s.df_cache) {
      auto it = s.df_cache->find(*term);
      if (it != s.df_cache->end()) cached = &it->second;
    }
    if (cached) {
      for (int c = 0; c < kColumns; ++c) d.df[c] = (*cached)[static_cast<size_t>(c)];
    } else {
      // Visits every row that holds the phrase, which is the cost the cache spares later queries.
      // The counts hold only until the index is next written.
      rc = api->xQueryPhrase(ctx, p, &d, df_callback);
      if (rc != SQLITE_OK) return rc;
      if (term && s.df_cache) (*s.df_cache)[*term] = {d.df[0], d.df[1], d.df[2], d.df[3]};
    }
    // Phrases and fields share one flat array: phrase 1 in tags (column 2) lies at 1 * 4 + 2 = 6.
    // The tf array has the same layout.
    for (int c = 0; c < kColumns; ++c) s.idf[static_cast<size_t>(p) * kColumns + c] = bm25_idf(n, d.df[c]);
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
  // A size that cannot be read counts as 0 for this row only; the row stays out of the cache, so
  // the failure is not remembered for later queries.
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
  // sqlite3_value_pointer yields null unless the value was bound as a pointer under this very type
  // name, so an ordinary SQL value ends in the error below.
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
  // The scratch counts still hold those of the row ranked before.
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
      // The sizes are fetched at the first nonzero count and then serve all clauses of the row.
      if (!have_dl) {
        load_column_sizes(api, ctx, *s, dl);
        have_dl = true;
      }
      score += bm25_clause(c, s->idf[p * kColumns + c], static_cast<uint32_t>(tf), dl[c], s->avgdl[c]);
    }
  }
  sqlite3_result_double(out, score);
}

// sv_field_counts(fts): the row's occurrences of the first phrase in each
// field, as four native 32-bit counts.
void field_counts_function(const Fts5ExtensionApi* api, Fts5Context* ctx, sqlite3_context* out, int,
                           sqlite3_value**) {
  uint32_t counts[kColumns] = {0, 0, 0, 0};
  int inst = 0;
  if (int rc = api->xInstCount(ctx, &inst); rc != SQLITE_OK) {
    sqlite3_result_error_code(out, rc);
    return;
  }
  for (int i = 0; i < inst; ++i) {
    int phrase = 0, col = 0, off = 0;
    if (api->xInst(ctx, i, &phrase, &col, &off) != SQLITE_OK) continue;
    if (phrase == 0 && col >= 0 && col < kColumns) ++counts[col];
  }
  // SQLITE_TRANSIENT makes SQLite copy the counts, which live on this function's stack.
  sqlite3_result_blob(out, counts, sizeof counts, SQLITE_TRANSIENT);
}

}  // namespace

Result<void, std::string> register_engine_functions(sqlite_util::Db& db) {
  fts5_api* api = nullptr;
  auto st = db.prepare("SELECT fts5(?1)");
  if (!st) return fail(std::move(st).error());
  // FTS5 hands out its API by writing it through a pointer bound under this type name. The result
  // of the step needs no look of its own, because api stays null if nothing was written.
  st->bind_pointer(1, static_cast<void*>(&api), "fts5_api_ptr");
  st->step();
  if (api == nullptr || api->iVersion < 2) return fail(std::string("FTS5 is not available"));
  fts5_tokenizer tok{tok_create, tok_delete, tok_tokenize};
  if (api->xCreateTokenizer(api, "cjk_bigram", nullptr, &tok, nullptr) != SQLITE_OK) return fail(db.errmsg());
  if (api->xCreateFunction(api, "sv_bm25", nullptr, bm25_function, nullptr) != SQLITE_OK) return fail(db.errmsg());
  if (api->xCreateFunction(api, "sv_field_counts", nullptr, field_counts_function, nullptr) != SQLITE_OK)
    return fail(db.errmsg());
  return {};
}

}  // namespace sv::search
