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

std::vector<std::string> query_term_set(std::string_view query) {
  const auto tokens = search::cjk_bigram_tokens(query);
  auto single_cjk = [](const std::string& t) {
    size_t pos = 0;
    char32_t c = platform::next_code_point(t, pos);
    return pos == t.size() && search::is_cjk_char(c);
  };
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& t : tokens) {
    if (single_cjk(t.text)) continue;
    if (seen.insert(t.text).second) out.push_back(t.text);
  }
  if (!out.empty()) return out;
  for (const auto& t : tokens) {
    if (seen.insert(t.text).second) out.push_back(t.text);
  }
  return out;
}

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
  if (m == 0) return {1, kDomainWeight};
  return {m, w};
}

namespace {

constexpr size_t kFrontMatterHead = (1u << 20) + (64u << 10);

// Length of the longest prefix of `s` that ends on a complete UTF-8 sequence
// boundary, at most 3 bytes short of the end.
size_t complete_prefix(std::string_view s) {
  size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;
    size_t need = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    return need > back ? n - back : n;
  }
  return n;
}

}  // namespace

Result<crystal_index::FmValue, std::string> parse_crystal_front_matter(platform::Env& env, const std::string& path) {
  auto fd = platform::open_regular(env, platform::kCwd, path);
  if (!fd) return fail("Read error: " + fd.error().message());
  std::string head;
  std::string carry;
  std::vector<char> buf(64u << 10);
  bool truncated = false;
  for (;;) {
    auto n = env.read(fd->get(), buf.data(), buf.size());
    if (!n) return fail("Read error: " + n.error().message());
    if (*n == 0) break;
    carry.append(buf.data(), *n);
    const size_t ok = complete_prefix(carry);
    const std::string_view part(carry.data(), ok);
    if (!platform::is_valid_utf8(part)) return fail(std::string("Read error: stream did not contain valid UTF-8"));
    if (head.size() < kFrontMatterHead) {
      const size_t take = std::min(part.size(), kFrontMatterHead - head.size());
      head.append(part.substr(0, take));
      truncated = truncated || take < part.size();
    } else {
      truncated = true;
    }
    carry.erase(0, ok);
  }
  if (!carry.empty()) return fail(std::string("Read error: stream did not contain valid UTF-8"));
  auto block = crystal_index::split_front_matter(head);
  if (!block) {
    if (truncated && head.rfind("---", 0) == 0) return fail(std::string("Front matter parse error: front matter too large"));
    crystal_index::FmValue empty;
    empty.kind = crystal_index::FmValue::Kind::Map;
    return empty;
  }
  auto r = crystal_index::parse_front_matter_yaml(*block);
  if (!r) {
    if (r.error() == "front matter is not a mapping") return fail(std::string("front matter must be a YAML mapping"));
    return fail("Front matter parse error: " + r.error());
  }
  return std::move(r).value();
}

namespace {

const std::string* fm_text(const crystal_index::FmValue& m, std::string_view key) {
  const crystal_index::FmValue* v = m.find(key);
  return v && v->is_text() ? &v->text : nullptr;
}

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
    m.sarv_id = "synth-" + platform::sha256_hex(entry.file_path).substr(0, 10);
    f.sarv_id_synthetic = true;
  }
  if (const auto* s = fm_text(fm, "type")) m.type = *s;
  else m.type = "crystal", f.type_default = true;
  if (const auto* s = fm_text(fm, "status")) m.status = *s;
  else m.status = "active", f.status_default = true;
  const crystal_index::FmValue* conf = fm.find("confidence");
  if (conf && (conf->kind == crystal_index::FmValue::Kind::Float || conf->kind == crystal_index::FmValue::Kind::Int)) {
    m.confidence = static_cast<float>(conf->number());
  } else {
    m.confidence = 0.5f;
    f.confidence_default = true;
  }
  const crystal_index::FmValue* dom = fm.find("domain");
  if (dom && dom->is_list()) m.domain = text_items(*dom);
  else f.domain_default = true;
  if (const auto* s = fm_text(fm, "title")) m.title = *s;
  if (const auto* s = fm_text(fm, "ai_summary")) m.ai_summary = *s;
  const crystal_index::FmValue* tags = fm.find("tags");
  if (tags && tags->is_list()) m.tags = text_items(*tags);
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

constexpr const char* kPoisoned = "CrystalIndexState mutex poisoned: poisoned lock: another task failed inside";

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
  float score = 0.0f;
};

bool by_score_then_path(const Scored& a, const Scored& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.entry.file_path < b.entry.file_path;
}

bool candidate_order(const CrystalCandidate& a, const CrystalCandidate& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.path < b.path;
}

CrystalCandidates to_candidates(platform::Env& env, std::vector<Scored>&& scored) {
  CrystalCandidates out;
  for (auto& s : scored) {
    auto fm = parse_crystal_front_matter(env, s.entry.file_path);
    if (!fm) continue;
    auto [meta, flags] = crystal_candidate_meta(s.entry, *fm);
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
  if (!file_ext) return;
  c.erase(std::remove_if(c.begin(), c.end(),
                         [&](const CrystalCandidate& x) { return !search::extension_in_list(x.path, *file_ext); }),
          c.end());
}

// Locks the state and checks that the open index belongs to `vault_root`.
// Answers the failure, or the guard with a null store for "nothing to read".
struct Opened {
  platform::PoisonableMutex::Guard guard;
  CrystalIndexStore* store = nullptr;
};

Result<Opened, std::string> open_index(platform::Env& env, CrystalIndexState* state, const std::string& vault_root) {
  Opened o{state->mu.lock(), nullptr};
  if (o.guard.was_poisoned()) return fail(std::string(kPoisoned));
  if (state->store && same_vault(env, state->store->vault_root(), vault_root)) o.store = state->store.get();
  return o;
}

Result<CrystalCandidates, std::string> term_mode(platform::Env& env, const CrystalLayerInput& in) {
  const auto terms = query_term_set(in.query);
  const size_t n = terms.size();
  if (in.limit == 0 || n == 0 || (in.member_paths && in.member_paths->empty())) return CrystalCandidates{};
  const uint32_t min_matches = n == 1 ? 1 : 2;
  std::vector<Scored> seeds;
  std::vector<Scored> neighbours;
  if (in.state == nullptr) return CrystalCandidates{};
  {
    auto opened = open_index(env, in.state, in.vault_root);
    if (!opened) return fail(std::move(opened).error());
    if (opened->store == nullptr) return CrystalCandidates{};
    CrystalIndexStore& store = *opened->store;
    std::vector<CrystalEntry> pool;
    std::unordered_set<std::string> in_pool;
    if (!in.member_paths) {
      for (const auto& t : terms) {
        auto found = crystal_index::search_crystals_by_text(store, {t}, in.limit);
        if (!found) return fail(std::move(found).error());
        for (auto& e : *found) {
          if (in_pool.insert(e.file_path).second) pool.push_back(std::move(e));
        }
      }
    } else {
      for (const auto& p : *in.member_paths) {
        auto e = crystal_index::get_crystal_entry(store, p);
        if (!e) return fail(std::move(e).error());
        if (!*e) continue;
        if (in_pool.insert((*e)->file_path).second) pool.push_back(std::move(**e));
      }
    }
    for (auto& e : pool) {
      auto [m, w] = crystal_term_match(e, terms);
      if (m < min_matches) continue;
      const float score = w * (static_cast<float>(m) / static_cast<float>(n));
      seeds.push_back(Scored{std::move(e), score});
    }
    if (!in.member_paths) {
      std::vector<const Scored*> ranked;
      for (const auto& s : seeds) ranked.push_back(&s);
      std::stable_sort(ranked.begin(), ranked.end(),
                       [](const Scored* a, const Scored* b) { return by_score_then_path(*a, *b); });
      if (ranked.size() > kExpansionSeeds) ranked.resize(kExpansionSeeds);
      std::unordered_set<std::string> taken;
      for (const auto& s : seeds) taken.insert(s.entry.file_path);
      bool full = false;
      for (const Scored* seed : ranked) {
        if (full || neighbours.size() >= in.limit) break;
        auto adj = crystal_index::crystal_adjacency(store, seed->entry.file_path);
        if (!adj) return fail(std::move(adj).error());
        for (const auto* links : {&adj->forward, &adj->reverse}) {
          for (const auto& link : *links) {
            if (neighbours.size() >= in.limit) {
              full = true;
              break;
            }
            if (!link.file_path) continue;
            auto e = crystal_index::get_crystal_entry(store, *link.file_path);
            if (!e) return fail(std::move(e).error());
            if (!*e) continue;
            if (!taken.insert((*e)->file_path).second) continue;
            neighbours.push_back(Scored{std::move(**e), seed->score * kNeighbourFactor});
          }
          if (full) break;
        }
      }
    }
  }
  for (auto& nb : neighbours) seeds.push_back(std::move(nb));
  CrystalCandidates out = to_candidates(env, std::move(seeds));
  keep_extensions(out, in.file_ext);
  std::stable_sort(out.begin(), out.end(), candidate_order);
  if (out.size() > in.limit) out.resize(static_cast<size_t>(in.limit));
  return out;
}

Result<CrystalCandidates, std::string> filter_mode(platform::Env& env, const CrystalLayerInput& in,
                                                   const CrystalFilters& filters) {
  auto active = [](const std::optional<std::vector<std::string>>& l) { return l && !l->empty(); };
  if (!active(filters.status) && !active(filters.crystal_type) && !active(filters.domain)) return CrystalCandidates{};
  if (!in.member_paths && in.limit == 0) return CrystalCandidates{};
  if (in.state == nullptr) return CrystalCandidates{};
  std::vector<CrystalEntry> entries;
  {
    auto opened = open_index(env, in.state, in.vault_root);
    if (!opened) return fail(std::move(opened).error());
    if (opened->store == nullptr) return CrystalCandidates{};
    if (!in.member_paths) {
      const auto count = static_cast<uint32_t>(std::min<uint64_t>(in.limit, kFilterRows));
      auto found = crystal_index::query_crystals(*opened->store, crystal_query_from_filters(filters, count));
      if (!found) return fail(std::move(found).error());
      entries = std::move(found).value();
    } else {
      for (const auto& p : *in.member_paths) {
        auto e = crystal_index::get_crystal_entry(*opened->store, p);
        if (!e || !*e) continue;
        if (crystal_filter_match(filters, **e)) entries.push_back(std::move(**e));
      }
    }
  }
  if (in.member_paths) {
    std::stable_sort(entries.begin(), entries.end(), [](const CrystalEntry& a, const CrystalEntry& b) {
      if (a.created_at != b.created_at) return a.created_at > b.created_at;
      return a.file_path < b.file_path;
    });
  }
  std::vector<Scored> scored;
  for (auto& e : entries) {
    const float s = crystal_filter_score(filters, e).value_or(0.0f);
    scored.push_back(Scored{std::move(e), s});
  }
  CrystalCandidates out = to_candidates(env, std::move(scored));
  keep_extensions(out, in.file_ext);
  std::stable_sort(out.begin(), out.end(),
                   [](const CrystalCandidate& a, const CrystalCandidate& b) { return a.score > b.score; });
  if (out.size() > in.limit) out.resize(static_cast<size_t>(in.limit));
  return out;
}

}  // namespace

Result<CrystalCandidates, std::string> crystal_recall_layer(platform::Env& env, const CrystalLayerInput& in) {
  if (in.member_paths && (in.member_paths->empty() || in.limit == 0)) return CrystalCandidates{};
  auto filters = validate_crystal_filters(in.query_context);
  if (!filters) return fail(std::move(filters).error());
  if (*filters) return filter_mode(env, in, **filters);
  return term_mode(env, in);
}

CrystalMetaMap crystal_meta_for_paths(platform::Env& env, const std::string& vault_root, CrystalIndexState* state,
                                      const std::vector<std::string>& paths) {
  CrystalMetaMap out;
  if (state == nullptr || paths.empty()) return out;
  std::vector<std::pair<std::string, CrystalEntry>> kept;
  {
    auto opened = open_index(env, state, vault_root);
    if (!opened || opened->store == nullptr) return out;
    for (const auto& p : paths) {
      auto e = crystal_index::get_crystal_entry(*opened->store, p);
      if (!e || !*e) continue;
      kept.emplace_back(p, std::move(**e));
    }
  }
  for (auto& [path, entry] : kept) {
    auto fm = parse_crystal_front_matter(env, entry.file_path);
    crystal_index::FmValue empty;
    empty.kind = crystal_index::FmValue::Kind::Map;
    out.insert_or_assign(path, crystal_candidate_meta(entry, fm ? *fm : empty).first);
  }
  return out;
}

}  // namespace sv::cfp
