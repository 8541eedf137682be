/*
 * Writes a document as a docs row and an FTS5 row under the same id, and passes its terms to the
 * postings store when there is one. Both forms of add meet in add_rows, which picks how FTS5 gets
 * its tokens: from a replay of those cut beforehand, from its own tokenizer while they are
 * captured, or in a shard. terms_ is scratch space for one document and is refilled before each
 * use. prepare_all must succeed before the first add or remove.
 */
#include "search/index_writer.hpp"

#include <zstd.h>

#include "search/fts_shards.hpp"
#include "search/tokenizer.hpp"

namespace sv::search {

// ZSTD_freeCCtx accepts null, so a writer whose prepare_all failed or never ran can still be
// destroyed.
Writer::~Writer() { ZSTD_freeCCtx(cctx_); }

// The statement is left stepped but not reset; the caller resets it and then reads terms_. Without
// a side writer nobody needs the terms, and terms_ is not touched.
int Writer::step_fts(sqlite_util::Stmt& st, std::string_view filename, std::string_view content,
                     std::string_view tags, std::string_view title) {
  if (!side_) return st.step();
  terms_.clear();
  int rc;
  {
    TokenCapture capture(terms_);
    rc = st.step();
  }
  const std::string_view fields[4] = {filename, content, tags, title};
  if (rc == SQLITE_DONE && terms_.columns != 4) {
    // FTS5 did not hand over every field (an empty one, say): take the terms here.
    cut_terms(fields);
  }
  return rc;
}

Result<void, std::string> Writer::prepare_all() {
  auto a = db_.prepare(
                   "INSERT INTO docs(path, filename, tags, title, body, body_len, size, mtime_ns, dev, ino)"
                   " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  if (!a) return fail(std::move(a).error());
  ins_doc_ = std::move(a).value();
  cctx_ = ZSTD_createCCtx();
  if (cctx_ == nullptr) return fail(std::string("out of memory"));
  auto c = db_.prepare("SELECT filename, body, body_len, tags, title FROM docs WHERE id = ?1");
  if (!c) return fail(std::move(c).error());
  get_doc_ = std::move(c).value();
  auto e = db_.prepare("DELETE FROM docs WHERE id = ?1");
  if (!e) return fail(std::move(e).error());
  del_doc_ = std::move(e).value();
  // The FTS5 statements stay unprepared with shards, because ShardedFts::import_into needs a
  // connection on which FTS5 has not yet read its table.
  if (shards_) return {};
  auto b = db_.prepare("INSERT INTO fts(rowid, filename, content, tags, title) VALUES(?1, ?2, ?3, ?4, ?5)");
  if (!b) return fail(std::move(b).error());
  ins_fts_ = std::move(b).value();
  // FTS5's 'delete' command cuts the values it is given to find the terms to take out, so they
  // must equal those inserted under that rowid.
  auto d = db_.prepare(
                   "INSERT INTO fts(fts, rowid, filename, content, tags, title)"
                   " VALUES('delete', ?1, ?2, ?3, ?4, ?5)");
  if (!d) return fail(std::move(d).error());
  del_fts_ = std::move(d).value();
  return {};
}

Result<void, std::string> prepare_document(PreparedDocument& p, ZSTD_CCtx_s* cctx, bool count) {
  const Document& d = p.doc;
  p.body.clear();
  if (!d.content.empty()) {
    p.body.resize(ZSTD_compressBound(d.content.size()));
    const size_t z = ZSTD_compressCCtx(cctx, p.body.data(), p.body.size(), d.content.data(), d.content.size(), 1);
    if (ZSTD_isError(z)) return fail(std::string(ZSTD_getErrorName(z)));
    p.body.resize(z);
  }
  // A content of exactly 1,048,576 bytes is still cut here; one byte more leaves the cutting to
  // the writer. Only the content is measured, not the other fields.
  p.pre_cut = d.content.size() <= kPreCutMaxBytes;
  p.counted = p.pre_cut && count;
  if (p.pre_cut) {
    p.cut.cut({d.filename, d.content, d.tags, d.title}, p.counted ? &p.terms : nullptr);
  } else {
    p.cut.clear();
    p.terms.clear();
  }
  return {};
}

// The compressed body stays in zbuf_, which is bound without a copy, so zbuf_ must not change
// until the docs insert has stepped.
Result<void, std::string> Writer::add(const Document& d) {
  const void* body = nullptr;
  size_t body_size = 0;
  if (!d.content.empty()) {
    zbuf_.resize(ZSTD_compressBound(d.content.size()));
    const size_t z = ZSTD_compressCCtx(cctx_, zbuf_.data(), zbuf_.size(), d.content.data(), d.content.size(), 1);
    if (ZSTD_isError(z)) return fail(std::string(ZSTD_getErrorName(z)));
    body = zbuf_.data();
    body_size = z;
  }
  return add_rows(d, body, body_size, nullptr);
}

// A document that was not cut beforehand goes on as a null pointer, so add_rows lets FTS5 cut it;
// its compressed body is used all the same.
Result<void, std::string> Writer::add(PreparedDocument& p) {
  return add_rows(p.doc, p.body.empty() ? nullptr : p.body.data(), p.body.size(), p.pre_cut ? &p : nullptr);
}

Result<void, std::string> Writer::add_rows(const Document& d, const void* body, size_t body_size,
                                           PreparedDocument* p) {
  ins_doc_.bind_text_static(1, d.path);
  ins_doc_.bind_text_static(2, d.filename);
  ins_doc_.bind_text_static(3, d.tags);
  ins_doc_.bind_text_static(4, d.title);
  // An empty content binds nothing and is stored as NULL with body_len 0. remove() goes by
  // body_len and does not read the blob then.
  if (body) ins_doc_.bind_blob_static(5, body, body_size);
  ins_doc_.bind_int64(6, static_cast<int64_t>(d.content.size()));
  ins_doc_.bind_int64(7, static_cast<int64_t>(d.id.size));
  ins_doc_.bind_int64(8, d.id.mtime_ns);
  ins_doc_.bind_int64(9, static_cast<int64_t>(d.id.dev));
  ins_doc_.bind_int64(10, static_cast<int64_t>(d.id.ino));
  int rc = ins_doc_.step();
  ins_doc_.reset_and_clear();
  if (rc != SQLITE_DONE) return fail(db_.errmsg());
  // Taken before the FTS5 insert, which can change the connection's last rowid. This id ties the
  // docs row, the FTS5 row and the postings together.
  const int64_t id = db_.last_rowid();
  if (shards_) {
    if (side_) {
      if (p && p->counted) {
        side_->added_counted(id, p->terms);
      } else {
        // No FTS5 insert runs on this connection whose tokens could be captured, so uncounted
        // terms are cut here.
        const std::string_view fields[4] = {d.filename, d.content, d.tags, d.title};
        cut_terms(fields);
        side_->added(id, terms_);
      }
    }
    return shards_->add(id, d);
  }
  ins_fts_.bind_int64(1, id);
  ins_fts_.bind_text_static(2, d.filename);
  ins_fts_.bind_text_static(3, d.content);
  ins_fts_.bind_text_static(4, d.tags);
  ins_fts_.bind_text_static(5, d.title);
  // The replay serves only if the postings store needs no terms or they are already counted. With
  // a side writer and an uncounted document, step_fts has to collect them.
  if (p && (p->counted || !side_)) {
    {
      TokenReplay replay(p->cut);
      rc = ins_fts_.step();
    }
    ins_fts_.reset_and_clear();
    if (rc != SQLITE_DONE) return fail(db_.errmsg());
    if (side_) side_->added_counted(id, p->terms);
    return {};
  }
  rc = step_fts(ins_fts_, d.filename, d.content, d.tags, d.title);
  ins_fts_.reset_and_clear();
  if (rc != SQLITE_DONE) return fail(db_.errmsg());
  if (side_) side_->added(id, terms_);
  return {};
}

void Writer::cut_terms(const std::string_view (&fields)[4]) {
  terms_.clear();
  for (int c = 0; c < 4; ++c) {
    for_each_cjk_token(fields[c], [&](std::string_view tok, uint64_t, uint64_t) { terms_.add(c, tok); });
  }
  terms_.columns = 4;
}

// Reads the stored row, has FTS5 take its terms out, tells the postings store, then deletes the
// docs row. A failure midway leaves the earlier steps in the open transaction.
Result<void, std::string> Writer::remove(int64_t id) {
  if (shards_) return fail(std::string("documents cannot be removed while FTS5 is built in shards"));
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
  // The fields are copied out before the statement is reset, since SQLite's column values do not
  // outlive the reset.
  std::string filename = get_doc_.text(0);
  std::string content;
  const int64_t len = get_doc_.int64(2);
  if (len > 0) {
    content.resize(static_cast<size_t>(len));
    const void* z = get_doc_.blob(1);
    const size_t zn = get_doc_.bytes(1);
    const size_t n = ZSTD_decompress(content.data(), content.size(), z, zn);
    // The size must match body_len exactly: a shorter text would make FTS5 take out other terms
    // than it took in.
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
  rc = step_fts(del_fts_, filename, content, tags, title);
  del_fts_.reset_and_clear();
  if (rc != SQLITE_DONE) return fail(db_.errmsg());
  if (side_) side_->removed(id, terms_);
  del_doc_.bind_int64(1, id);
  rc = del_doc_.step();
  del_doc_.reset_and_clear();
  if (rc != SQLITE_DONE) return fail(db_.errmsg());
  return {};
}

}  // namespace sv::search
