#include "search/topk.hpp"

#include <algorithm>
#include <limits>

#include "search/bm25.hpp"

namespace sv::search {

namespace {

// Room for the rounding of the two sums: a bound is trusted to exclude a note
// only when it lies clearly below the k-th score.
constexpr double kSlack = 1.0 + 1e-9;
// Longer terms are left to FTS5, whose handling of oversized tokens is its own.
constexpr size_t kMaxTermBytes = 30000;
constexpr size_t npos = static_cast<size_t>(-1);

// The first index of sorted `v` at or after the cursor whose key is not below
// r, found by galloping forward from the cursor, which then stands there. A
// cursor past r (a later pass starting over at lower rowids) starts again
// from the front. The notes are visited in rising rowid order, so each list
// is walked about once per query instead of searched from scratch per note.
template <class V, class Key>
size_t seek(const std::vector<V>& v, size_t& cursor, int64_t r, Key key) {
  size_t from = cursor;
  if (from > v.size() || (from > 0 && key(v[from - 1]) >= r)) from = 0;
  size_t lo = from, hi = from, step = 1;
  while (hi < v.size() && key(v[hi]) < r) {
    lo = hi + 1;
    hi = from + step;
    step <<= 1;
  }
  hi = std::min(hi, v.size());
  auto it = std::lower_bound(v.begin() + static_cast<std::ptrdiff_t>(lo), v.begin() + static_cast<std::ptrdiff_t>(hi),
                             r, [&](const V& x, int64_t val) { return key(x) < val; });
  cursor = static_cast<size_t>(it - v.begin());
  return cursor;
}

int64_t last_of(const BlockInfo& b) { return b.last; }
int64_t rowid_of(const Posting& p) { return p.rowid; }

struct Term {
  std::array<double, 4> idf{0, 0, 0, 0};
  std::array<double, 4> weight{0, 0, 0, 0};  // boost · idf · (k1 + 1)
  int64_t n = 0;
  const PostingList* list = nullptr;
  const std::vector<Posting>* tail = nullptr;
  std::vector<double> block_bound;  // per block of `list`
  double tail_bound = 0;            // any tail posting
  size_t loaded = npos;
  std::vector<Posting> buf;
  bool damaged = false;

  // Forward cursors (seek) into the blocks, the tail and the loaded block.
  size_t block_cursor = 0, tail_cursor = 0, buf_cursor = 0, range_cursor = 0, range_tail_cursor = 0;
  // Lookups (find) read the block being looked into only as far as the rowid
  // asked for: `seen` holds what was read of block `reading` so far.
  BlockReader reader;
  size_t reading = npos, seen_cursor = 0;
  std::vector<Posting> seen;

  size_t block_of(int64_t r) {
    if (!list) return npos;
    const auto& b = list->blocks;
    const size_t i = seek(b, block_cursor, r, last_of);
    if (i == b.size() || b[i].first > r) return npos;
    return i;
  }
  const Posting* in_tail(int64_t r) {
    if (!tail || tail->empty()) return nullptr;
    const size_t i = seek(*tail, tail_cursor, r, rowid_of);
    return i != tail->size() && (*tail)[i].rowid == r ? &(*tail)[i] : nullptr;
  }
  bool load(size_t b) {
    if (loaded == b) return true;
    loaded = npos;
    buf_cursor = 0;
    if (!decode_block(*list, b, buf)) {
      damaged = true;
      return false;
    }
    loaded = b;
    return true;
  }
  // The note's posting of this term, or null.
  const Posting* find(int64_t r, const std::unordered_set<int64_t>& dead) {
    if (const Posting* t = in_tail(r)) return t;
    const size_t b = block_of(r);
    if (b == npos || (!dead.empty() && dead.count(r) != 0)) return nullptr;
    if (b != reading) {
      reader.start(*list, b);
      seen.reserve(list->blocks[b].count);
      reading = b;
      seen.clear();
      seen_cursor = 0;
    }
    while (seen.empty() || seen.back().rowid < r) {
      Posting p;
      if (!reader.next(p)) {
        if (reader.damaged()) {
          damaged = true;
          return nullptr;
        }
        break;
      }
      seen.push_back(p);
    }
    const size_t i = seek(seen, seen_cursor, r, rowid_of);
    return i != seen.size() && seen[i].rowid == r ? &seen[i] : nullptr;
  }
  // An upper bound of the term's share in note r's score; negative when r cannot hold the term.
  double bound_at(int64_t r) {
    if (in_tail(r)) return tail_bound;
    const size_t b = block_of(r);
    return b == npos ? -1.0 : block_bound[b];
  }
  // The same for any note with a rowid in [from, to].
  double bound_in(int64_t from, int64_t to) {
    double best = -1.0;
    if (list) {
      const auto& bl = list->blocks;
      for (size_t i = seek(bl, range_cursor, from, last_of); i < bl.size() && bl[i].first <= to; ++i) {
        best = std::max(best, block_bound[i]);
      }
    }
    if (tail && !tail->empty()) {
      const size_t i = seek(*tail, range_tail_cursor, from, rowid_of);
      if (i != tail->size() && (*tail)[i].rowid <= to) best = std::max(best, tail_bound);
    }
    return best;
  }
};

// Better: a higher score, or an equal score at a lower rowid (the ranking's order).
bool better(const ScoredRow& a, const ScoredRow& b) {
  return a.score > b.score || (a.score == b.score && a.rowid < b.rowid);
}

class TopK {
 public:
  explicit TopK(size_t k) : k_(k) { heap_.reserve(std::min<size_t>(k, 4096)); }
  bool full() const { return heap_.size() >= k_; }
  // Whether a note bounded by `ub` could still enter.
  bool may_enter(double ub) const { return !full() || ub * kSlack >= heap_.front().score; }
  void offer(const ScoredRow& row) {
    if (!full()) {
      heap_.push_back(row);
      std::push_heap(heap_.begin(), heap_.end(), better);
    } else if (better(row, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), better);
      heap_.back() = row;
      std::push_heap(heap_.begin(), heap_.end(), better);
    }
  }
  std::vector<ScoredRow> take() {
    std::sort(heap_.begin(), heap_.end(), better);
    return std::move(heap_);
  }

 private:
  size_t k_;
  std::vector<ScoredRow> heap_;  // the worst kept row on top
};

}  // namespace

Result<bool, std::string> pruned_top_k(SideCache& side, sqlite_util::Db& db, const std::vector<std::string>& terms,
                                       uint64_t limit, const std::vector<int64_t>* scope,
                                       std::vector<ScoredRow>& out) {
  out.clear();
  if (!side.usable) return false;
  for (const auto& t : terms) {
    if (t.size() > kMaxTermBytes) return false;
  }
  if (auto r = side.refresh(db); !r) return fail(std::move(r).error());
  std::vector<Term> q(terms.size());
  for (size_t p = 0; p < terms.size(); ++p) {
    auto tp = side.term(db, terms[p]);
    if (!tp) return fail(std::move(tp).error());
    const std::array<int64_t, 5>& f = tp->df;
    if (f[0] <= 0) return true;  // a term no note holds: the conjunction is empty
    Term& t = q[p];
    t.n = f[0];
    for (size_t c = 0; c < 4; ++c) {
      t.idf[c] = bm25_idf(side.rows, f[c + 1]);
      t.weight[c] = kFieldBoost[c] * t.idf[c] * (kBm25K1 + 1.0);
      t.tail_bound += f[c + 1] > 0 ? t.weight[c] : 0.0;
    }
    t.list = tp->list;
    t.tail = tp->tail;
    if (t.list) {
      // Bounds were taken at the averages of their merge; a longer average now
      // shortens every note's relative length by at most that ratio.
      std::array<double, 4> scale{1, 1, 1, 1};
      for (size_t c = 0; c < 4; ++c) {
        if (t.list->bounded && t.list->build_avg[c] > 0 && side.avg[c] > t.list->build_avg[c])
          scale[c] = side.avg[c] / t.list->build_avg[c];
      }
      t.block_bound.reserve(t.list->blocks.size());
      for (const auto& b : t.list->blocks) {
        double ub = 0;
        for (size_t c = 0; c < 4; ++c) {
          if (b.bound[c] > 0) ub += t.weight[c] * std::min(1.0, scale[c] * static_cast<double>(b.bound[c]));
        }
        t.block_bound.push_back(ub);
      }
    }
  }
  std::vector<size_t> by_rarity(q.size());
  for (size_t i = 0; i < q.size(); ++i) by_rarity[i] = i;
  std::stable_sort(by_rarity.begin(), by_rarity.end(), [&](size_t a, size_t b) { return q[a].n < q[b].n; });
  const size_t lead = by_rarity[0];
  const std::unordered_set<int64_t>& dead = side.dead;
  static const std::array<int, 4> kNoSizes{0, 0, 0, 0};

  const uint64_t most = static_cast<uint64_t>(q[lead].n) + (q[lead].tail ? q[lead].tail->size() : 0);
  TopK top(static_cast<size_t>(std::min<uint64_t>({limit, most, std::numeric_limits<size_t>::max()})));
  std::vector<const Posting*> hit(q.size(), nullptr);

  // Scores note r exactly as the ranking function does, once every term was found.
  auto score_note = [&](int64_t r) {
    const std::array<int, 4>* dl = side.sizes.find(r);
    if (!dl) dl = &kNoSizes;
    double score = 0.0;
    for (size_t p = 0; p < q.size(); ++p) {
      for (int c = 0; c < 4; ++c) {
        const uint32_t tf = hit[p]->tf[static_cast<size_t>(c)];
        if (tf == 0) continue;
        score += bm25_clause(c, q[p].idf[static_cast<size_t>(c)], tf, (*dl)[static_cast<size_t>(c)],
                             side.avg[static_cast<size_t>(c)]);
      }
    }
    top.offer(ScoredRow{r, score});
  };
  // Looks up the other terms at r (the leader's posting given) and scores r if all hold.
  auto consider = [&](int64_t r, const Posting* lead_posting, double lead_bound) {
    if (top.full()) {
      double ub = lead_bound;
      for (size_t p : by_rarity) {
        if (p == lead) continue;
        const double b = q[p].bound_at(r);
        if (b < 0) return;
        ub += b;
      }
      if (!top.may_enter(ub)) return;
    }
    for (size_t p = 0; p < q.size(); ++p) {
      hit[p] = p == lead ? lead_posting : q[p].find(r, dead);
      if (!hit[p]) return;
    }
    score_note(r);
  };
  auto exact_share = [&](const Term& t, const Posting& pst, int64_t r) {
    const std::array<int, 4>* dl = side.sizes.find(r);
    if (!dl) dl = &kNoSizes;
    double s = 0;
    for (int c = 0; c < 4; ++c) {
      const uint32_t tf = pst.tf[static_cast<size_t>(c)];
      if (tf) s += bm25_clause(c, t.idf[static_cast<size_t>(c)], tf, (*dl)[static_cast<size_t>(c)],
                               side.avg[static_cast<size_t>(c)]);
    }
    return s;
  };

  if (scope) {
    for (int64_t r : *scope) {
      for (size_t p = 0; p < q.size(); ++p) {
        hit[p] = q[p].find(r, dead);
        if (!hit[p]) break;
      }
      if (std::all_of(hit.begin(), hit.end(), [](const Posting* h) { return h != nullptr; })) score_note(r);
      for (const auto& t : q) {
        if (t.damaged) return fail(std::string("a postings block is damaged"));
      }
    }
    out = top.take();
    return true;
  }

  Term& L = q[lead];
  if (L.list) {
    for (size_t b = 0; b < L.list->blocks.size(); ++b) {
      const BlockInfo& blk = L.list->blocks[b];
      if (top.full()) {
        double ub = L.block_bound[b];
        bool possible = true;
        for (size_t p : by_rarity) {
          if (p == lead) continue;
          const double o = q[p].bound_in(blk.first, blk.last);
          if (o < 0) {
            possible = false;
            break;
          }
          ub += o;
        }
        if (!possible || !top.may_enter(ub)) continue;
      }
      if (!L.load(b)) return fail(std::string("a postings block is damaged"));
      // Only the other terms are looked up below, so the leader's block stays loaded.
      for (const Posting& pst : L.buf) {
        if (!dead.empty() && dead.count(pst.rowid) != 0) continue;
        consider(pst.rowid, &pst, top.full() ? exact_share(L, pst, pst.rowid) : 0.0);
      }
      for (const auto& t : q) {
        if (t.damaged) return fail(std::string("a postings block is damaged"));
      }
    }
  }
  if (L.tail) {
    for (const Posting& pst : *L.tail) consider(pst.rowid, &pst, top.full() ? exact_share(L, pst, pst.rowid) : 0.0);
  }
  for (const auto& t : q) {
    if (t.damaged) return fail(std::string("a postings block is damaged"));
  }
  out = top.take();
  return true;
}

}  // namespace sv::search
