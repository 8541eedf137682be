// Exhaustive cosine search and pairwise neighbours. The warm path scans the
// decoded cache with the block kernels across all cores; the streaming path
// reads the candidate rows from the database and scores each as it arrives with
// the reference arithmetic. Both rank by (score descending, rowid ascending), so
// they answer the same hits in the same order.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unordered_set>

#include "embedding_local/kernels.hpp"
#include "embedding_local/parallel.hpp"
#include "embedding_local/store.hpp"

namespace sv::embedding_local {

namespace {

// One pass straight from the database, scored as the rows stream in.
TextResult<std::vector<EmbeddingSearchHit>> streaming_pass(Db& db, const std::vector<float>& q, uint64_t limit,
                                                           const std::string& ns,
                                                           const std::optional<std::string>& media) {
  const char* sql_all =
      "SELECT file_path, vector_blob, model_id, vault_namespace, media_type, chunk_start_ms, chunk_end_ms, "
      "chunk_page, chunk_frame FROM vector_records WHERE vault_namespace = ?1 ORDER BY rowid";
  const char* sql_media =
      "SELECT file_path, vector_blob, model_id, vault_namespace, media_type, chunk_start_ms, chunk_end_ms, "
      "chunk_page, chunk_frame FROM vector_records WHERE vault_namespace = ?1 AND media_type = ?2 ORDER BY rowid";
  // Both statements read in rowid order, so the running row number `pos` can stand in for the
  // rowid when scores tie.
  auto st = db.cached(media ? sql_media : sql_all);
  if (!st) return fail("Prepare failed: " + st.error());
  if (st->bind_text(1, ns) != SQLITE_OK) return fail("Query failed: " + db.errmsg());
  if (media && st->bind_text(2, *media) != SQLITE_OK) return fail("Query failed: " + db.errmsg());

  // Best hit per file, in first-seen order; a later chunk replaces it only when
  // it scores strictly higher (the stable sort's tie rule).
  std::vector<EmbeddingSearchHit> best;
  // Row number of the chunk that currently represents each file, parallel to `best`. It moves with
  // a replacement: if A scores 0.2 at row 0, B 0.5 at row 1 and A 0.5 at row 2, then A now stands
  // at row 2 and B ranks first.
  std::vector<uint32_t> best_pos;
  std::map<std::string, size_t, std::less<>> by_file;
  uint32_t pos = 0;
  for (;; ++pos) {
    int rc = st->step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail("Row decode failed: " + db.errmsg());
    size_t len = st->bytes(1);
    if (len % 4 != 0) {
      return fail("Invalid BLOB length " + std::to_string(len) + ": must be multiple of 4 (f32 size)");
    }
    // Copying into a float vector gives aligned data whatever the blob's address. An empty blob
    // may come back as a null pointer, which memcpy must not be given even for zero bytes.
    std::vector<float> v(len / 4);
    if (len) std::memcpy(v.data(), st->blob(1), len);
    float score = cosine_similarity(q.data(), q.size(), v.data(), v.size());
    std::string file = st->text(0);
    auto it = by_file.find(file);
    if (it != by_file.end() && !(score > best[it->second].score)) continue;
    EmbeddingSearchHit h;
    h.file_path = file;
    h.score = score;
    h.model_id = st->text(2);
    h.vault_namespace = st->text(3);
    h.media_type = st->text(4);
    // The order of these pointers must match columns 5 to 8 of the SELECT; a NULL column leaves
    // its optional empty.
    std::optional<int64_t>* locs[4] = {&h.chunk_start_ms, &h.chunk_end_ms, &h.chunk_page, &h.chunk_frame};
    for (int c = 0; c < 4; ++c) {
      if (!st->is_null(5 + c)) *locs[c] = st->int64(5 + c);
    }
    if (it == by_file.end()) {
      // best.size() is read before the push_back, so it is the index the new hit is about to get.
      // `file` can be moved because the hit already holds its own copy.
      by_file.emplace(std::move(file), best.size());
      best.push_back(std::move(h));
      best_pos.push_back(pos);
    } else {
      best[it->second] = std::move(h);
      best_pos[it->second] = pos;
    }
  }
  std::vector<size_t> order(best.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return best[a].score > best[b].score || (best[a].score == best[b].score && best_pos[a] < best_pos[b]);
  });
  std::vector<EmbeddingSearchHit> out;
  // The limit counts files and not rows, since `best` holds one entry per file; a limit of 0
  // answers an empty list.
  for (size_t i = 0; i < order.size() && out.size() < limit; ++i) out.push_back(std::move(best[order[i]]));
  return out;
}

}  // namespace

TextResult<std::vector<EmbeddingSearchHit>> search_vectors(EmbeddingStore& store, const std::vector<float>& query,
                                                           uint64_t limit, const std::optional<std::string>& ns_opt,
                                                           const std::optional<std::vector<ModalityQuota>>& quotas) {
  std::vector<EmbeddingSearchHit> out;
  // An empty query answers no hits before the lock is touched, so it succeeds even when the lock
  // is poisoned.
  if (query.empty()) return out;
  auto& c = store.connection();
  auto g = c.mu.lock();
  if (g.was_poisoned()) return fail(std::string(kMutexPoisoned));
  const std::string ns = ns_opt ? *ns_opt : std::string("master");
  // Empty quotas ask for nothing, whereas absent quotas mean one search over all media types
  // bounded by `limit`. With quotas present, `limit` is not used.
  if (quotas && quotas->empty()) return out;

  if (!c.use_cache) {
    if (!quotas) return streaming_pass(c.db, query, limit, ns, std::nullopt);
    // Each quota reads the table again, and its hits are appended in quota order without merging
    // by score across media types.
    for (const auto& quota : *quotas) {
      auto pass = streaming_pass(c.db, query, quota.top_k, ns, quota.media_type);
      if (!pass) return fail(std::move(pass).error());
      for (auto& h : *pass) out.push_back(std::move(h));
    }
    return out;
  }

  auto fresh = c.cache.fresh(c.db);
  if (!fresh) return fail(std::move(fresh).error());
  // The cache is reloaded only when it no longer matches the database. The connection lock stays
  // held from this check to the end of the search, so no other holder of it can change the cache
  // in between.
  if (!*fresh) SV_TRY(c.cache.load(c.db));
  if (!quotas) return c.cache.search(query, ns, std::nullopt, limit);
  // Quotas of one media type share one pass, ranked for the largest of them:
  // the first k distinct files are a prefix of the first K for k <= K.
  std::map<std::string, uint64_t> widest;
  // Example: quotas image 3 and image 5 give widest[image] = 5. One pass ranks five files, the
  // first quota takes the top three and the second the top five, so the answer repeats the first
  // three.
  for (const auto& quota : *quotas) {
    uint64_t& w = widest[quota.media_type];
    w = std::max<uint64_t>(w, quota.top_k);
  }
  std::map<std::string, std::vector<EmbeddingSearchHit>> ranked;
  for (const auto& quota : *quotas) {
    auto it = ranked.find(quota.media_type);
    if (it == ranked.end()) {
      auto hits = c.cache.search(query, ns, std::string_view(quota.media_type), widest[quota.media_type]);
      if (!hits) return fail(std::move(hits).error());
      it = ranked.emplace(quota.media_type, std::move(hits).value()).first;
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(quota.top_k, it->second.size()));
    // Copied and not moved, because a later quota of the same media type may read the same ranked
    // list again.
    out.insert(out.end(), it->second.begin(), it->second.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return out;
}

namespace {

// Shared by the streaming and the cached scope search, so both report a bad blob with the same
// text.
std::string scoped_bad_length(int64_t len) {
  return "Invalid scoped vector BLOB length " + std::to_string(len) + ": must be a multiple of 4";
}

// The type is checked before reading because SQLite would otherwise convert a number to text and
// hide a malformed row.
bool text_column(const Stmt& st, int col, std::string& out) {
  if (st.type(col) != SQLITE_TEXT) return false;
  out = st.text(col);
  return true;
}

// NULL is a valid absence and leaves `bad` alone; any other non-integer sets it. The flag is never
// cleared here, so the caller can read several columns and test it once.
std::optional<int64_t> int_column(const Stmt& st, int col, bool& bad) {
  const int t = st.type(col);
  if (t == SQLITE_NULL) return std::nullopt;
  if (t != SQLITE_INTEGER) {
    bad = true;
    return std::nullopt;
  }
  return st.int64(col);
}

// The rows of the scope straight from the database, chunk by chunk, each chunk's
// rows in rowid order, scored with the reference arithmetic.
TextResult<std::vector<EmbeddingSearchHit>> streamed_scope_rows(Db& db, const std::vector<float>& q,
                                                                const std::string& ns,
                                                                const std::vector<std::string>& scope) {
  std::vector<EmbeddingSearchHit> rows;
  // Cuts the scope into statements of at most kScopedChunk paths; 2 * kScopedChunk + 1 paths take
  // three. A path listed in two chunks yields its rows twice, which rank_per_quota later reduces
  // to one hit per file.
  for (size_t first = 0; first < scope.size(); first += kScopedChunk) {
    const size_t n = std::min(kScopedChunk, scope.size() - first);
    std::string sql =
        "SELECT file_path, vector_blob, model_id, vault_namespace, media_type, chunk_start_ms, chunk_end_ms, "
        "chunk_page, chunk_frame FROM vector_records WHERE vault_namespace = ? AND file_path IN (";
    for (size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ",?";
    sql += ") ORDER BY rowid";
    auto st = db.prepare(sql);
    if (!st) return fail("Prepare scoped vector query failed: " + st.error());
    bool bound = st->bind_text(1, ns) == SQLITE_OK;
    // Parameter 1 is the namespace, so path i of the chunk binds to i + 2. The first failed bind
    // ends the loop.
    for (size_t i = 0; i < n && bound; ++i) bound = st->bind_text(static_cast<int>(i + 2), scope[first + i]) == SQLITE_OK;
    if (!bound) return fail("Query scoped vectors failed: " + db.errmsg());
    for (;;) {
      const int rc = st->step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        // A step that fails in the first chunk before any row was read counts as a failed query;
        // after that the failure is reported as a decode error.
        if (rows.empty() && first == 0) return fail("Query scoped vectors failed: " + db.errmsg());
        return fail("Decode scoped vector row failed: " + db.errmsg());
      }
      EmbeddingSearchHit h;
      // Column types are checked strictly here, unlike in streaming_pass. A NULL vector is let
      // through and is scored as an empty one.
      if (!text_column(*st, 0, h.file_path) || !text_column(*st, 2, h.model_id) ||
          !text_column(*st, 3, h.vault_namespace) || !text_column(*st, 4, h.media_type) ||
          (st->type(1) != SQLITE_BLOB && st->type(1) != SQLITE_NULL))
        return fail(std::string("Decode scoped vector row failed: invalid column type"));
      bool bad = false;
      h.chunk_start_ms = int_column(*st, 5, bad);
      h.chunk_end_ms = int_column(*st, 6, bad);
      h.chunk_page = int_column(*st, 7, bad);
      h.chunk_frame = int_column(*st, 8, bad);
      if (bad || (h.chunk_page && (*h.chunk_page < 0 || *h.chunk_page > 0xFFFFFFFFll)))
        return fail(std::string("Decode scoped vector row failed: invalid column value"));
      const size_t len = st->bytes(1);
      if (len % 4 != 0) return fail(scoped_bad_length(static_cast<int64_t>(len)));
      std::vector<float> v(len / 4);
      if (len > 0) std::memcpy(v.data(), st->blob(1), len);
      h.score = cosine_similarity(q.data(), q.size(), v.data(), v.size());
      rows.push_back(std::move(h));
    }
  }
  return rows;
}

// Per quota, the rows of its media type by score (ties keep the rows' order),
// each file once, at most top_k; the quotas' hits one after the other.
template <class Row, class MediaOf, class SameFile, class HitOf>
std::vector<EmbeddingSearchHit> rank_per_quota(const std::vector<Row>& rows, const std::vector<ModalityQuota>& quotas,
                                               MediaOf media_of, SameFile file_key, HitOf hit_of) {
  std::vector<EmbeddingSearchHit> out;
  for (const auto& quota : quotas) {
    // Holds pointers into `rows`, which therefore must not change while a quota is ranked.
    std::vector<const Row*> pass;
    for (const auto& r : rows) {
      if (media_of(r) == quota.media_type) pass.push_back(&r);
    }
    std::stable_sort(pass.begin(), pass.end(), [](const Row* a, const Row* b) { return a->score > b->score; });
    // The call inside decltype is not evaluated, so empty `rows` do no harm. Keys may be views
    // into the rows or the cache, both of which outlive this set.
    std::set<decltype(file_key(rows.front()))> seen;
    uint64_t kept = 0;
    for (const Row* r : pass) {
      if (kept >= quota.top_k) break;
      // The rows are already sorted by score, so the first one met for a file is its best chunk
      // and the later ones are dropped without using up the quota.
      if (!seen.insert(file_key(*r)).second) continue;
      out.push_back(hit_of(*r));
      ++kept;
    }
  }
  return out;
}

}  // namespace

TextResult<std::vector<EmbeddingSearchHit>> search_vectors_in_scope(EmbeddingStore& store,
                                                                    const std::vector<float>& query,
                                                                    const std::optional<std::string>& ns_opt,
                                                                    const std::vector<ModalityQuota>& quotas,
                                                                    const std::vector<std::string>& scope) {
  if (query.empty() || scope.empty()) return std::vector<EmbeddingSearchHit>{};
  auto& c = store.connection();
  auto g = c.mu.lock();
  if (g.was_poisoned()) return fail(std::string(kMutexPoisoned));
  const std::string ns = ns_opt.value_or("master");

  if (!c.use_cache) {
    auto rows = streamed_scope_rows(c.db, query, ns, scope);
    if (!rows) return fail(std::move(rows).error());
    if (rows->empty()) return std::vector<EmbeddingSearchHit>{};
    return rank_per_quota(
        *rows, quotas, [](const EmbeddingSearchHit& h) -> const std::string& { return h.media_type; },
        [](const EmbeddingSearchHit& h) { return std::string_view(h.file_path); },
        [](const EmbeddingSearchHit& h) { return h; });
  }

  auto fresh = c.cache.fresh(c.db);
  if (!fresh) return fail(std::move(fresh).error());
  if (!*fresh) SV_TRY(c.cache.load(c.db));
  std::vector<std::pair<std::string_view, uint32_t>> files;
  files.reserve(scope.size());
  // Pairs each path with the number of the chunk in which streamed_scope_rows would read it, since
  // that path orders its rows by chunk first and rowid second. The views point into `scope`.
  for (size_t i = 0; i < scope.size(); ++i) files.emplace_back(scope[i], static_cast<uint32_t>(i / kScopedChunk));
  auto rows = c.cache.score_files(query, ns, files);
  // The error of score_files is the offending blob length itself, turned here into the message the
  // streaming path gives.
  if (!rows) return fail(scoped_bad_length(rows.error()));
  if (rows->empty()) return std::vector<EmbeddingSearchHit>{};
  const VectorCache& cache = c.cache;
  // Candidates carry only a cache position and a score; media type, file and full hit are looked
  // up by position. The lock must stay held until this returns, as a reload would change what a
  // position means.
  return rank_per_quota(
      *rows, quotas, [&](const RankedCandidate& r) -> const std::string& { return cache.media_of(r.pos); },
      [&](const RankedCandidate& r) { return cache.file_of(r.pos); },
      [&](const RankedCandidate& r) { return cache.hit(r.pos, r.score); });
}

TextResult<std::vector<EmbeddingPair>> pairwise_top(EmbeddingStore& store, const std::vector<std::string>& file_paths,
                                                    uint64_t top_k_per_item, float min_score) {
  auto& c = store.connection();
  auto g = c.mu.lock();
  if (g.was_poisoned()) return fail(std::string(kMutexPoisoned));
  // One file with a usable vector. `path` points into the caller's file_paths, and `vv` is the sum
  // of squares, computed once and reused for each pair the file is in.
  struct Item {
    const std::string* path;
    std::vector<float> v;
    float vv;
  };
  std::vector<Item> items;
  for (const auto& p : file_paths) {
    // One vector stands for the whole file: that of its lowest chunk_seq, whatever its namespace.
    auto st = c.db.cached("SELECT vector_blob FROM vector_records WHERE file_path = ?1 ORDER BY chunk_seq LIMIT 1");
    if (!st) return fail("pairwise_top read failed: " + st.error());
    st->bind_text(1, p);
    int rc = st->step();
    // A file without rows, or with an empty vector below, is left out quietly; a failed read or an
    // undecodable blob fails the whole call.
    if (rc == SQLITE_DONE) continue;
    if (rc != SQLITE_ROW) return fail("pairwise_top read failed: " + c.db.errmsg());
    auto v = decode_vector_blob(st->blob(0), st->bytes(0));
    if (!v) return fail(std::move(v).error());
    if (v->empty()) continue;
    float vv = sum_squares(v->data(), v->size());
    items.push_back(Item{&p, std::move(v).value(), vv});
  }
  std::vector<EmbeddingPair> out;
  const size_t n = items.size();
  if (n < 2) return out;

  // sims[i][j - i - 1] for i < j; pairs of different dimensions stay 0.
  std::vector<std::vector<float>> sims(n);
  // Stores only the upper triangle. With n = 4 the rows have 3, 2, 1 and 0 entries, and pair (1,
  // 3) sits at sims[1][1].
  for (size_t i = 0; i < n; ++i) sims[i].assign(n - i - 1, 0.0f);
  std::map<size_t, std::vector<size_t>> by_dim;
  // Indices are added in rising order, so a later member of a group has the larger item index; the
  // sims[i][j - i - 1] access in `row` relies on that.
  for (size_t i = 0; i < n; ++i) by_dim[items[i].v.size()].push_back(i);
  DotBlocksFn kernel = best_dot_blocks();
  for (const auto& [dim, members] : by_dim) {
    if (members.size() < 2) continue;
    // Rounds up so that a partly filled last block is counted. Its unused lanes stay zero, and
    // their products are never read.
    const size_t nblocks = (members.size() + kLanes - 1) / kLanes;
    std::vector<float> data(nblocks * dim * kLanes, 0.0f);
    for (size_t t = 0; t < members.size(); ++t) {
      const float* v = items[members[t]].v.data();
      float* blk = data.data() + (t / kLanes) * dim * kLanes;
      // Interleaves the vectors: component d of all kLanes members of a block lies side by side,
      // with member t in lane t % kLanes.
      for (size_t d = 0; d < dim; ++d) blk[d * kLanes + t % kLanes] = v[d];
    }
    std::vector<const float*> blocks(nblocks);
    for (size_t b = 0; b < nblocks; ++b) blocks[b] = data.data() + b * dim * kLanes;
    // Scores member t against the members after it. Each call writes only its own row of `sims`
    // and has its own `dots`, so calls for different t can run at once without a lock.
    auto row = [&, dim = dim, &members = members](size_t t) {
      // Starts at the block that holds member t + 1. With 8 lanes, t = 7 starts at block 1, while
      // t = 3 starts at block 0 and ignores the products of lanes 0 to 3.
      size_t b0 = (t + 1) / kLanes;
      if (b0 >= nblocks) return;
      std::vector<float> dots((nblocks - b0) * kLanes);
      kernel(items[members[t]].v.data(), dim, blocks.data() + b0, nblocks - b0, dots.data());
      size_t i = members[t];
      for (size_t u = t + 1; u < members.size(); ++u) {
        size_t j = members[u];
        sims[i][j - i - 1] = finish_cosine(dots[u - b0 * kLanes], items[i].vv, items[j].vv);
      }
    };
    // Small groups stay on this thread. At 1024 dimensions, 63 members make 64512 floats and run
    // here; 64 make 65536 and go to the workers.
    if (members.size() * dim < (size_t{1} << 16)) {
      for (size_t t = 0; t < members.size(); ++t) row(t);
    } else {
      parallel_for(members.size(), row);
    }
  }

  struct Partner {
    size_t other;
    float sim;
  };
  std::vector<std::vector<Partner>> partners(n);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      float s = sims[i][j - i - 1];
      // Each pair is entered for both files. Pairs of different dimensions carry 0, so they pass
      // when min_score is 0 or less.
      if (s >= min_score) {
        partners[i].push_back({j, s});
        partners[j].push_back({i, s});
      }
    }
  }
  sims.clear();
  std::set<std::pair<std::string_view, std::string_view>> emitted;
  for (size_t k = 0; k < n; ++k) {
    auto& list = partners[k];
    size_t take = top_k_per_item < list.size() ? static_cast<size_t>(top_k_per_item) : list.size();
    // Only the first `take` partners need to be in order. Equal similarities go to the lower item
    // index, which keeps the choice independent of the sort.
    std::partial_sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(take), list.end(),
                      [](const Partner& a, const Partner& b) {
                        return a.sim > b.sim || (a.sim == b.sim && a.other < b.other);
                      });
    for (size_t e = 0; e < take; ++e) {
      const std::string& pk = *items[k].path;
      const std::string& po = *items[list[e].other].path;
      const std::string& a = pk <= po ? pk : po;
      const std::string& b = pk <= po ? po : pk;
      // A pair is kept when either file ranks the other in its top list, and this set drops the
      // second sighting. With top_k 1 and A-B 0.9, A-C 0.8, B-C 0.1, A and B pick each other and C
      // picks A, so A appears in two pairs. The views point into file_paths, so growth of `out`
      // does not disturb them.
      if (!emitted.emplace(a, b).second) continue;
      out.push_back(EmbeddingPair{a, b, list[e].sim});
    }
  }
  // Orders the pairs of all files by score; equal scores keep the order in which they were found.
  std::stable_sort(out.begin(), out.end(), [](const EmbeddingPair& x, const EmbeddingPair& y) { return x.score > y.score; });
  return out;
}

}  // namespace sv::embedding_local
