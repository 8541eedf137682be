#include "cfp/adapters/vec_adapter.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "cfp/adapters/bm25_adapter.hpp"
#include "embedding_local/kernels.hpp"
#include "embedding_local/store.hpp"

namespace sv::cfp {

namespace {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

std::string db_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

std::optional<int64_t> int_column(sqlite3_stmt* s, int i, bool& bad) {
  const int t = sqlite3_column_type(s, i);
  if (t == SQLITE_NULL) return std::nullopt;
  if (t != SQLITE_INTEGER) {
    bad = true;
    return std::nullopt;
  }
  return sqlite3_column_int64(s, i);
}

bool text_column(sqlite3_stmt* s, int i, std::string& out) {
  if (sqlite3_column_type(s, i) != SQLITE_TEXT) return false;
  const auto* p = sqlite3_column_text(s, i);
  out.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, i)));
  return true;
}

}  // namespace

Result<std::vector<EmbeddingSearchHit>, std::string> scoped_vector_search(
    const std::string& db_path, const std::vector<float>& query, const std::optional<std::string>& ns,
    const std::vector<ModalityQuota>& quotas, const std::vector<std::string>& scope) {
  if (query.empty() || scope.empty()) return std::vector<EmbeddingSearchHit>{};
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, DbCloser> db(raw);
  if (rc != SQLITE_OK) return fail("Open scoped embedding reader failed: " + db_error(raw));
  sqlite3_busy_timeout(db.get(), 5000);
  const std::string space = ns.value_or("master");
  std::vector<EmbeddingSearchHit> rows;
  for (size_t first = 0; first < scope.size(); first += kScopedChunk) {
    const size_t n = std::min(kScopedChunk, scope.size() - first);
    std::string sql =
        "SELECT file_path, vector_blob, model_id, vault_namespace, media_type, chunk_start_ms, chunk_end_ms, "
        "chunk_page, chunk_frame FROM vector_records WHERE vault_namespace = ? AND file_path IN (";
    for (size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ",?";
    sql += ")";
    sqlite3_stmt* rs = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), static_cast<int>(sql.size()), &rs, nullptr) != SQLITE_OK)
      return fail("Prepare scoped vector query failed: " + db_error(db.get()));
    std::unique_ptr<sqlite3_stmt, StmtFinalizer> stmt(rs);
    bool bound = sqlite3_bind_text(rs, 1, space.data(), static_cast<int>(space.size()), SQLITE_STATIC) == SQLITE_OK;
    for (size_t i = 0; i < n && bound; ++i) {
      const std::string& p = scope[first + i];
      bound = sqlite3_bind_text(rs, static_cast<int>(i + 2), p.data(), static_cast<int>(p.size()), SQLITE_STATIC) ==
              SQLITE_OK;
    }
    if (!bound) return fail("Query scoped vectors failed: " + db_error(db.get()));
    for (;;) {
      const int step = sqlite3_step(rs);
      if (step == SQLITE_DONE) break;
      if (step != SQLITE_ROW) {
        if (rows.empty() && first == 0) return fail("Query scoped vectors failed: " + db_error(db.get()));
        return fail("Decode scoped vector row failed: " + db_error(db.get()));
      }
      EmbeddingSearchHit h;
      bool bad = false;
      if (!text_column(rs, 0, h.file_path) || !text_column(rs, 2, h.model_id) ||
          !text_column(rs, 3, h.vault_namespace) || !text_column(rs, 4, h.media_type))
        return fail(std::string("Decode scoped vector row failed: invalid column type"));
      const int bt = sqlite3_column_type(rs, 1);
      if (bt != SQLITE_BLOB && bt != SQLITE_NULL)
        return fail(std::string("Decode scoped vector row failed: invalid column type"));
      h.chunk_start_ms = int_column(rs, 5, bad);
      h.chunk_end_ms = int_column(rs, 6, bad);
      h.chunk_page = int_column(rs, 7, bad);
      h.chunk_frame = int_column(rs, 8, bad);
      if (bad || (h.chunk_page && (*h.chunk_page < 0 || *h.chunk_page > 0xFFFFFFFFll)))
        return fail(std::string("Decode scoped vector row failed: invalid column value"));
      const int len = sqlite3_column_bytes(rs, 1);
      if (len % 4 != 0)
        return fail("Invalid scoped vector BLOB length " + std::to_string(len) + ": must be a multiple of 4");
      std::vector<float> v(static_cast<size_t>(len) / 4);
      if (len > 0) std::memcpy(v.data(), sqlite3_column_blob(rs, 1), static_cast<size_t>(len));
      h.score = embedding_local::cosine_similarity(query.data(), query.size(), v.data(), v.size());
      rows.push_back(std::move(h));
    }
  }
  std::vector<EmbeddingSearchHit> out;
  for (const auto& q : quotas) {
    std::vector<const EmbeddingSearchHit*> pass;
    for (const auto& h : rows) {
      if (h.media_type == q.media_type) pass.push_back(&h);
    }
    std::stable_sort(pass.begin(), pass.end(),
                     [](const EmbeddingSearchHit* a, const EmbeddingSearchHit* b) { return a->score > b->score; });
    std::unordered_set<std::string> seen;
    uint64_t kept = 0;
    for (const auto* h : pass) {
      if (kept >= q.top_k.value) break;
      if (!seen.insert(h->file_path).second) continue;
      out.push_back(*h);
      ++kept;
    }
  }
  return out;
}

std::shared_ptr<SharedVecLayer::Entry> SharedVecLayer::entry(const std::string& key) {
  std::lock_guard<std::mutex> g(mu);
  auto& e = entries[key];
  if (!e) e = std::make_shared<Entry>();
  return e;
}

std::vector<ModalityQuota> union_of_quotas(const std::vector<std::vector<ModalityQuota>>& lists) {
  std::vector<ModalityQuota> out;
  for (const auto& list : lists) {
    for (const auto& q : list) {
      auto it = std::find_if(out.begin(), out.end(), [&](const ModalityQuota& o) { return o.media_type == q.media_type; });
      if (it == out.end()) out.push_back(q);
      else if (q.top_k.value > it->top_k.value) it->top_k = q.top_k;
    }
  }
  return out;
}

namespace {

// The store search of `quotas` answered from the request's shared searches, one
// per namespace and media type (so a media type that fails fails only the
// profiles that ask for it, at the first such quota, as their own search would).
// REQUIRES: the caller holds EmbeddingState's lock; every media type of `quotas`
// is in the shared union with a top_k at least as large.
Result<std::vector<EmbeddingSearchHit>, std::string> shared_vector_search(embedding_local::EmbeddingStore& store,
                                                                          SharedVecLayer& shared,
                                                                          const std::vector<float>& query,
                                                                          const std::optional<std::string>& ns,
                                                                          const std::vector<ModalityQuota>& quotas) {
  std::vector<EmbeddingSearchHit> out;
  if (query.empty()) return out;
  for (const auto& q : quotas) {
    auto wide = std::find_if(shared.union_quotas.begin(), shared.union_quotas.end(),
                             [&](const ModalityQuota& u) { return u.media_type == q.media_type; });
    if (wide == shared.union_quotas.end() || wide->top_k.value < q.top_k.value) {
      auto own = embedding_local::search_vectors(store, query, 0, ns, std::vector<ModalityQuota>{q});
      if (!own) return fail(std::move(own).error());
      for (auto& h : *own) out.push_back(std::move(h));
      continue;
    }
    auto entry = shared.entry(ns.value_or("master") + std::string(1, '\0') + q.media_type);
    std::call_once(entry->once, [&] {
      entry->hits.emplace(embedding_local::search_vectors(store, query, 0, ns, std::vector<ModalityQuota>{*wide}));
    });
    if (!*entry->hits) return fail(entry->hits->error());
    const auto& hits = entry->hits->value();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(q.top_k.value, hits.size()));
    out.insert(out.end(), hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

}  // namespace

RecallCandidates vector_hits_to_candidates(std::vector<EmbeddingSearchHit>&& hits) {
  RecallCandidates out;
  out.reserve(hits.size());
  for (auto& h : hits) {
    RecallCandidate c;
    c.score = 1.0f - h.score;
    if (h.media_type == "audio" && h.chunk_start_ms) {
      const int64_t start = *h.chunk_start_ms;
      const int64_t end = h.chunk_end_ms.value_or(start);
      c.locator = RecallHitLocator::audio(static_cast<int32_t>(static_cast<uint32_t>(start)),
                                          static_cast<int32_t>(static_cast<uint32_t>(end)));
    } else if (h.chunk_page) {
      const auto page = static_cast<int32_t>(static_cast<uint32_t>(*h.chunk_page));
      c.locator = RecallHitLocator::pdf(page, page);
    }
    c.path = std::move(h.file_path);
    out.push_back(std::move(c));
  }
  return out;
}

Result<RecallCandidates, std::string> vec_recall_worker(const VecRecallWork& work) {
  if (!work.state) return fail(std::string("Embedding store not opened (call embedding_open_vault first)"));
  auto guard = work.state->mu.lock();
  if (!work.state->store) return fail(std::string("Embedding store not opened (call embedding_open_vault first)"));
  std::optional<std::string> ns;
  if (work.vault_scope && !work.vault_scope->empty()) ns = work.vault_scope->front();
  Result<std::vector<EmbeddingSearchHit>, std::string> hits =
      work.scope    ? scoped_vector_search(work.state->store->db_path(), work.query, ns, work.quotas, *work.scope)
      : work.shared ? shared_vector_search(*work.state->store, *work.shared, work.query, ns, work.quotas)
                    : embedding_local::search_vectors(*work.state->store, work.query, work.limit, ns, work.quotas);
  if (!hits) return fail(std::move(hits).error());
  RecallCandidates out = vector_hits_to_candidates(std::move(hits).value());
  if (work.file_ext) keep_allowed_extensions(out, *work.file_ext);
  std::stable_sort(out.begin(), out.end(),
                   [](const RecallCandidate& a, const RecallCandidate& b) { return a.score < b.score; });
  if (out.size() > work.limit) out.resize(static_cast<size_t>(work.limit));
  return out;
}

}  // namespace sv::cfp
