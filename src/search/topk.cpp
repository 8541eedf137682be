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

struct Term {
  std::array<double, 4> idf{0, 0, 0, 0};
  std::array<double, 4> weight{0, 0, 0, 0};  // boost · idf · (k1 + 1)
  int64_t n = 0;
  const PostingList* list = nullptr;
  const std::vector<Posting>* tail = nullptr;
  std::vector<double> block_bound;  // per block of `list`
  double tail_bound = 0;            // any tail posting
  std::vector<Posting> buf;         // the leader's block being visited
  bool damaged = false;

  // Cursors that only move forward, as the notes asked about rise: the first
  // block whose last rowid is not below the last note asked about, the tail's
  // first posting not below it, and for the range bounds the same of a range's
  // start. restart() takes them back to the front (the leader's tail comes
  // after its blocks, at rowids that may lie anywhere).
  size_t block = 0, tail_at = 0, range_block = 0, range_tail = 0;
  // The block being looked into, read only as far as the notes asked about:
  // `seen` holds what was read of block `reading`, `seen_at` the first posting
  // not below the last note asked about. With `whole` a block is decoded whole
  // as soon as it is looked into: the term's notes are few enough beside the
  // leader's that most of a block's postings will be asked about.
  BlockReader reader;
  size_t reading = npos, seen_at = 0;
  std::vector<Posting> seen;
  bool whole = false;

  void restart() {
    block = tail_at = range_block = range_tail = 0;
    reading = npos;
  }
  // The tail's posting of note r, or null; moves the tail's cursor to r.
  const Posting* in_tail(int64_t r) {
    if (!tail) return nullptr;
    const std::vector<Posting>& t = *tail;
    while (tail_at < t.size() && t[tail_at].rowid < r) ++tail_at;
    return tail_at < t.size() && t[tail_at].rowid == r ? &t[tail_at] : nullptr;
  }
  // The block that may hold note r, or npos; moves the block cursor to r.
  size_t block_of(int64_t r) {
    if (!list) return npos;
    const auto& b = list->blocks;
    while (block < b.size() && b[block].last < r) ++block;
    return block < b.size() && b[block].first <= r ? block : npos;
  }
  // Whether no posting at or after the cursors is left: no later note can hold the term.
  bool exhausted() const {
    return (!list || block >= list->blocks.size()) && (!tail || tail_at >= tail->size());
  }
  bool load(size_t b) {
    if (!decode_block(*list, b, buf)) {
      damaged = true;
      return false;
    }
    return true;
  }
  // The note's posting of this term, or null. Notes are asked about in rising
  // rowid order between restarts.
  const Posting* find(int64_t r, const std::unordered_set<int64_t>& dead) {
    if (const Posting* t = in_tail(r)) return t;
    const size_t b = block_of(r);
    if (b == npos || (!dead.empty() && dead.count(r) != 0)) return nullptr;
    return in_block(b, r);
  }
  // Note r's posting in block b, which may hold it.
  const Posting* in_block(size_t b, int64_t r) {
    if (b != reading && whole) {
      reading = b;
      seen_at = 0;
      if (!decode_block(*list, b, seen)) {
        damaged = true;
        reading = npos;
        return nullptr;
      }
    } else if (b != reading) {
      reader.start(*list, b);
      seen.clear();
      seen.reserve(list->blocks[b].count);
      reading = b;
      seen_at = 0;
    }
    if (!whole && (seen.empty() || seen.back().rowid < r) && !reader.read_until(r, seen)) {
      damaged = true;
      return nullptr;
    }
    while (seen_at < seen.size() && seen[seen_at].rowid < r) ++seen_at;
    return seen_at < seen.size() && seen[seen_at].rowid == r ? &seen[seen_at] : nullptr;
  }
  // An upper bound of the term's share in note r's score; negative when r cannot hold the term.
  double bound_at(int64_t r) {
    if (in_tail(r)) return tail_bound;
    const size_t b = block_of(r);
    return b == npos ? -1.0 : block_bound[b];
  }
  // The same for any note with a rowid in [from, to], `from` rising between calls.
  double bound_in(int64_t from, int64_t to) {
    double best = -1.0;
    if (list) {
      const auto& bl = list->blocks;
      while (range_block < bl.size() && bl[range_block].last < from) ++range_block;
      for (size_t i = range_block; i < bl.size() && bl[i].first <= to; ++i) best = std::max(best, block_bound[i]);
    }
    if (tail) {
      const std::vector<Posting>& t = *tail;
      while (range_tail < t.size() && t[range_tail].rowid < from) ++range_tail;
      if (range_tail < t.size() && t[range_tail].rowid <= to) best = std::max(best, tail_bound);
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
      t.weight[c] = bm25_weight(static_cast<int>(c), t.idf[c]);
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
  for (auto& t : q) t.whole = t.n <= 8 * q[lead].n;
  const std::unordered_set<int64_t>& dead = side.dead;
  static const std::array<int, 4> kNoSizes{0, 0, 0, 0};

  const uint64_t most = static_cast<uint64_t>(q[lead].n) + (q[lead].tail ? q[lead].tail->size() : 0);
  TopK top(static_cast<size_t>(std::min<uint64_t>({limit, most, std::numeric_limits<size_t>::max()})));
  std::vector<const Posting*> hit(q.size(), nullptr);

  // Note r's field lengths, and the length factors of its fields computed so
  // far (`have`, a bit per field): each computed once for all the note's clauses.
  const std::array<int, 4>* dl = &kNoSizes;
  int64_t dl_of = -1;
  std::array<double, 4> lf{0, 0, 0, 0};
  unsigned have = 0;
  auto lengths_of = [&](int64_t r) {
    if (dl_of == r) return;
    dl = side.sizes.find(r);
    if (!dl) dl = &kNoSizes;
    dl_of = r;
    have = 0;
  };
  auto clause = [&](const Term& t, size_t c, uint32_t tf) {
    if ((have & (1u << c)) == 0) {
      lf[c] = bm25_length_factor((*dl)[c], side.avg[c]);
      have |= 1u << c;
    }
    return bm25_clause_of(t.weight[c], tf, lf[c]);
  };
  // Scores note r exactly as the ranking function does, once every term was found.
  auto score_note = [&](int64_t r) {
    lengths_of(r);
    double score = 0.0;
    for (size_t p = 0; p < q.size(); ++p) {
      for (size_t c = 0; c < 4; ++c) {
        const uint32_t tf = hit[p]->tf[c];
        if (tf != 0) score += clause(q[p], c, tf);
      }
    }
    top.offer(ScoredRow{r, score});
  };
  // One term's share in note r's score.
  auto exact_share = [&](const Term& t, const Posting& pst, int64_t r) {
    lengths_of(r);
    double s = 0;
    for (size_t c = 0; c < 4; ++c) {
      if (pst.tf[c]) s += clause(t, c, pst.tf[c]);
    }
    return s;
  };
  // Looks up the other terms at r (the leader's posting given) and scores r if
  // all hold; false once some other term has no posting left at or after r, so
  // that no later note of the leader can hold every term.
  std::vector<size_t> at_block(q.size(), npos);
  auto consider = [&](const Posting& lead_posting) -> bool {
    const int64_t r = lead_posting.rowid;
    hit[lead] = &lead_posting;
    if (!top.full()) {
      // Every note of the conjunction enters: each term is looked up until one lacks r.
      for (size_t i = 1; i < by_rarity.size(); ++i) {
        const size_t p = by_rarity[i];
        Term& t = q[p];
        if ((hit[p] = t.in_tail(r))) continue;
        const size_t b = t.block_of(r);
        if (b == npos) return !t.exhausted();
        if (!dead.empty() && dead.count(r) != 0) return true;
        if (!(hit[p] = t.in_block(b, r))) return true;
      }
      score_note(r);
      return true;
    }
    // Only a note whose bound can beat the k-th score is looked up.
    double ub = 0;
    for (size_t i = 1; i < by_rarity.size(); ++i) {
      const size_t p = by_rarity[i];
      Term& t = q[p];
      at_block[p] = npos;
      if ((hit[p] = t.in_tail(r))) {
        ub += t.tail_bound;
        continue;
      }
      const size_t b = t.block_of(r);
      if (b == npos) return !t.exhausted();
      if (!dead.empty() && dead.count(r) != 0) return true;
      at_block[p] = b;
      ub += t.block_bound[b];
    }
    if (!top.may_enter(ub + exact_share(q[lead], lead_posting, r))) return true;
    for (size_t i = 1; i < by_rarity.size(); ++i) {
      const size_t p = by_rarity[i];
      if (at_block[p] != npos && !(hit[p] = q[p].in_block(at_block[p], r))) return true;
    }
    score_note(r);
    return true;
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
      if (q.size() == 1) {
        // A term alone: its share is the note's whole score.
        for (const Posting& pst : L.buf) {
          if (dead.empty() || dead.count(pst.rowid) == 0) top.offer(ScoredRow{pst.rowid, exact_share(L, pst, pst.rowid)});
        }
        continue;
      }
      bool more = true;
      for (const Posting& pst : L.buf) {
        if (!dead.empty() && dead.count(pst.rowid) != 0) continue;
        if (!(more = consider(pst))) break;
      }
      for (const auto& t : q) {
        if (t.damaged) return fail(std::string("a postings block is damaged"));
      }
      if (!more) break;
    }
  }
  if (L.tail && !L.tail->empty()) {
    for (auto& t : q) t.restart();
    for (const Posting& pst : *L.tail) {
      if (!consider(pst)) break;
    }
  }
  for (const auto& t : q) {
    if (t.damaged) return fail(std::string("a postings block is damaged"));
  }
  out = top.take();
  return true;
}

}  // namespace sv::search
