/*
 * Carries out the hash, probe, thumbnail, video lease, release and cancel commands. The commands
 * that work on a file validate and resolve it first, admit a request last, and from then on a
 * SettleGuard owns the duty to settle it. Long work runs on the blocking pool, and its
 * continuation checks cancellation and the session's authority again before it answers, since both
 * can change meanwhile. Thumbnail requests may share one job, whose published outcome resumes
 * them; the video command does its checks on the calling thread and returns directly.
 */
#include "facet_media/service.hpp"

#include <future>
#include <vector>

#include "facet_media/cache.hpp"
#include "facet_media/http_server.hpp"
#include "facet_media/leases.hpp"
#include "facet_media/observe.hpp"
#include "facet_media/requests.hpp"
#include "facet_media/thumbnail.hpp"
#include "platform/sha256.hpp"

namespace sv::facet_media {

MediaResult<HashOutcome> run_media_hash_job(platform::Env& env, const SourcePath& source, FacetMediaState& state,
                                            const std::atomic<bool>& cancel) {
  // The permits are held in this scope until the function returns, so they cover the whole read
  // and not just the opening of the file.
  auto permits = acquire_job_permits(state.shared_gate, state.hash_gate, cancel);
  if (!permits) return fail(std::move(permits).error());
  auto fd = open_source(env, source);
  if (!fd) return code(kIoFailed);
  platform::Sha256 digest;
  std::vector<uint8_t> buf(1 << 20);
  uint64_t count = 0;
  for (;;) {
    // Cancellation is polled around the read and after the digest update, so a cancelled job stops
    // within about one buffer of 1 MiB instead of reading the file to its end.
    if (cancel.load()) return code(kCancelled);
    auto n = env.read(fd->get(), buf.data(), buf.size());
    if (!n) return code(kIoFailed);
    if (*n == 0) break;
    if (cancel.load()) return code(kCancelled);
    digest.update(buf.data(), *n);
    // Unsigned addition wraps, so a sum smaller than count means the 64-bit total overflowed.
    if (count + *n < count) return code(kSourceBudget);
    count += *n;
    if (cancel.load()) return code(kCancelled);
  }
  return HashOutcome{"sha256:" + digest.hex(), count};
}

namespace {

// The synchronous form of a command that answers through a callback: for
// callers outside the runtime's scheduler (tools and tests).
template <class T, class Start>
MediaResult<T> wait_for(Start start) {
  // The promise is shared because std::function needs a copyable callable and a promise can only
  // be moved. The callback must run exactly once: a second set_value throws, and without a first
  // one f.get() has no answer to return. Blocking here also keeps the caller's arguments alive for
  // the lambda that start captured by reference.
  auto p = std::make_shared<std::promise<MediaResult<T>>>();
  auto f = p->get_future();
  start([p](MediaResult<T> r) { p->set_value(std::move(r)); });
  return f.get();
}

// Settles the request, then answers: every admitted request is settled before
// its command answers.
template <class T>
void settle_then_answer(const std::shared_ptr<SettleGuard>& settle, const MediaDone<T>& done, MediaResult<T> r) {
  // Settling comes first so that whoever receives the answer finds the request already finished.
  // On a guard that was disarmed or already settled this step does nothing.
  settle->settle();
  done(std::move(r));
}

}  // namespace

// Hashes a file and vouches that it looked the same before and after. Failures up to admission are
// answered directly on the calling thread, with no request registered and so nothing to settle.
void facet_media_hash_then(const MediaContext& cx, const std::string& session, const std::string& relative,
                           const std::string& request_id, const std::optional<FacetMediaObservation>& expected,
                           MediaDone<FacetMediaHashResult> done) {
  auto source = resolve_media_source(cx.env, *cx.authorities, session, relative);
  if (!source) return done(fail(std::move(source).error()));
  auto first = observe_source_file(cx.env, *source);
  if (!first) return done(fail(std::move(first).error()));
  if (first->byte_length > kMaxSourceBytes) return done(code(kSourceBudget));
  // Without an expected observation the file is taken as it is now; the comparison after the job
  // still runs against this first observation.
  if (expected && !(*expected == *first)) return done(code(kSourceChanged));
  auto q = admit_media_request(*cx.state, request_id, session, cx.label);
  if (!q) return done(fail(std::move(q).error()));
  // SettleGuard cannot be copied, so the continuation shares it. If the continuation is dropped
  // without running, the last reference settles the request through the destructor.
  auto settle = std::make_shared<SettleGuard>(*cx.state, request_id, *q);
  CancelFlag cancel = (*q)->cancel;
  auto state = cx.state;
  // The worker gets a plain pointer and the continuation a copy of cx, which itself holds
  // references, so the Env and the Runtime must outlive the work started here.
  platform::Env* env = &cx.env;
  cx.runtime.run_blocking_then(
      [env, src = *source, state, cancel] { return run_media_hash_job(*env, src, *state, *cancel); },
      [cx, settle, cancel, session, src = *source, first = *first, done](runtime::Joined<MediaResult<HashOutcome>> job) {
        auto answer = [&]() -> MediaResult<FacetMediaHashResult> {
          // A missing join result means the job gave no answer of its own and maps to kHashFailed;
          // an error the job did return is passed on unchanged in the next step.
          if (!job) return code(kHashFailed);
          if (!*job) return fail(std::move(*job).error());
          if (cancel->load()) return code(kCancelled);
          // The session may have lost its authority during the read, so a finished digest alone is
          // not enough to answer with success.
          auto root = vault_authority_root(*cx.authorities, session);
          if (!root) return fail(std::move(root).error());
          auto after = observe_source_file(cx.env, src);
          if (!after) return fail(std::move(after).error());
          // A digest of a file that was altered during the read could mix old and new bytes, so a
          // differing observation discards it.
          if (!(*after == first)) return code(kSourceChanged);
          return FacetMediaHashResult{(*job)->fingerprint, (*job)->byte_length, *after};
        };
        settle_then_answer(settle, done, answer());
      });
}

MediaResult<FacetMediaHashResult> facet_media_hash(const MediaContext& cx, const std::string& session,
                                                   const std::string& relative, const std::string& request_id,
                                                   const std::optional<FacetMediaObservation>& expected) {
  return wait_for<FacetMediaHashResult>(
      [&](MediaDone<FacetMediaHashResult> d) { facet_media_hash_then(cx, session, relative, request_id, expected, d); });
}

// Follows the same path as the hash command, but needs only the size from stat beforehand and does
// not compare the file again afterwards.
void facet_media_probe_then(const MediaContext& cx, const std::string& session, const std::string& relative,
                            const std::string& mime, const std::string& request_id,
                            MediaDone<FacetMediaProbeResult> done) {
  auto source = resolve_media_source(cx.env, *cx.authorities, session, relative);
  if (!source) return done(fail(std::move(source).error()));
  auto st = cx.env.stat(platform::kCwd, source->absolute(), true);
  if (!st) return done(code(kIoFailed));
  if (st->size > kMaxSourceBytes) return done(code(kSourceBudget));
  auto q = admit_media_request(*cx.state, request_id, session, cx.label);
  if (!q) return done(fail(std::move(q).error()));
  auto settle = std::make_shared<SettleGuard>(*cx.state, request_id, *q);
  CancelFlag cancel = (*q)->cancel;
  auto state = cx.state;
  platform::Env* env = &cx.env;
  cx.runtime.run_blocking_then(
      [env, src = *source, mime, state, cancel]() -> MediaResult<FacetMediaProbeResult> {
        auto permits = acquire_job_permits(state->shared_gate, state->probe_gate, *cancel);
        if (!permits) return fail(std::move(permits).error());
        return probe_image(*env, src, mime, *cancel);
      },
      [cx, settle, cancel, session, done](runtime::Joined<MediaResult<FacetMediaProbeResult>> job) {
        auto answer = [&]() -> MediaResult<FacetMediaProbeResult> {
          if (!job) return code(kProbeFailed);
          // Cancellation is tested before the job's own result, so a cancelled probe answers
          // kCancelled even if the job failed for another reason. The hash continuation reports
          // the job's error first.
          if (cancel->load()) return code(kCancelled);
          auto root = vault_authority_root(*cx.authorities, session);
          if (!root) return fail(std::move(root).error());
          return std::move(*job);
        };
        settle_then_answer(settle, done, answer());
      });
}

MediaResult<FacetMediaProbeResult> facet_media_probe(const MediaContext& cx, const std::string& session,
                                                     const std::string& relative, const std::string& mime,
                                                     const std::string& request_id) {
  return wait_for<FacetMediaProbeResult>(
      [&](MediaDone<FacetMediaProbeResult> d) { facet_media_probe_then(cx, session, relative, mime, request_id, d); });
}

namespace {

// Publishes a failure when the job's worker ends without an outcome.
struct OutcomeGuard {
  std::shared_ptr<ThumbnailJob> job;
  bool published = false;
  ~OutcomeGuard() {
    // Requests that joined the job wait for an outcome, so leaving the worker without one would
    // leave them unanswered. The flag is set only after publishing, which means an exception
    // thrown by the publishing call still ends up here.
    if (!published && job) publish_thumbnail_outcome(*job, code(kDecodeFailed));
  }
};

// Runs the job on the blocking pool and sees to it that an outcome is published, whether the work
// succeeds, throws or cannot be posted.
void start_thumbnail_job(const MediaContext& cx, std::shared_ptr<ThumbnailJob> job, ThumbnailJobInput input) {
  auto state = cx.state;
  platform::Env* env = &cx.env;
  auto body = [env, state, job, input = std::move(input)] {
    OutcomeGuard guard{job};
    ThumbnailOutcome outcome = code(kDecodeFailed);
    try {
      // The job watches its own draining flag and not the cancel flag of a request, because other
      // requests may depend on the same job.
      outcome = run_thumbnail_job(*env, *state, input, entry_budget_for(input.target), job->draining);
    } catch (...) {
      outcome = code(kDecodeFailed);
    }
    publish_thumbnail_outcome(*job, std::move(outcome));
    guard.published = true;
  };
  // When the pool refuses the task, body never runs and neither does its guard, so the failure is
  // published from here.
  if (!cx.runtime.blocking().post(body)) publish_thumbnail_outcome(*job, code(kDecodeFailed));
}

}  // namespace

void facet_media_thumbnail_then(const MediaContext& cx, const ThumbnailArgs& a, MediaDone<FacetThumbnailResult> done) {
  // SV_TRY returns an error from the enclosing function, and this command returns void; the lambda
  // gives it a MediaResult to return, which is then passed to done.
  auto checked = [&]() -> MediaResult<void> {
    SV_TRY(validate_target_pixels(a.target));
    if (!follows_token_rule(a.runtime_epoch)) return code(kEpochInvalid);
    if (!follows_token_rule(a.asset_id)) return code(kAssetInvalid);
    SV_TRY(validate_sha256_fingerprint(a.fingerprint));
    return {};
  }();
  if (!checked) return done(fail(std::move(checked).error()));
  auto root = vault_authority_root(*cx.authorities, a.session);
  if (!root) return done(fail(std::move(root).error()));
  auto source = resolve_media_source(cx.env, *cx.authorities, a.session, a.relative);
  if (!source) return done(fail(std::move(source).error()));
  auto fresh = check_source_unchanged(cx.env, *source, a.expected);
  if (!fresh) return done(fail(std::move(fresh).error()));
  if (fresh->byte_length > kMaxSourceBytes) return done(code(kSourceBudget));
  if (!cx.app_data_dir || !cx.cache_base) return done(code(kCacheUnavailable));
  auto folders = thumbnail_cache_dir(cx.env, *root, *cx.app_data_dir, *cx.cache_base);
  if (!folders) return done(fail(std::move(folders).error()));
  // The key is built from vault, fingerprint and target size. Epoch and asset id travel in params
  // instead, so they do not enter the key.
  auto key = thumbnail_cache_key(folders->vault_id, a.fingerprint, a.target);
  if (!key) return done(fail(std::move(key).error()));
  ThumbnailParams params{a.runtime_epoch, folders->vault_id, a.asset_id, a.fingerprint, a.target};
  auto admitted = admit_thumbnail_request(*cx.state, a.request_id, a.session, cx.label, *key, params);
  if (!admitted) return done(fail(std::move(admitted).error()));
  auto q = admitted->request;
  auto job = admitted->job;
  auto settle = std::make_shared<SettleGuard>(*cx.state, a.request_id, q);
  // An id can be cancelled before it is admitted, so the flag may already be set. If this request
  // created the job, no worker will be started for it, and the outcome must be published here for
  // requests that joined in between.
  if (q->cancel->load()) {
    if (admitted->created) publish_thumbnail_outcome(*job, code(kCancelled));
    return settle_then_answer<FacetThumbnailResult>(settle, done, code(kCancelled));
  }
  // Only the request that created the job starts a worker; one that joined an existing job just
  // waits for its outcome below.
  if (admitted->created) {
    start_thumbnail_job(cx, job, ThumbnailJobInput{*source, *root, a.mime_type, a.fingerprint, a.target, a.expected,
                                                   *cx.app_data_dir, *cx.cache_base});
  }
  // The outcome resumes this request as a new task; no thread waits for it.
  on_thumbnail_outcome(cx.runtime, job, [cx, a, q, settle, source = *source, done](ThumbnailOutcome outcome) {
    auto answer = [&]() -> MediaResult<FacetThumbnailResult> {
      // This looks at the request's own flag, so one cancelled request answers kCancelled while
      // others on the same job can still receive the artifact.
      if (q->cancel->load()) return code(kCancelled);
      if (!outcome) return fail(std::move(outcome).error());
      const ThumbnailArtifact& art = outcome.value();
      // Authority and source are checked again because the job may have taken long, and a joined
      // job may have been started by another request.
      auto again = vault_authority_root(*cx.authorities, a.session);
      if (!again) return fail(std::move(again).error());
      auto same = check_source_unchanged(cx.env, source, a.expected);
      if (!same) return fail(std::move(same).error());
      settle->disarm();  // the grant settles the request itself
      auto lease = grant_thumbnail_lease(*cx.state, a.request_id, q, art);
      if (!lease) return fail(std::move(lease).error());
      FacetThumbnailResult r;
      r.lease_id = *lease;
      r.source_url = "facet-thumbnail://lease/" + *lease;
      r.pixel_width = art.pixel_width;
      r.pixel_height = art.pixel_height;
      r.encoded_byte_length = art.encoded_byte_length;
      r.cache_disposition = art.disk_hit ? "disk_hit" : "generated";
      r.source_pixel_width = art.source_pixel_width;
      r.source_pixel_height = art.source_pixel_height;
      return r;
    };
    // On the returns before the grant the guard is still armed and settles here; once disarmed,
    // this call only delivers the answer.
    settle_then_answer(settle, done, answer());
  });
}

MediaResult<FacetThumbnailResult> facet_media_thumbnail(const MediaContext& cx, const ThumbnailArgs& a) {
  return wait_for<FacetThumbnailResult>([&](MediaDone<FacetThumbnailResult> d) { facet_media_thumbnail_then(cx, a, d); });
}

// The prefix test is case sensitive, so "Video/mp4" fails. A parameter such as "video/mp4;
// codecs=avc1" fails too, since ";", the space and "=" are outside the accepted set. The bare
// "video/" passes.
bool valid_video_mime(std::string_view m) {
  if (m.size() < 6 || m.size() > 96 || m.substr(0, 6) != "video/") return false;
  for (char c : m) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// Grants a lease on the source file and returns the address that serves it. There is no blocking
// job here: the file checks run on the calling thread, which therefore has to tolerate file
// access.
MediaResult<FacetVideoLeaseResult> facet_media_viewer_video_acquire(const MediaContext& cx, const VideoArgs& a) {
  if (!follows_token_rule(a.runtime_epoch)) return code(kEpochInvalid);
  if (!follows_token_rule(a.asset_id)) return code(kAssetInvalid);
  SV_TRY(validate_sha256_fingerprint(a.fingerprint));
  if (!valid_video_mime(a.mime_type)) return code(kMimeInvalid);
  auto root = vault_authority_root(*cx.authorities, a.session);
  if (!root) return fail(std::move(root).error());
  auto source = resolve_media_source(cx.env, *cx.authorities, a.session, a.relative);
  if (!source) return fail(std::move(source).error());
  auto fresh = check_source_unchanged(cx.env, *source, a.expected);
  if (!fresh) return fail(std::move(fresh).error());
  // An empty file is refused as well as one above the limit, so a granted lease has at least one
  // byte to serve.
  if (fresh->byte_length < 1 || fresh->byte_length > kMaxSourceBytes) return code(kSourceBudget);
  if (!cx.app_data_dir || !cx.cache_base) return code(kCacheUnavailable);
  auto folders = thumbnail_cache_dir(cx.env, *root, *cx.app_data_dir, *cx.cache_base);
  if (!folders) return fail(std::move(folders).error());
  // The server is obtained before admission, so failing to get one leaves no request behind.
  MediaServer* server = media_server(cx.state, cx.env);
  if (server == nullptr) return code(kIoFailed);
  auto q = admit_media_request(*cx.state, a.request_id, a.session, cx.label);
  if (!q) return fail(std::move(q).error());
  SettleGuard settle(*cx.state, a.request_id, *q);
  if ((*q)->cancel->load()) return code(kCancelled);
  // The first check ran before the folder lookup, the server and admission; repeating it right
  // before the grant narrows the time in which a changed file could go unnoticed.
  auto again = check_source_unchanged(cx.env, *source, a.expected);
  if (!again) return fail(std::move(again).error());
  // From here the grant settles the request, so the guard must let go first; otherwise its
  // destructor would settle the same request again on return.
  settle.disarm();
  auto lease = grant_video_lease(*cx.state, a.request_id, *q,
                                 VideoLeaseFields{a.runtime_epoch, folders->vault_id, a.asset_id, a.fingerprint,
                                                  *source, a.mime_type, a.expected, fresh->byte_length});
  if (!lease) return fail(std::move(lease).error());
  return FacetVideoLeaseResult{*lease, server->source_url(cx.label, *lease), a.mime_type, fresh->byte_length};
}

FacetLeaseRelease facet_media_thumbnail_release(const MediaContext& cx, const std::string& lease_id,
                                                const std::string& session) {
  return FacetLeaseRelease{release_media_lease(*cx.state, cx.label, lease_id, session)};
}

void facet_media_cancel_then(const MediaContext& cx, const std::string& session, const std::string& request_id,
                             MediaDone<FacetLeaseRelease> done) {
  auto out = cancel_media_request(*cx.state, request_id, session, cx.label);
  if (!out) return done(fail(std::move(out).error()));
  // A text outcome is final and answered at once. A request pointer means the cancel was signalled
  // but the work may still be running.
  if (auto* text = std::get_if<std::string>(&*out)) return done(FacetLeaseRelease{*text});
  // The answer waits for the request's settlement, as a callback.
  auto q = std::get<std::shared_ptr<MediaRequest>>(*out);
  // "signalled" is answered only after settlement, so a caller that sees it can rely on the
  // request being over.
  on_request_settled(cx.runtime, q, [done] { done(FacetLeaseRelease{"signalled"}); });
}

MediaResult<FacetLeaseRelease> facet_media_cancel(const MediaContext& cx, const std::string& session,
                                                  const std::string& request_id) {
  return wait_for<FacetLeaseRelease>([&](MediaDone<FacetLeaseRelease> d) { facet_media_cancel_then(cx, session, request_id, d); });
}

}  // namespace sv::facet_media
