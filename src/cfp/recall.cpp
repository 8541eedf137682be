/*
 * Answers a recall by running one task per requested profile and fusing text, crystal and vector
 * candidates within each. run_recall_with_timeout is the outer entry: it fixes the vault root,
 * checks that the private roots are ready, loads the profiles, calls recall_request and then
 * strips private hits. recall_request validates, posts a recall_profile_task per known profile and
 * waits on a TaskSet they share under its mutex. Tasks of one request also share a BM25 and a
 * vector layer, which must be filled in before the first task is posted.
 */
#include "cfp/recall.hpp"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <variant>

#include "cfp/adapters/bm25_adapter.hpp"
#include "cfp/adapters/crystal_adapter.hpp"
#include "cfp/adapters/vec_adapter.hpp"
#include "cfp/contract.hpp"
#include "cfp/fusion.hpp"
#include "facet_foundation/paths.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "platform/unicode.hpp"

namespace sv::cfp {

// Falls back to the normalized input when realpath fails, so a vault that cannot be resolved still
// yields a usable root string. In that case links in the path stay unresolved.
std::string canonical_vault_root(platform::Env& env, const std::string& vault_path) {
  auto real = env.realpath(vault_path);
  if (real) return *real;
  return platform::normalize_for_comparison(vault_path);
}

// Slashes are converted before the leading-slash test. With root "/v", "notes/a.md" becomes
// "/v/notes/a.md" and "/x/b.md" stays as it is; a root that already ends in a slash gets no second
// one.
std::vector<std::string> absolute_member_paths(const std::string& vault_root, const std::vector<std::string>& members) {
  std::vector<std::string> out;
  out.reserve(members.size());
  const std::string root = to_forward_slashes(vault_root);
  for (const auto& m : members) {
    std::string p = to_forward_slashes(m);
    if (!p.empty() && p[0] == '/') {
      out.push_back(std::move(p));
    } else {
      std::string joined = root;
      if (joined.empty() || joined.back() != '/') joined += '/';
      joined += p;
      out.push_back(std::move(joined));
    }
  }
  return out;
}

// A profile's quotas replace the defaults rather than merge with them: a list holding just image=5
// yields that single entry, with no text or pdf quota. An empty list counts as absent and gives
// the defaults.
std::vector<ModalityQuota> modality_quotas(const RecallProfile& profile) {
  std::vector<ModalityQuota> out;
  if (profile.modality_quota && !profile.modality_quota->empty()) {
    for (const auto& [media, top_k] : *profile.modality_quota) out.push_back({media, records::Usize{top_k}});
    return out;
  }
  return {{"text", records::Usize{30}}, {"image", records::Usize{15}}, {"pdf", records::Usize{15}},
          {"audio", records::Usize{10}}, {"video", records::Usize{10}}};
}

// The query context is taken from the host argument. Presence of scope_intent is the sole check
// here; its content is validated later, by validate_scope_intent in recall_request.
Result<RecallRequest, RecallError> require_host_scope_intent(const AiRecallRequest& request,
                                                            const json::Value& host_query_context) {
  if (!host_query_context.is_object() || host_query_context.find("scope_intent") == nullptr)
    return fail(RecallError::make("vault_scope_invalid", "host_query_context.scope_intent is required for AI recall"));
  RecallRequest r;
  r.protocol_version = request.protocol_version;
  r.query = request.query;
  r.profiles = request.profiles;
  r.limit = request.limit;
  r.query_context = host_query_context;
  return r;
}

namespace {

// Runs `job` on the blocking pool; the future holds its outcome or its failure.
template <class R, class F>
std::future<R> on_blocking_pool(runtime::Runtime* rt, F job) {
  // packaged_task is move-only, so it sits behind a shared_ptr to make the posted closure
  // copyable.
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
  std::future<R> fut = task->get_future();
  // Without a runtime, or when the pool refuses the job, it runs here on the calling thread, so
  // the returned future still becomes ready.
  if (rt == nullptr || !rt->blocking().post([task] { (*task)(); })) (*task)();
  return fut;
}

// Turns an exception stored in the future into an ordinary layer failure, so a throwing worker
// costs its own layer and not the whole profile. Call it once per future, since get() leaves the
// future invalid.
template <class R>
R join_layer(std::future<R>& fut) {
  try {
    return fut.get();
  } catch (const std::exception& e) {
    return fail("blocking task join failed: " + std::string(e.what()));
  } catch (...) {
    return fail(std::string("blocking task join failed"));
  }
}

}  // namespace

// Runs the three layers, filters to project members, scores, fuses, trims and builds the hits. A
// BM25 or vector exception is absorbed by join_layer, but one from the crystal layer or a later
// step leaves this function and makes recall_request report the profile as failed.
RecallGroup recall_profile_task(const RecallContext& ctx, const ProfileTaskInput& in) {
  platform::Env& env = *ctx.env;
  const auto quotas = modality_quotas(in.profile);
  // Each layer is asked for three times the final limit, so fusion has spare candidates: limit 10
  // asks for 30, unless the cap is lower. The 3ull keeps the product in 64 bits.
  const uint64_t layer_limit = std::min<uint64_t>(3ull * in.limit, kMaxLayerLimit);

  using Layer = Result<RecallCandidates, std::string>;
  search::Bm25RecallRequest bm25_req{in.query, in.member_paths, in.profile.filters.file_ext, in.stores.search,
                                     layer_limit};
  // Captures copies of the request and the shared layer, so the job does not depend on this call's
  // locals; the environment it refers to must outlive it.
  std::future<Layer> bm25 = on_blocking_pool<Layer>(ctx.rt, [&env, bm25_req, shared = in.shared_bm25]() -> Layer {
    if (!bm25_req.state) return fail(std::string(search::kNotBuiltForRecall));
    if (!shared) return bm25_recall_worker(env, bm25_req);
    // The first profile to arrive runs the search with the combined extension list and the others
    // block until it is done. If the worker throws, the flag stays unset and the next profile
    // tries again.
    std::call_once(shared->once, [&] {
      search::Bm25RecallRequest wide = bm25_req;
      wide.allowed_extensions = shared->any_extension;
      shared->outcome.emplace(bm25_recall_worker(env, wide));
    });
    if (!*shared->outcome) return fail(shared->outcome->error());
    // Works on a copy, because the other profiles read the same outcome; the copy is then narrowed
    // to this profile's own extensions.
    RecallCandidates mine = shared->outcome->value();
    if (bm25_req.allowed_extensions) keep_allowed_extensions(mine, *bm25_req.allowed_extensions);
    return mine;
  });
  std::future<Layer> vec;
  // An empty query vector means no vector search. The future is then never given a task, so it
  // must not be joined, and an empty list stands in for its result.
  const bool vec_runs = !in.query_vector.empty();
  if (vec_runs) {
    VecRecallWork work{quotas, in.stores.embedding, in.query_vector, in.profile.filters.vault_scope,
                       in.profile.filters.file_ext, layer_limit, in.member_paths, in.shared_vec};
    vec = on_blocking_pool<Layer>(ctx.rt, [work = std::move(work)]() { return vec_recall_worker(work); });
  }
  CrystalLayerInput cin{in.vault_root,    in.stores.crystal.get(),        in.member_paths, in.query,
                        in.query_context, in.profile.filters.file_ext, layer_limit};
  // Runs on this thread while the posted layers may be working; they are joined afterwards.
  auto crystal_r = crystal_recall_layer(env, cin);
  Layer bm25_r = join_layer(bm25);
  Layer vec_r = vec_runs ? join_layer(vec) : Layer(RecallCandidates{});

  // A failed layer counts as empty and its error text is dropped, so the remaining layers can
  // still produce hits.
  RecallCandidates bm25_c = bm25_r ? std::move(bm25_r).value() : RecallCandidates{};
  CrystalCandidates crystal_c = crystal_r ? std::move(crystal_r).value() : CrystalCandidates{};
  RecallCandidates vec_c = vec_r ? std::move(vec_r).value() : RecallCandidates{};

  // Must precede scoring: min-max scaling depends on the whole list, so a non-member left in would
  // shift the scores of the members. A list that is set but empty still applies the filter.
  if (in.member_paths) {
    const MemberSet members = project_member_set(*in.member_paths);
    keep_project_members(bm25_c, members);
    keep_project_members(crystal_c, members);
    keep_project_members(vec_c, members);
  }
  std::vector<float> raw;
  // Scores are collected in candidate order, because normalized_score_map receives them as a
  // parallel list. Vector scores skip the min-max step.
  for (const auto& c : bm25_c) raw.push_back(c.score);
  const ScoreMap bm25_scores = normalized_score_map(bm25_c, min_max_normalize(raw));
  raw.clear();
  for (const auto& c : crystal_c) raw.push_back(c.score);
  const ScoreMap crystal_scores = normalized_score_map(crystal_c, min_max_normalize(raw));
  const ScoreMap vec_scores = vector_score_map(vec_c);

  std::vector<FusedEntry> fused = fuse_layer_scores(bm25_scores, crystal_scores, vec_scores, in.profile.layer_weights);
  // Trimming comes before the hash and metadata lookups, so these run just for entries that can be
  // returned.
  if (fused.size() > in.limit) fused.resize(in.limit);

  std::vector<std::string> paths;
  for (const auto& f : fused) paths.push_back(f.path);
  const HashMap hashes = stored_hashes_for_paths(in.stores.embedding.get(), paths);
  HitContext hc;
  hc.bm25 = index_candidates_by_path(bm25_c);
  hc.crystal = index_candidates_by_path(crystal_c);
  hc.vec = index_candidates_by_path(vec_c);
  // These point at locals, so the maps must stay alive until build_recall_hits returns.
  hc.bm25_scores = &bm25_scores;
  hc.crystal_scores = &crystal_scores;
  hc.vec_scores = &vec_scores;
  hc.stored_hashes = &hashes;
  RecallGroup group;
  group.profile_id = in.profile_id;
  group.hits = build_recall_hits(env, fused, hc);
  std::vector<std::string> hit_paths;
  for (const auto& h : group.hits) hit_paths.push_back(h.file_path);
  attach_crystal_meta(group.hits, crystal_meta_for_paths(env, in.vault_root, in.stores.crystal.get(), hit_paths));
  return group;
}

namespace {

std::atomic<uint64_t>& task_serial() {
  static std::atomic<uint64_t> n{0};
  return n;
}

// Shared by the waiting request and its tasks, with mu guarding both ended and remaining. It is
// held by shared_ptr because a task may finish after the request has timed out and returned.
struct TaskSet {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::variant<RecallGroup, RecallError>> ended;  // in the order the tasks ended
  size_t remaining = 0;
};

// Counts code points, not bytes, and gives up one past stop_after: with a limit of 3, "abcdef"
// returns 4. That is enough to prove the limit exceeded without walking a huge query.
size_t scalar_count(std::string_view s, size_t stop_after) {
  size_t n = 0;
  size_t pos = 0;
  while (pos < s.size() && n <= stop_after) {
    platform::next_code_point(s, pos);
    ++n;
  }
  return n;
}

}  // namespace

// Validation errors return before any task is posted. An unknown profile id is not fatal: it
// becomes an entry in errors while the other profiles run. A repeated id runs once per occurrence.
Result<RecallResponse, RecallError> recall_request(const RecallContext& ctx, const RecallEngine& engine,
                                                   const RecallRequest& request, const std::vector<float>& query_vector,
                                                   const Deadline& deadline, uint64_t timeout_secs) {
  if (auto v = check_protocol_version(request.protocol_version); !v) return fail(std::move(v).error());
  if (request.profiles.empty())
    return fail(RecallError::make("profile_not_found", "profiles array must not be empty"));
  if (scalar_count(request.query, kMaxQueryChars) > kMaxQueryChars)
    return fail(RecallError::make("query_too_large", "Query length exceeds " + std::to_string(kMaxQueryChars) + " chars"));
  if (request.vault_scope) {
    for (const auto& ns : *request.vault_scope) {
      if (ns.empty()) return fail(RecallError::make("vault_scope_invalid", "vault_scope contains empty namespace"));
    }
  }
  auto scope = validate_scope_intent(request.query_context);
  if (!scope) return fail(RecallError::make("vault_scope_invalid", std::move(scope).error()));
  std::optional<std::vector<std::string>> members;
  if (*scope) members = absolute_member_paths(engine.vault_root, **scope);

  RecallResponse response;
  response.request_id = platform::uuid_v4();
  const uint32_t limit = request.limit.value_or(kDefaultLimit);

  auto set = std::make_shared<TaskSet>();
  std::vector<ProfileTaskInput> inputs;
  auto shared_bm25 = std::make_shared<SharedBm25Layer>();
  auto shared_vec = std::make_shared<SharedVecLayer>();
  {
    std::lock_guard<std::mutex> g(set->mu);
    for (const auto& id : request.profiles) {
      auto it = engine.profiles.find(id);
      if (it == engine.profiles.end()) {
        set->ended.emplace_back(RecallError::make("profile_not_found", "Profile not found: " + id));
        continue;
      }
      inputs.push_back(ProfileTaskInput{id, it->second, request.query, request.query_context, members, query_vector,
                                        limit, engine.vault_root, engine.stores, shared_bm25, shared_vec});
    }
    std::vector<std::vector<ModalityQuota>> lists;
    for (const auto& in : inputs) lists.push_back(modality_quotas(in.profile));
    shared_vec->union_quotas = union_of_quotas(lists);
    // Builds the union of the extension filters: [png, jpg] and [pdf] give png, jpg, pdf. One
    // profile without a filter resets it to unset, meaning no restriction, since a narrower shared
    // search would lose that profile's candidates.
    shared_bm25->any_extension.emplace();
    for (const auto& in : inputs) {
      if (!in.profile.filters.file_ext) {
        shared_bm25->any_extension.reset();
        break;
      }
      for (const auto& e : *in.profile.filters.file_ext) shared_bm25->any_extension->push_back(e);
    }
    // Has to be set before the first post; otherwise a fast task would decrement zero and wrap the
    // counter. If no id was known it is zero and the wait below ends at once.
    set->remaining = inputs.size();
  }
  for (auto& in : inputs) {
    const uint64_t serial = task_serial().fetch_add(1) + 1;
    // Captures by value, so a task abandoned after a timeout still owns its input and result set.
    // What the context points to must outlive such tasks.
    auto job = [set, ctx, serial, in = std::move(in)]() {
      std::variant<RecallGroup, RecallError> outcome;
      // No exception may escape: the counter would stay above zero, and a request without a
      // deadline would wait forever.
      try {
        outcome = recall_profile_task(ctx, in);
      } catch (const std::exception& e) {
        outcome = RecallError::make("engine_unavailable", "Recall task join error: task " + std::to_string(serial) +
                                                              " panicked with message " + json::quote(e.what()));
      } catch (...) {
        outcome = RecallError::make("engine_unavailable",
                                    "Recall task join error: task " + std::to_string(serial) + " panicked");
      }
      std::lock_guard<std::mutex> g(set->mu);
      set->ended.push_back(std::move(outcome));
      --set->remaining;
      set->cv.notify_all();
    };
    // A job that could not be posted is counted as ended here, since nothing else will decrement
    // for it. No notify is needed because this same thread does the waiting.
    if (ctx.rt == nullptr || !ctx.rt->blocking().post(job)) {
      std::lock_guard<std::mutex> g(set->mu);
      set->ended.emplace_back(RecallError::make(
          "engine_unavailable", "Recall task join error: task " + std::to_string(serial) + " was cancelled"));
      --set->remaining;
    }
  }
  std::vector<std::variant<RecallGroup, RecallError>> ended;
  {
    std::unique_lock<std::mutex> g(set->mu);
    auto all_done = [&] { return set->remaining == 0; };
    if (deadline) {
      // On timeout the whole recall fails, including groups already finished; running tasks are
      // not stopped. The predicate is checked once more at the deadline, so tasks completing just
      // then still count.
      if (!set->cv.wait_until(g, *deadline, all_done))
        return fail(RecallError::make("engine_unavailable", "Recall timeout after " + std::to_string(timeout_secs) + "s"));
    } else {
      set->cv.wait(g, all_done);
    }
    ended = std::move(set->ended);
  }
  std::vector<RecallError> errors;
  for (auto& o : ended) {
    if (auto* grp = std::get_if<RecallGroup>(&o)) response.groups.push_back(std::move(*grp));
    else errors.push_back(std::move(std::get<RecallError>(o)));
  }
  // Tasks end in varying order, so sorting by id makes the group order repeatable. Errors keep
  // their order, with unknown profiles first.
  std::stable_sort(response.groups.begin(), response.groups.end(),
                   [](const RecallGroup& a, const RecallGroup& b) { return a.profile_id < b.profile_id; });
  if (!errors.empty()) response.errors = std::move(errors);
  return response;
}

namespace {

// An unset result means waiting without limit. It is returned when adding secs would pass the
// clock's maximum, which would otherwise overflow; zero seconds gives a deadline of now.
Deadline deadline_after(uint64_t secs) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  const auto room = duration_cast<seconds>(steady_clock::time_point::max() - now).count();
  if (room <= 0 || secs >= static_cast<uint64_t>(room)) return std::nullopt;
  return now + seconds(static_cast<int64_t>(secs));
}

// Drops hits whose real location lies in a private root although their path
// text does not (a link, or a store that holds another spelling of the root).
size_t drop_private_by_real_path(platform::Env& env, const CfpSanctumState& sanctum, const std::string& root,
                                 RecallResponse& response) {
  auto roots = sanctum.resident_root_set(root);
  if (!roots || roots->empty()) return 0;
  size_t removed = 0;
  for (auto& g : response.groups) {
    std::vector<RecallHit> kept;
    for (auto& h : g.hits) {
      // The absolute form serves the lookup alone; the hit keeps the path text it came with.
      std::string p = h.file_path;
      if (p.empty() || p[0] != '/') p = platform::join_path(root, p);
      auto real = env.realpath(p);
      if (real && path_within_roots(*real, root, *roots)) {
        ++removed;
        continue;
      }
      kept.push_back(std::move(h));
    }
    g.hits = std::move(kept);
  }
  return removed;
}

}  // namespace

// The root is made canonical first because the readiness check, profile folder, member paths and
// private filters all use it. Private hits are removed after trimming to the limit and are not
// replaced, so a group may hold fewer hits than requested.
Result<RecallResponse, RecallError> run_recall_with_timeout(const RecallContext& ctx, const std::string& vault_path,
                                                            const RecallRequest& request,
                                                            const std::vector<float>& query_vector,
                                                            uint64_t timeout_secs, const RecallStores& stores,
                                                            const CfpSanctumState& sanctum) {
  platform::Env& env = *ctx.env;
  const std::string root = canonical_vault_root(env, vault_path);
  if (auto ready = require_sanctum_roots_ready(sanctum, root); !ready)
    return fail(RecallError::make("engine_unavailable", std::move(ready).error()));
  RecallEngine engine{root, load_recall_profiles(env, root), stores};
  // The clock starts after the profiles are loaded, and the filtering below is not bounded by it
  // either.
  const Deadline deadline = deadline_after(timeout_secs);
  auto response = recall_request(ctx, engine, request, query_vector, deadline, timeout_secs);
  if (!response) return fail(std::move(response).error());
  auto removed = filter_recall_by_sanctum_roots(sanctum, root, *response);
  // A failing filter fails the recall, so its unfiltered response is not returned.
  if (!removed) return fail(RecallError::make("engine_unavailable", std::move(removed).error()));
  const size_t total = *removed + drop_private_by_real_path(env, sanctum, root, *response);
  if (total > 0) platform::log_line("CFP][Sanctum", "retained " + std::to_string(total) + " private hit(s)");
  return std::move(response).value();
}

}  // namespace sv::cfp
