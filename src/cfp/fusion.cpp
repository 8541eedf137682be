/*
 * Turns the candidates of the bm25, crystal and vector layers into one ranked list of hits. Raw
 * scores are brought to a common scale and keyed by path, fuse_layer_scores joins the three maps,
 * and build_recall_hits looks each path up again to gather snippet, locator, evidence and revision
 * marker. The path string ties these steps together, so it must reach each of them unchanged.
 * HitContext only points at candidates, score maps and hashes, so their owners must outlive the
 * building of the hits.
 */
#include "cfp/fusion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/fs.hpp"
#include "platform/sha256.hpp"
#include "platform/unicode.hpp"

namespace sv::cfp {

std::string to_forward_slashes(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '\\', '/');
  // Text that is not valid UTF-8 skips normalization and gets only the slash change, so such a
  // path can still match its own equal.
  if (!platform::is_valid_utf8(s)) return s;
  return platform::to_nfc(s);
}

// Members go through the same conversion that keep_members applies to candidates. Otherwise
// `a\b.md` would miss `a/b.md`, and a decomposed accent would miss its composed form.
MemberSet project_member_set(const std::vector<std::string>& member_paths) {
  MemberSet out;
  for (const auto& p : member_paths) out.insert(to_forward_slashes(p));
  return out;
}

namespace {

template <class C>
void keep_members(std::vector<C>& candidates, const MemberSet& members) {
  std::vector<C> kept;
  kept.reserve(candidates.size());
  for (auto& c : candidates) {
    // The converted form serves the lookup only; a kept candidate keeps its own spelling of the
    // path, and survivors keep their order. An empty member set drops every candidate.
    if (members.count(to_forward_slashes(c.path))) kept.push_back(std::move(c));
  }
  // The old elements are gone after this, so index_candidates_by_path, which stores their
  // addresses, has to run later.
  candidates = std::move(kept);
}

float finite_or_zero(float f) { return std::isfinite(f) ? f : 0.0f; }

}  // namespace

void keep_project_members(RecallCandidates& candidates, const MemberSet& members) { keep_members(candidates, members); }
void keep_project_members(CrystalCandidates& candidates, const MemberSet& members) {
  keep_members(candidates, members);
}

// Scales linearly so that the smallest value becomes 0 and the largest 1: {2, 4, 6} gives {0, 0.5,
// 1}. Values closer together than kSpreadThreshold, a single finite one included, all get
// kFlatScore, which avoids dividing by almost zero. Result i belongs to input i.
std::vector<float> min_max_normalize(const std::vector<float>& values) {
  if (values.empty()) return {};
  float lo = std::numeric_limits<float>::max();
  float hi = std::numeric_limits<float>::lowest();
  for (float v : values) {
    // A NaN would spoil the range, so it is left out here. When the others are scaled it stays NaN
    // in its own slot, and fuse_layer_scores later counts it as 0.
    if (std::isnan(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  const float spread = hi - lo;
  std::vector<float> out(values.size(), kFlatScore);
  if (std::fabs(spread) < kSpreadThreshold) return out;
  for (size_t i = 0; i < values.size(); ++i) out[i] = (values[i] - lo) / spread;
  return out;
}

namespace {

template <class C>
ScoreMap pair_scores(const std::vector<C>& candidates, const std::vector<float>& normalized) {
  ScoreMap out;
  // The two vectors are matched by index. If their lengths differ, the surplus is ignored instead
  // of being read past the end. For a repeated path the last entry wins, as in
  // index_candidates_by_path, so score and candidate stay in step.
  const size_t n = std::min(candidates.size(), normalized.size());
  for (size_t i = 0; i < n; ++i) out.insert_or_assign(candidates[i].path, normalized[i]);
  return out;
}

}  // namespace

ScoreMap normalized_score_map(const RecallCandidates& candidates, const std::vector<float>& normalized) {
  return pair_scores(candidates, normalized);
}
ScoreMap normalized_score_map(const CrystalCandidates& candidates, const std::vector<float>& normalized) {
  return pair_scores(candidates, normalized);
}

ScoreMap vector_score_map(const RecallCandidates& candidates) {
  ScoreMap out;
  for (const auto& c : candidates) {
    // c.score is a distance here, so small is good: 0.25 gives 0.75, while 1.4 gives -0.4, which
    // the clamp lifts to 0. The finite test comes first because clamp would let a NaN through.
    float sim = finite_or_zero(1.0f - c.score);
    sim = std::clamp(sim, 0.0f, 1.0f);
    out.insert_or_assign(c.path, sim);
  }
  return out;
}

// Adds up weighted scores per path, with a missing layer as 0. With weights 0.5, 0.3 and 0.2, a
// path at 0.8 in bm25 and 0.5 in vec gets 0.4 + 0 + 0.1, plus the bonus 0.1 for two layers, so
// 0.6.
std::vector<FusedEntry> fuse_layer_scores(const ScoreMap& bm25, const ScoreMap& crystal, const ScoreMap& vec,
                                          const LayerWeights& w) {
  std::vector<std::string> paths;
  paths.reserve(bm25.size() + crystal.size() + vec.size());
  for (const auto* m : {&bm25, &crystal, &vec}) {
    for (const auto& [p, s] : *m) paths.push_back(p);
  }
  // The maps iterate in no fixed order. Sorting by path here, followed by a stable sort by score,
  // makes the ranking repeatable, and unique needs sorted input to find duplicates.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::vector<FusedEntry> out;
  out.reserve(paths.size());
  for (auto& p : paths) {
    int n = 0;
    auto score_in = [&](const ScoreMap& m) {
      auto it = m.find(p);
      if (it == m.end()) return 0.0f;
      // Presence counts, not the value: a path that a layer found with score 0 still counts
      // towards the agreement bonus.
      ++n;
      return finite_or_zero(it->second);
    };
    const float b = score_in(bm25);
    const float c = score_in(crystal);
    const float v = score_in(vec);
    const float bonus = n >= 2 ? kAgreementBonus : 0.0f;
    // The grouping of the additions is part of the result: in single precision another order can
    // round differently and swap near ties.
    float fused = ((b * w.bm25 + c * w.crystal) + v * w.vec) + bonus;
    // A NaN must be gone before the sort, because it breaks the strict weak ordering that
    // stable_sort requires.
    if (std::isnan(fused)) fused = 0.0f;
    // With full scores in three layers and weights summing to 1, the bonus would give 1.1. Paths
    // cut to the cap tie and fall back to path order.
    fused = std::min(fused, kFusedCap);
    out.push_back(FusedEntry{std::move(p), fused});
  }
  std::stable_sort(out.begin(), out.end(), [](const FusedEntry& a, const FusedEntry& b) { return a.score > b.score; });
  return out;
}

// Best effort: without a state or store, or when a lookup fails or finds nothing, the path is
// simply absent from the map, and fuse_recall_hit hashes the file itself.
HashMap stored_hashes_for_paths(EmbeddingState* state, const std::vector<std::string>& paths) {
  HashMap out;
  if (state == nullptr) return out;
  const auto store = state->current_store();
  if (!store) return out;
  for (const auto& p : paths) {
    auto h = embedding_local::stored_content_hash(*store, p);
    if (h && *h) out.insert_or_assign(p, std::move(**h));
  }
  return out;
}

std::string media_type_of(std::string_view path) {
  const size_t dot = path.rfind('.');
  // Without a dot the whole path is compared, so a file named just "pdf" counts as pdf. Only ASCII
  // letters are lowered, which is enough for the names listed, and anything unknown ends as
  // "text".
  std::string ext(dot == std::string_view::npos ? path : path.substr(dot + 1));
  for (char& ch : ext) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "webp" || ext == "heic" || ext == "heif") return "image";
  if (ext == "pdf") return "pdf";
  if (ext == "mp3" || ext == "m4a" || ext == "wav" || ext == "aac" || ext == "ogg" || ext == "flac") return "audio";
  if (ext == "mp4" || ext == "mov" || ext == "avi" || ext == "webm") return "video";
  return "text";
}

Result<std::string, std::string> recall_revision_marker(platform::Env& env, const std::string& path) {
  auto d = platform::sha256_file(env, platform::kCwd, path);
  if (!d) return fail("revision_marker read " + path + ": " + d.error().message());
  return "sha256:" + d->sha256.substr(0, 16);
}

namespace {

RecallLineageRef file_ref(const std::string& path) { return RecallLineageRef{"file_path", path, std::nullopt}; }

}  // namespace

RecallTrustEvidence bm25_trust_evidence(const RecallCandidate& c, float score) {
  RecallTrustEvidence e;
  e.routing_path = {"bm25"};
  e.confidence = score;
  e.lineage = {file_ref(c.path)};
  return e;
}

RecallTrustEvidence crystal_trust_evidence(const CrystalCandidate& c, float score) {
  RecallTrustEvidence e;
  e.routing_path = {"crystal"};
  e.confidence = score;
  // The lineage names the crystal's id, not its path, so a merge with bm25 evidence for the same
  // file keeps both references.
  e.lineage = {RecallLineageRef{"crystal_id", c.meta.sarv_id, std::nullopt}};
  json::Value raw = json::Value::object();
  raw.add("confidence_default", json::Value::boolean(c.flags.confidence_default));
  raw.add("crystal_meta_incomplete", json::Value::boolean(c.flags.any()));
  raw.add("domain_default", json::Value::boolean(c.flags.domain_default));
  raw.add("lineage_source_default", json::Value::boolean(c.flags.lineage_source_default));
  raw.add("sarv_id_synthetic", json::Value::boolean(c.flags.sarv_id_synthetic));
  raw.add("status_default", json::Value::boolean(c.flags.status_default));
  raw.add("type_default", json::Value::boolean(c.flags.type_default));
  e.raw_scores = std::move(raw);
  return e;
}

RecallTrustEvidence vector_trust_evidence(const RecallCandidate& c, float similarity) {
  RecallTrustEvidence e;
  e.routing_path = {"vec"};
  e.confidence = similarity;
  e.lineage = {file_ref(c.path)};
  return e;
}

// Unites the evidence of several layers, keeping the order of first appearance. The fused score
// replaces the confidence of the single layers.
RecallTrustEvidence merge_trust_evidence(const std::vector<RecallTrustEvidence>& list, float fused) {
  RecallTrustEvidence out;
  json::Value raw = json::Value::object();
  for (const auto& e : list) {
    for (const auto& r : e.routing_path) {
      if (std::find(out.routing_path.begin(), out.routing_path.end(), r) == out.routing_path.end())
        out.routing_path.push_back(r);
    }
    for (const auto& ref : e.lineage) {
      // Kind and ref decide equality, so bm25 and vec evidence for one file share a single
      // file_path entry; the first one seen is kept.
      bool seen = std::any_of(out.lineage.begin(), out.lineage.end(), [&](const RecallLineageRef& x) {
        return x.kind == ref.kind && x.ref == ref.ref;
      });
      if (!seen) out.lineage.push_back(ref);
    }
    if (e.raw_scores && e.raw_scores->is_object()) {
      for (size_t i = 0; i < e.raw_scores->size(); ++i) raw.add(e.raw_scores->keys()[i], e.raw_scores->items()[i]);
    }
  }
  // Without raw scores the field stays unset instead of holding an empty object.
  if (raw.size() > 0) {
    raw.canonicalize();
    out.raw_scores = std::move(raw);
  }
  out.access_scope = "internal";
  out.confidence = fused;
  return out;
}

namespace {

float score_or_zero(const ScoreMap* m, const std::string& path) {
  if (m == nullptr) return 0.0f;
  auto it = m->find(path);
  return it == m->end() ? 0.0f : it->second;
}

std::string last_component(std::string_view path) {
  std::string name = platform::file_name(path);
  if (name == "/" || name == "." || name == ".." || !platform::is_valid_utf8(name)) return {};
  return name;
}

}  // namespace

// Visits the layers in the order bm25, crystal, vec, which settles who supplies the snippet: a
// later layer fills it only while it is empty. The result is none only when no revision marker can
// be made.
std::optional<RecallHit> fuse_recall_hit(platform::Env& env, const FusedEntry& entry, const HitContext& ctx) {
  RecallHit hit;
  hit.file_path = entry.path;
  hit.media_type = media_type_of(entry.path);
  std::vector<RecallTrustEvidence> evidence;
  if (auto it = ctx.bm25.find(entry.path); it != ctx.bm25.end()) {
    const RecallCandidate& c = *it->second;
    evidence.push_back(bm25_trust_evidence(c, score_or_zero(ctx.bm25_scores, entry.path)));
    hit.snippet = c.snippet;
    // A whole-file locator adds nothing to the path, so it is passed over and the vec candidate
    // below may still supply a finer one.
    if (c.locator && c.locator->kind != LocatorKind::WholeFile) hit.locator = *c.locator;
  }
  if (auto it = ctx.crystal.find(entry.path); it != ctx.crystal.end()) {
    const CrystalCandidate& c = *it->second;
    evidence.push_back(crystal_trust_evidence(c, score_or_zero(ctx.crystal_scores, entry.path)));
    hit.crystal_meta = c.meta;
    hit.artifact_type = c.meta.type;
    hit.title = c.meta.title;
    if (hit.snippet.empty()) hit.snippet = c.index_title;
  }
  if (auto it = ctx.vec.find(entry.path); it != ctx.vec.end()) {
    const RecallCandidate& c = *it->second;
    evidence.push_back(vector_trust_evidence(c, score_or_zero(ctx.vec_scores, entry.path)));
    if (hit.snippet.empty()) hit.snippet = c.snippet;
    if (hit.locator.kind == LocatorKind::WholeFile && c.locator && c.locator->kind != LocatorKind::WholeFile)
      hit.locator = *c.locator;
  }
  // A hit from one layer keeps that layer's own score as its confidence; the fused score is used
  // only from two layers on.
  if (evidence.size() == 1) hit.trust_evidence = std::move(evidence.front());
  else if (!evidence.empty()) hit.trust_evidence = merge_trust_evidence(evidence, entry.score);
  hit.filename = last_component(entry.path);
  bool marked = false;
  // Text files are hashed from disk each time. Other media may use a stored hash, cut to the same
  // 16 digits, which spares reading a possibly large file.
  if (hit.media_type != "text" && ctx.stored_hashes != nullptr) {
    auto it = ctx.stored_hashes->find(entry.path);
    if (it != ctx.stored_hashes->end() && it->second.size() >= 16) {
      hit.revision_marker = "sha256:" + it->second.substr(0, 16);
      marked = true;
    }
  }
  if (!marked) {
    auto m = recall_revision_marker(env, entry.path);
    // A file that cannot be hashed, for instance because it has vanished, takes its hit out of the
    // result, so the list may be shorter than the fused one.
    if (!m) return std::nullopt;
    hit.revision_marker = std::move(m).value();
  }
  return hit;
}

std::vector<RecallHit> build_recall_hits(platform::Env& env, const std::vector<FusedEntry>& fused,
                                         const HitContext& ctx) {
  std::vector<RecallHit> out;
  out.reserve(fused.size());
  for (const auto& e : fused) {
    if (auto h = fuse_recall_hit(env, e, ctx)) out.push_back(std::move(*h));
  }
  return out;
}

void attach_crystal_meta(std::vector<RecallHit>& hits, const CrystalMetaMap& meta) {
  if (meta.empty()) return;
  for (auto& h : hits) {
    // Fills gaps only: metadata that the crystal layer supplied stays, and title and artifact type
    // are left as they are.
    if (h.crystal_meta) continue;
    auto it = meta.find(h.file_path);
    if (it != meta.end()) h.crystal_meta = it->second;
  }
}

}  // namespace sv::cfp
