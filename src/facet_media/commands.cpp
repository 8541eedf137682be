/*
 * Binds the media service to the dispatcher. Command bodies build a MediaContext from the call and
 * hand it to the service: probe, hash, thumbnail and cancel return Reply::later() and are answered
 * through a resumer, while video and release reply at once with what the service returns. The
 * thumbnail scheme copies its request into a job for a blocking worker. The start step needs both
 * states registered and links them, so that a revocation in the authority state also reaches the
 * media state.
 */
#include "facet_media/commands.hpp"

#include "dispatch/scheme.hpp"
#include "facet_media/leases.hpp"
#include "facet_media/requests.hpp"
#include "facet_media/service.hpp"

namespace sv::facet_media {

using dispatch::Invocation;
using dispatch::Reply;

namespace {

template <class T>
Reply reply_of(MediaResult<T> r) {
  if (!r) return Reply::error_text(r.error());
  return Reply::of(*r);
}

// Drops the error text, so a folder that cannot be resolved reaches the service as an empty
// optional instead of failing the command here.
std::optional<std::string> ok_or_none(Result<std::string, std::string> r) {
  if (!r) return std::nullopt;
  return std::move(r).value();
}

MediaContext context_of(Invocation& inv) {
  return MediaContext{inv.env(),
                      inv.runtime(),
                      inv.state<FacetMediaState>(),
                      inv.state<FacetVaultAuthorityState>(),
                      inv.window_label(),
                      ok_or_none(inv.app().app_data_dir()),
                      ok_or_none(inv.app().local_data_dir())};
}

// Answers the call from the command's callback; the body returns at once.
template <class T>
MediaDone<T> answer_later(Invocation& inv) {
  // Taken while inv is still valid: the callback can run after the body has returned, so it
  // captures the resumer and not inv.
  auto resume = inv.resumer();
  return [resume](MediaResult<T> r) { resume.answer([&] { return reply_of(std::move(r)); }); };
}

Reply probe(Invocation& inv, const std::string& session, const std::string& relative, const std::string& mime,
            const std::string& request_id) {
  facet_media_probe_then(context_of(inv), session, relative, mime, request_id, answer_later<FacetMediaProbeResult>(inv));
  return Reply::later();
}

Reply hash(Invocation& inv, const std::string& session, const std::string& relative, const std::string& request_id,
           std::optional<FacetMediaObservation> expected) {
  facet_media_hash_then(context_of(inv), session, relative, request_id, expected, answer_later<FacetMediaHashResult>(inv));
  return Reply::later();
}

Reply thumbnail(Invocation& inv, const std::string& session, const std::string& epoch, const std::string& asset,
                const std::string& relative, const std::string& fingerprint, const FacetMediaObservation& expected,
                const std::string& mime, uint32_t target, const std::string& request_id) {
  // The fields are filled by position and the first five are all strings, so a swapped pair would
  // still compile.
  facet_media_thumbnail_then(context_of(inv),
                             ThumbnailArgs{session, epoch, asset, relative, fingerprint, expected, mime, target, request_id},
                             answer_later<FacetThumbnailResult>(inv));
  return Reply::later();
}

Reply video(Invocation& inv, const std::string& session, const std::string& epoch, const std::string& asset,
            const std::string& relative, const std::string& fingerprint, const FacetMediaObservation& expected,
            const std::string& mime, const std::string& request_id) {
  return reply_of(facet_media_viewer_video_acquire(
      context_of(inv), VideoArgs{session, epoch, asset, relative, fingerprint, expected, mime, request_id}));
}

Reply release(Invocation& inv, const std::string& lease_id, const std::string& session) {
  return Reply::of(facet_media_thumbnail_release(context_of(inv), lease_id, session));
}

Reply cancel(Invocation& inv, const std::string& session, const std::string& request_id) {
  facet_media_cancel_then(context_of(inv), session, request_id, answer_later<FacetLeaseRelease>(inv));
  return Reply::later();
}

dispatch::SchemeResponse to_scheme(ProtocolResponse r) {
  return dispatch::SchemeResponse{r.status, std::move(r.headers), std::move(r.body)};
}

ProtocolRequest from_scheme(const dispatch::SchemeRequest& rq) {
  ProtocolRequest p;
  p.method = rq.method;
  p.uri = rq.uri;
  // The pointer is null when the request has no Range header, and p.range then keeps its default.
  if (const std::string* range = rq.header("Range")) p.range = *range;
  return p;
}

}  // namespace

void register_facet_media_commands(dispatch::Bodies& b) {
  b.add("facet_media_probe", probe);
  b.add("facet_media_hash", hash);
  b.add("facet_media_thumbnail", thumbnail);
  b.add("facet_media_viewer_video_acquire", video);
  b.add("facet_media_thumbnail_release", release);
  b.add("facet_media_cancel", cancel);

  // The thumbnail scheme reads a cached file on a blocking worker and answers
  // from its continuation.
  b.add_scheme_later("facet-thumbnail", [](dispatch::SchemeContext& cx, const dispatch::SchemeRequest& rq,
                                           dispatch::SchemeDone done) {
    // The job can run after this handler has returned, so it takes copies of the request and label
    // instead of references to cx or rq. env goes as a plain pointer and has to outlive the job.
    auto state = cx.state<FacetMediaState>();
    platform::Env* env = &cx.env();
    ProtocolRequest p = from_scheme(rq);
    std::string label = rq.window_label;
    cx.runtime().run_blocking_then(
        [env, state, p, label] { return serve_facet_thumbnail_request(*env, state, p, label); },
        [done](runtime::Joined<ProtocolResponse> r) {
          // Without a value there is no response to convert; the caller still gets an answer, a
          // bare 500.
          if (!r) return done(dispatch::SchemeResponse::empty(500));
          done(to_scheme(std::move(r).value()));
        });
  });
  // The media player cannot read custom schemes; video goes through the loopback
  // server (http_server.hpp) and this scheme answers nothing.
  b.add_scheme("facet-media", [](dispatch::SchemeContext&, const dispatch::SchemeRequest&) {
    return to_scheme(facet_protocol_error_response(404));
  });

  b.add_start_step([](dispatch::StateRegistry& s) -> Result<void, std::string> {
    auto authorities = s.get<FacetVaultAuthorityState>();
    auto media = s.get<FacetMediaState>();
    if (!authorities || !media) return fail(std::string("the media service needs its states"));
    // The hooks are handed to the authority state, so they hold the media state weakly and do not
    // prolong its life. Once it is gone, lock() gives null and they do nothing. Both hooks have
    // the same signature, so their order decides which one revokes a session.
    std::weak_ptr<FacetMediaState> weak = media;
    authorities->add_revocation_hooks(RevocationHooks{
        [weak](const std::string& id) {
          if (auto m = weak.lock()) revoke_media_authority_session(*m, id);
        },
        [weak](const std::string& id) {
          if (auto m = weak.lock()) revoke_media_authority(*m, id);
        }});
    return {};
  });
}

}  // namespace sv::facet_media
