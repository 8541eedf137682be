/*
 * Finds crystals for a recall query and describes them by their front matter. A request with
 * crystal filters is answered by matching fields, one without them by matching query terms, which
 * can also bring in linked neighbours. Both ways read the currently open index, score the entries,
 * convert them to candidates, then filter by extension, sort and cut to the limit, in that order.
 * A missing index, or one open for another Vault, gives an empty answer and not an error.
 */
#include "cfp/adapters/crystal_adapter.hpp"

#include <algorithm>
#include <unordered_set>

#include "cfp/contract.hpp"
#include "crystal_index/reads.hpp"
#include "crystal_index/store.hpp"
#include "facet_foundation/paths.hpp"
#include "platform/fs.hpp"
#include "platform/sha256.hpp"
#include "platform/unicode.hpp"
#include "search/bm25_worker.hpp"
#include "search/tokenizer.hpp"

namespace sv::cfp {

// Gives the distinct search terms in order of first appearance. Single CJK characters match too
// widely, so they are left out as long as the query has any other term.
std::vector<std::string> query_term_set(std::string_view query) {
  const auto tokens = search::cjk_bigram_tokens(query);
  auto single_cjk = [](const std::string& t) {
    size_t pos = 0;
    char32_t c = platform::next_code_point(t, pos);
    // True when the first code point uses up the whole token and is CJK.
    return pos == t.size() && search::is_cjk_char(c);
  };
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& t : tokens) {
    if (single_cjk(t.text)) continue;
    if (seen.insert(t.text).second) out.push_back(t.text);
  }
  // Reaching the second loop means every token was a single CJK character. They were skipped
  // before being inserted, so `seen` is still empty and they are all taken, once each.
  if (!out.empty()) return out;
  for (const auto& t : tokens) {
    if (seen.insert(t.text).second) out.push_back(t.text);
  }
  return out;
}

// Answers how many terms match and the best weight among them. A term counts once, at the first
// field that contains it: title, then file stem, then domain. With the terms "graph" and "index",
// title "Graph notes" and stem "index-2", the result is 2 and the larger of the title and stem
// weights.
std::pair<uint32_t, float> crystal_term_match(const CrystalEntry& entry, const std::vector<std::string>& terms) {
  const std::string title = platform::to_lower_full(entry.title);
  const std::string stem = platform::to_lower_full(crystal_index::file_stem(entry.file_path));
  std::vector<std::string> domains;
  for (const auto& d : entry.domain) domains.push_back(platform::to_lower_full(d));
  uint32_t m = 0;
  float w = 0.0f;
  for (const auto& raw : terms) {
    const std::string t = platform::to_lower_full(raw);
    float weight = 0.0f;
    if (title.find(t) != std::string::npos) weight = kTitleWeight;
    else if (stem.find(t) != std::string::npos) weight = kStemWeight;
    else if (std::any_of(domains.begin(), domains.end(), [&](const std::string& d) { return d.find(t) != std::string::npos; }))
      weight = kDomainWeight;
    if (weight > 0.0f) {
      ++m;
      w = std::max(w, weight);
    }
  }
  // An entry whose three fields match nothing counts as one match at domain weight. It therefore
  // passes a query of one term, but not a longer one, where term_mode asks for two.
  if (m == 0) return {1, kDomainWeight};
  return {m, w};
}

namespace {

// Null for a key that is absent or not text, so callers treat both alike. The pointer leads into
// `m` and lives only as long as it does.
const std::string* fm_text(const crystal_index::FmValue& m, std::string_view key) {
  const crystal_index::FmValue* v = m.find(key);
  return v && v->is_text() ? &v->text : nullptr;
}

// An empty string is blank too.
bool blank(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    if (!platform::is_white_space(platform::next_code_point(s, pos))) return false;
  }
  return true;
}

std::vector<std::string> text_items(const crystal_index::FmValue& list) {
  std::vector<std::string> out;
  for (const auto& it : list.items) {
    if (it.is_text()) out.push_back(it.text);
  }
  return out;
}

}  // namespace

std::pair<RecallCrystalMeta, CrystalDefaultFlags> crystal_candidate_meta(const CrystalEntry& entry,
                                                                        const crystal_index::FmValue& fm) {
  RecallCrystalMeta m;
  CrystalDefaultFlags f;
  if (const auto* s = fm_text(fm, "sarv_id")) {
    m.sarv_id = *s;
  } else {
    // Derived from the path, so the same file gets the same id on each recall with nothing stored;
    // moving the file changes it. Ten hex digits are 40 bits of the hash.
    m.sarv_id = "synth-" + platform::sha256_hex(entry.file_path).substr(0, 10);
    f.sarv_id_synthetic = true;
  }
  if (const auto* s = fm_text(fm, "type")) m.type = *s;
  else m.type = "crystal", f.type_default = true;
  if (const auto* s = fm_text(fm, "status")) m.status = *s;
  else m.status = "active", f.status_default = true;
  const crystal_index::FmValue* conf = fm.find("confidence");
  // An integer is accepted as well, so a confidence written as 1 is not mistaken for a missing
  // one.
  if (conf && (conf->kind == crystal_index::FmValue::Kind::Float || conf->kind == crystal_index::FmValue::Kind::Int)) {
    m.confidence = static_cast<float>(conf->number());
  } else {
    m.confidence = 0.5f;
    f.confidence_default = true;
  }
  const crystal_index::FmValue* dom = fm.find("domain");
  // An empty list is a stated value and sets no flag; only a missing key or one that is not a list
  // does.
  if (dom && dom->is_list()) m.domain = text_items(*dom);
  else f.domain_default = true;
  if (const auto* s = fm_text(fm, "title")) m.title = *s;
  if (const auto* s = fm_text(fm, "ai_summary")) m.ai_summary = *s;
  const crystal_index::FmValue* tags = fm.find("tags");
  if (tags && tags->is_list()) m.tags = text_items(*tags);
  // The index's date comes first, then created_at, then crystallized_at. Blank text counts as
  // missing at each step, and if all are blank the field keeps its initial value.
  if (!blank(entry.created_at)) {
    m.created_at = entry.created_at;
  } else if (const auto* s = fm_text(fm, "created_at"); s && !blank(*s)) {
    m.created_at = *s;
  } else if (const auto* c = fm_text(fm, "crystallized_at"); c && !blank(*c)) {
    m.created_at = *c;
  }
  if (const auto* s = fm_text(fm, "lineage_source")) m.lineage_source = *s;
  else m.lineage_source = "Human_Direct_Input", f.lineage_source_default = true;
  return {std::move(m), f};
}

namespace {

// Compares the normalized text first, which needs no file access. Only if that differs are links
// resolved, and a path that does not resolve counts as a different Vault.
bool same_vault(platform::Env& env, const std::string& a, const std::string& b) {
  const std::string na = platform::normalize_for_comparison(to_forward_slashes(a));
  const std::string nb = platform::normalize_for_comparison(to_forward_slashes(b));
  if (na == nb) return true;
  auto ra = env.realpath(na);
  auto rb = env.realpath(nb);
  return ra && rb && *ra == *rb;
}

struct Scored {
  CrystalEntry entry;
  std::string front_matter_json;  // what the index keeps of its front matter for recall
  float score = 0.0f;
};

// The path breaks ties, so cutting to the limit keeps the same candidates each time.
bool candidate_order(const CrystalCandidate& a, const CrystalCandidate& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.path < b.path;
}

CrystalCandidates to_candidates(std::vector<Scored>&& scored) {
  CrystalCandidates out;
  for (auto& s : scored) {
    // The metadata is built while the entry is still whole. The index's title is kept beside it,
    // because the title in the front matter may be absent.
    auto [meta, flags] =
        crystal_candidate_meta(s.entry, crystal_index::recall_front_matter_from_json(s.front_matter_json));
    CrystalCandidate c;
    c.path = s.entry.file_path;
    c.meta = std::move(meta);
    c.flags = flags;
    c.index_title = s.entry.title;
    c.score = s.score;
    out.push_back(std::move(c));
  }
  return out;
}

void keep_extensions(CrystalCandidates& c, const std::optional<std::vector<std::string>>& file_ext) {
  // No list means no restriction.
  if (!file_ext) return;
  c.erase(std::remove_if(c.begin(), c.end(),
                         [&](const CrystalCandidate& x) { return !search::extension_in_list(x.path, *file_ext); }),
          c.end());
}

// The open index of `vault_root`, taken from the state without holding its lock
// any longer; none for "nothing to read".
Result<std::shared_ptr<CrystalIndexStore>, std::string> open_index(platform::Env& env, CrystalIndexState* state,
                                                                    const std::string& vault_root) {
  auto store = state->current_store();
  if (!store) return fail(std::move(store).error());
  // An index of another Vault becomes a null pointer, which callers answer with an empty result.
  // Otherwise the shared pointer keeps the store alive during the read, even if the state lets go
  // of it meanwhile.
  if (*store && !same_vault(env, (*store)->vault_root(), vault_root)) return std::shared_ptr<CrystalIndexStore>{};
  return std::move(store).value();
}

// Scores entries by the share of query terms they match. The index read calls back into `choose`
// to pick seeds and those worth expanding, then returns the pool with the neighbours it found.
Result<CrystalCandidates, std::string> term_mode(platform::Env& env, const CrystalLayerInput& in) {
  const auto terms = query_term_set(in.query);
  const size_t n = terms.size();
  if (in.limit == 0 || n == 0 || (in.member_paths && in.member_paths->empty())) return CrystalCandidates{};
  // With two or more terms, one shared word is too weak a sign, so two are required.
  const uint32_t min_matches = n == 1 ? 1 : 2;
  if (in.state == nullptr) return CrystalCandidates{};
  auto store = open_index(env, in.state, in.vault_root);
  if (!store) return fail(std::move(store).error());
  if (!*store) return CrystalCandidates{};
  // The seeds are the pool entries matching enough terms; the best of them
  // (global form only) bring their linked neighbours.
  std::vector<float> score_of;
  crystal_index::CrystalRecallQuery q;
  q.terms.assign(terms.begin(), terms.end());
  q.limit = in.limit;
  q.member_paths = in.member_paths;
  // Captures locals by reference, so it may run only during the read call below, while they exist.
  q.choose = [&](const std::vector<crystal_index::CrystalRecallEntry>& pool) {
    crystal_index::CrystalSeedChoice choice;
    // One slot for every pool entry, rejected ones included, so pool indices can be used directly.
    score_of.assign(pool.size(), 0.0f);
    for (size_t i = 0; i < pool.size(); ++i) {
      auto [m, w] = crystal_term_match(pool[i].entry, terms);
      if (m < min_matches) continue;
      // The best weight times the share matched: 2 of 4 terms give half the weight.
      score_of[i] = w * (static_cast<float>(m) / static_cast<float>(n));
      choice.kept.push_back(i);
    }
    // With a member list the search is confined to those paths, so no neighbours are asked for.
    if (!in.member_paths) {
      choice.expand = choice.kept;
      // Sorted by score and path before the cut, so the best seeds are expanded. `kept` is a
      // separate list and loses nothing.
      std::stable_sort(choice.expand.begin(), choice.expand.end(), [&](size_t a, size_t b) {
        if (score_of[a] != score_of[b]) return score_of[a] > score_of[b];
        return pool[a].entry.file_path < pool[b].entry.file_path;
      });
      if (choice.expand.size() > kExpansionSeeds) choice.expand.resize(kExpansionSeeds);
    }
    return choice;
  };
  auto read = crystal_index::read_crystals_for_recall(**store, q);
  if (!read) return fail(std::move(read).error());
  std::vector<Scored> seeds;
  // Repeats the test made in `choose` to pass over rejected entries. It depends on the pool having
  // the same order as there, since score_of is read by index, and the match must be computed
  // before the entry is moved out.
  for (size_t i = 0; i < read->pool.size(); ++i) {
    auto [m, w] = crystal_term_match(read->pool[i].entry, terms);
    if (m < min_matches) continue;
    seeds.push_back(Scored{std::move(read->pool[i].entry), std::move(read->pool[i].front_matter_json), score_of[i]});
  }
  for (auto& nb : read->neighbours) {
    // `seed` is the pool index of the entry that led here; a neighbour's score is that entry's
    // score times kNeighbourFactor.
    seeds.push_back(Scored{std::move(nb.entry.entry), std::move(nb.entry.front_matter_json),
                           score_of[nb.seed] * kNeighbourFactor});
  }
  CrystalCandidates out = to_candidates(std::move(seeds));
  // Filtering before the cut keeps unwanted extensions from using up places within the limit.
  keep_extensions(out, in.file_ext);
  std::stable_sort(out.begin(), out.end(), candidate_order);
  if (out.size() > in.limit) out.resize(static_cast<size_t>(in.limit));
  return out;
}

Result<CrystalCandidates, std::string> filter_mode(platform::Env& env, const CrystalLayerInput& in,
                                                   const CrystalFilters& filters) {
  // A filter that is present but empty does not count as active. With none active the answer is
  // empty, not the entire index.
  auto active = [](const std::optional<std::vector<std::string>>& l) { return l && !l->empty(); };
  if (!active(filters.status) && !active(filters.crystal_type) && !active(filters.domain)) return CrystalCandidates{};
  if (!in.member_paths && in.limit == 0) return CrystalCandidates{};
  if (in.state == nullptr) return CrystalCandidates{};
  auto store = open_index(env, in.state, in.vault_root);
  if (!store) return fail(std::move(store).error());
  if (!*store) return CrystalCandidates{};
  std::vector<crystal_index::CrystalRecallEntry> entries;
  if (!in.member_paths) {
    // The smaller value is taken in 64 bits before narrowing, so a huge limit cannot wrap to a
    // small count.
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(in.limit, kFilterRows));
    auto found = crystal_index::query_crystals_for_recall(**store, crystal_query_from_filters(filters, count));
    if (!found) return fail(std::move(found).error());
    entries = std::move(found).value();
  } else {
    // Rows fetched by path have not been filtered yet, so the filters are applied here. A failed
    // read leaves the list empty and is not reported, unlike in the branch above.
    auto found = crystal_index::crystals_for_recall_by_path(**store, *in.member_paths);
    if (found) {
      for (auto& e : *found) {
        if (e && crystal_filter_match(filters, e->entry)) entries.push_back(std::move(*e));
      }
    }
    // Newest first, with the path breaking ties. The later sort by score is stable, so this order
    // survives among equal scores.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      if (a.entry.created_at != b.entry.created_at) return a.entry.created_at > b.entry.created_at;
      return a.entry.file_path < b.entry.file_path;
    });
  }
  std::vector<Scored> scored;
  for (auto& e : entries) {
    const float s = crystal_filter_score(filters, e.entry).value_or(0.0f);
    scored.push_back(Scored{std::move(e.entry), std::move(e.front_matter_json), s});
  }
  CrystalCandidates out = to_candidates(std::move(scored));
  keep_extensions(out, in.file_ext);
  // Compares scores only; candidate_order would replace the order of equal scores by path order.
  std::stable_sort(out.begin(), out.end(),
                   [](const CrystalCandidate& a, const CrystalCandidate& b) { return a.score > b.score; });
  if (out.size() > in.limit) out.resize(static_cast<size_t>(in.limit));
  return out;
}

}  // namespace

Result<CrystalCandidates, std::string> crystal_recall_layer(platform::Env& env, const CrystalLayerInput& in) {
  // An absent member list means the whole index, while an empty one allows no file at all, so
  // there is nothing to look up.
  if (in.member_paths && (in.member_paths->empty() || in.limit == 0)) return CrystalCandidates{};
  auto filters = validate_crystal_filters(in.query_context);
  if (!filters) return fail(std::move(filters).error());
  // Valid filters replace term matching altogether; the query text then plays no part.
  if (*filters) return filter_mode(env, in, **filters);
  return term_mode(env, in);
}

// Metadata is an extra for paths already chosen, so any failure gives an empty map and no error.
// Paths without a crystal are simply missing from it.
CrystalMetaMap crystal_meta_for_paths(platform::Env& env, const std::string& vault_root, CrystalIndexState* state,
                                      const std::vector<std::string>& paths) {
  CrystalMetaMap out;
  if (state == nullptr || paths.empty()) return out;
  auto store = open_index(env, state, vault_root);
  if (!store || !*store) return out;
  auto found = crystal_index::crystals_for_recall_by_path(**store, paths);
  if (!found) return out;
  for (size_t i = 0; i < paths.size(); ++i) {
    // The rows answer `paths` position by position, with an empty entry where the index has none.
    const auto& e = (*found)[i];
    if (!e) continue;
    const auto front_matter = crystal_index::recall_front_matter_from_json(e->front_matter_json);
    // Only the metadata is kept; the default flags are dropped. A path listed twice ends up with
    // one entry.
    out.insert_or_assign(paths[i], crystal_candidate_meta(e->entry, front_matter).first);
  }
  return out;
}

}  // namespace sv::cfp
