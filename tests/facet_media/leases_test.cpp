// Leases and the two protocol handlers over real files: the range grammar, every
// status of both schemes, the read budget, release dispositions, lease reuse and
// the index limit, and revocation answering 410 to the owning view only.
#include <gtest/gtest.h>
#include <unistd.h>

#include "facet_media/leases.hpp"
#include "facet_media/observe.hpp"
#include "facet_media/requests.hpp"
#include "images.hpp"
#include "support.hpp"

namespace sv::facet_media {
namespace {

using namespace testing_support;
// The tests share one environment: observations, lookups of file contents and both protocol
// handlers go through it, while everything that changes between tests lives in Fixture.
platform::Env& env() { return platform::default_env(); }
const std::string kSession = "session-aaaaaaaaaaaaaaaa";
const std::string kPrint = "sha256:" + std::string(64, 'c');
// One counter serves the whole test binary, so no request id repeats even within a fixture.
// Starting at 1000000 keeps the number at seven digits and the id at 18 characters, above the 15
// that admission refuses as too short.
int counter = 0;
std::string next_id() { return "request-id-" + std::to_string(1000000 + counter++); }

// The period of 251 is odd and so does not divide the 2097152-byte part size: a part read one part
// too far starts at value 47 instead of 0, and the body comparison fails. A power-of-two period
// would hide such an offset error.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// Each test builds its own Fixture, so limits, counters and remembered leases start empty. The
// video and thumbnail helpers take a file through admission and grant to a lease id; get and thumb
// then send that id to the matching protocol handler.
struct Fixture {
  Scratch s;
  std::shared_ptr<FacetMediaState> state = std::make_shared<FacetMediaState>();

  std::string video(const std::string& name, size_t n, const std::string& label = "main") {
    write_bytes(s / name, pattern(n));
    // The observation must follow the write, because the lease carries it and later requests are
    // checked against it. Observing first would describe a file that is not the one served.
    auto obs = observe_source_file(env(), s.source(name)).value();
    std::string id = next_id();
    auto q = admit_media_request(*state, id, kSession, label).value();
    auto lease = grant_video_lease(*state, id, q,
                                   VideoLeaseFields{"epoch-0123456789abcdef", "vault", "asset-0123456789abcdef",
                                                    kPrint, s.source(name), "video/mp4", obs, n});
    EXPECT_TRUE(lease.ok());
    // A failed grant is recorded as a test failure and yields an empty id, so the calling test
    // goes on and fails at its own checks too.
    return lease.ok() ? *lease : "";
  }

  ProtocolResponse get(const std::string& lease, std::optional<std::string> range = std::nullopt,
                       const std::string& method = "GET", const std::string& label = "main") {
    ProtocolRequest rq{method, "http://facet-media.localhost/lease/" + lease, std::move(range)};
    return serve_facet_media_request(env(), state, rq, label);
  }

  // Returns the lease id on success and the error code on a refused grant, so a caller can compare
  // the same string with either an earlier lease or a limit code.
  std::string thumbnail(const std::string& entry, uint32_t target = 256, const std::string& label = "main",
                        const std::string& asset = "asset-0123456789abcdef",
                        const std::string& epoch = "epoch-0123456789abcdef") {
    std::string id = next_id();
    // The job key contains the request id, so no two calls share a thumbnail job. When two calls
    // return the same lease, the sharing therefore happened in the grant.
    auto a = admit_thumbnail_request(*state, id, kSession, label, "job-" + id,
                                     ThumbnailParams{epoch, "vault", asset, kPrint, target});
    EXPECT_TRUE(a.ok());
    ThumbnailArtifact art;
    art.entry_path = s / entry;
    // The length is fixed at grant time. Rewriting the entry afterwards makes the file disagree
    // with its lease, which the thumbnail test relies on.
    art.encoded_byte_length = read_bytes(s / entry).size();
    auto lease = grant_thumbnail_lease(*state, id, a->request, art);
    return lease.ok() ? *lease : lease.error();
  }

  ProtocolResponse thumb(const std::string& uri, const std::string& method = "GET",
                         const std::string& label = "main") {
    return serve_facet_thumbnail_request(env(), state, ProtocolRequest{method, uri, std::nullopt}, label);
  }
};

// The marker keeps an absent header apart from one that is present with an empty value.
std::string header(const ProtocolResponse& r, const char* name) {
  const std::string* v = r.header(name);
  return v ? *v : "<none>";
}

TEST(MediaLeases, LeaseIdsAreTwoVersionFourUuids) {
  std::string id = new_lease_id();
  ASSERT_EQ(id.size(), 64u);
  // The id is two 32-digit UUIDs without hyphens. The version digit sits at offset 12 of each,
  // hence 12 and 32 + 12 = 44; the variant digit sits at 16 and 48 and may be 8, 9, a or b.
  EXPECT_EQ(id[12], '4');
  EXPECT_EQ(id[44], '4');
  EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);
  EXPECT_NE(std::string("89ab").find(id[48]), std::string::npos);
  EXPECT_NE(id, new_lease_id());
}

TEST(MediaLeases, RangeAnswersForATenMegabyteVideo) {
  Fixture f;
  const uint64_t N = 10000000;
  std::string lease = f.video("v.mp4", N);
  std::string all = pattern(N);
  // Both ends are inclusive, so a body holds last - first + 1 bytes. A part is at most 2097152
  // bytes: an open range keeps its start and loses its tail, while "bytes=-5000000" keeps the end
  // of the file and moves its start to 10000000 - 2097152 = 7902848.
  struct Case {
    std::optional<std::string> range;
    int status;
    uint64_t first, last;
  } cases[] = {
      {std::nullopt, 200, 0, N - 1},
      {"bytes=0-", 206, 0, 2097151},
      {"bytes=" + std::to_string(N - 1000) + "-", 206, N - 1000, N - 1},
      {"bytes=-500", 206, N - 500, N - 1},
      {"bytes=-5000000", 206, N - 2097152, N - 1},
      {"bytes=0-99999999999", 206, 0, 2097151},
      {"bytes=+5-", 206, 5, 5 + 2097151},
      {"bytes=100-199", 206, 100, 199},
      {std::string("bytes=0-\x80"), 200, 0, N - 1},  // not a usable header: the whole file
  };
  for (const auto& c : cases) {
    auto r = f.get(lease, c.range);
    ASSERT_EQ(r.status, c.status) << c.range.value_or("none");
    EXPECT_EQ(r.body.size(), c.last - c.first + 1) << c.range.value_or("none");
    EXPECT_TRUE(r.body == all.substr(c.first, c.last - c.first + 1)) << c.range.value_or("none");
    EXPECT_EQ(header(r, "Content-Type"), "video/mp4");
    EXPECT_EQ(header(r, "Accept-Ranges"), "bytes");
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
    if (c.status == 206) {
      EXPECT_EQ(header(r, "Content-Range"), "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" +
                                                std::to_string(N));
      EXPECT_EQ(header(r, "Access-Control-Expose-Headers"), "content-range");
    } else {
      // A whole-file answer must not carry Content-Range, even when the request had a Range header
      // that was ignored.
      EXPECT_EQ(header(r, "Content-Range"), "<none>");
    }
  }
  // A start of 10000000 is one past the last byte, 9999999, and the 20-digit start does not fit in
  // 64 bits. An end beyond the file is merely shortened, as the table above shows, but a start
  // beyond it is refused. The unit is matched by case and no space is accepted.
  for (const char* bad : {"bytes=10000000-", "bytes=5-2", "bytes=0-1,5-9", "bytes=-0", "bytes=-", "bytes=",
                          "Bytes=0-", "bytes= 0-", "bytes=99999999999999999999-"}) {
    auto r = f.get(lease, std::string(bad));
    EXPECT_EQ(r.status, 416) << bad;
    // The refusal still reports the file size, from which a client can work out a valid range.
    EXPECT_EQ(header(r, "Content-Range"), "bytes */10000000") << bad;
    EXPECT_EQ(header(r, "Content-Length"), "<none>") << bad;
    EXPECT_TRUE(r.body.empty());
  }
}

TEST(MediaLeases, LargeVideosAreServedInPartsAndHeadReadsNothing) {
  Fixture f;
  std::string lease = f.video("big.mp4", 20000000);
  auto r = f.get(lease);
  // No Range was sent, yet the answer is partial: at 20000000 bytes the file is too large to send
  // whole, unlike the 10000000-byte one in the previous test.
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(header(r, "Content-Range"), "bytes 0-2097151/20000000");
  // HEAD ignores the range and describes the whole file, so the length is 20000000 and not 11.
  auto h = f.get(lease, "bytes=0-10", "HEAD");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(header(h, "Content-Length"), "20000000");
  EXPECT_EQ(header(h, "Content-Type"), "video/mp4");
  EXPECT_TRUE(h.body.empty());
  // A changed file is gone for GET and HEAD alike.
  write_bytes(f.s / "big.mp4", pattern(20000001));
  EXPECT_EQ(f.get(lease).status, 410);
  EXPECT_EQ(f.get(lease, std::nullopt, "HEAD").status, 410);
}

TEST(MediaLeases, VideoAddressesMethodsViewsAndTheReadBudget) {
  Fixture f;
  std::string lease = f.video("v.mp4", 1000);
  auto post = f.get(lease, std::nullopt, "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(header(post, "Allow"), "GET, HEAD");
  // Each address differs from a valid one in a single part: scheme, host, extra path segment,
  // query, explicit port or lease id. They go straight to the handler because get can only build
  // the valid form.
  for (const std::string& uri :
       {"https://facet-media.localhost/lease/" + lease, "http://other.localhost/lease/" + lease,
        "http://facet-media.localhost/lease/" + lease + "/x", "http://facet-media.localhost/lease/" + lease + "?a=1",
        "http://facet-media.localhost:80/lease/" + lease, std::string("http://facet-media.localhost/lease/short")}) {
    auto r = serve_facet_media_request(env(), f.state, ProtocolRequest{"GET", uri, std::nullopt}, "main");
    EXPECT_EQ(r.status, 404) << uri;
    EXPECT_EQ(header(r, "Content-Length"), "0");
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
  }
  // Another view gets the same 404 as for an unknown lease, so the answer does not reveal that the
  // lease exists.
  EXPECT_EQ(f.get(lease, std::nullopt, "GET", "other-view").status, 404);
  // Eight responses reading at once: a ninth GET is busy, HEAD still answers.
  std::vector<MediaHandle> held;
  for (int i = 0; i < 8; ++i) {
    auto h = lookup_video_lease(f.state, lease, "main", 1000, true);
    // Moving the handle into the vector keeps its share of the budget taken. Left as a temporary,
    // it would give the share back at the end of each pass and the ninth read would succeed.
    held.push_back(std::move(std::get<MediaHandle>(h)));
  }
  EXPECT_EQ(f.get(lease).status, 503);
  EXPECT_EQ(f.get(lease, std::nullopt, "HEAD").status, 200);
  EXPECT_EQ(f.state->registry.live_handles, 8u);
  // Destroying the handles is what returns the budget; the GET below succeeds only after this.
  held.clear();
  EXPECT_EQ(f.state->registry.live_handles, 0u);
  EXPECT_EQ(f.get(lease).status, 200);
}

TEST(MediaLeases, TwentyFourVideoLeasesAtMostAndReleaseFreesOne) {
  Fixture f;
  std::vector<std::string> leases;
  for (int i = 0; i < 24; ++i) leases.push_back(f.video("v" + std::to_string(i), 10));
  write_bytes(f.s / "one-more", "x");
  auto obs = observe_source_file(env(), f.s.source("one-more")).value();
  // Unlike Fixture::video, this returns the raw result, since the first call is expected to fail.
  // Each call needs a fresh id and admission because a grant settles its request even when it
  // refuses.
  auto try_grant = [&] {
    std::string id = next_id();
    auto q = admit_media_request(*f.state, id, kSession, "main").value();
    return grant_video_lease(*f.state, id, q,
                             VideoLeaseFields{"epoch-0123456789abcdef", "vault", "asset-0123456789abcdef", kPrint,
                                              f.s.source("one-more"), "video/mp4", obs, 1});
  };
  auto refused = try_grant();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kLeaseLimit);
  EXPECT_TRUE(f.state->registry.requests.empty()) << "the refused request is settled";
  EXPECT_EQ(release_media_lease(*f.state, "main", leases[0], kSession), "released");
  // Releasing twice is harmless and reported as such. A released lease then answers 404, whereas a
  // revoked one answers 410.
  EXPECT_EQ(release_media_lease(*f.state, "main", leases[0], kSession), "already_released");
  EXPECT_EQ(f.get(leases[0]).status, 404);
  EXPECT_TRUE(try_grant().ok());
}

TEST(MediaLeases, ThumbnailSchemeServesTheEntryWithItsFourHeaders) {
  Fixture f;
  write_jpeg(f.s / "e.entry", 32, 32);
  std::string lease = f.thumbnail("e.entry");
  auto r = f.thumb("facet-thumbnail://lease/" + lease);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, read_bytes(f.s / "e.entry"));
  // The headers are checked by position and count, so adding or reordering one in the handler
  // breaks this test.
  ASSERT_EQ(r.headers.size(), 4u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Length", std::to_string(r.body.size())}));
  EXPECT_EQ(r.headers[1].second, "image/jpeg");
  EXPECT_EQ(r.headers[2].second, "private, max-age=31536000, immutable");
  EXPECT_EQ(r.headers[3], (std::pair<std::string, std::string>{"X-Content-Type-Options", "nosniff"}));
  for (const std::string& uri :
       {"facet-thumbnail://lease/" + lease + "?x", "facet-thumbnail://lease:1/" + lease,
        "facet-thumbnail://lease/" + lease + "/more", "facet-thumbnail://other/" + lease,
        "facet-thumbnail://lease/" + lease + "#top"}) {
    EXPECT_EQ(f.thumb(uri).status, 404) << uri;
  }
  auto head = f.thumb("facet-thumbnail://lease/" + lease, "HEAD");
  // The thumbnail scheme accepts GET alone; the video scheme also answers HEAD.
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(header(head, "Allow"), "GET");
  EXPECT_EQ(f.thumb("facet-thumbnail://lease/" + lease, "GET", "other-view").status, 404);
  // A video lease is not a thumbnail.
  std::string video = f.video("v.mp4", 10);
  EXPECT_EQ(f.thumb("facet-thumbnail://lease/" + video).status, 404);
  // A truncated, emptied or grown entry answers 404.
  write_bytes(f.s / "e.entry", "short");
  EXPECT_EQ(f.thumb("facet-thumbnail://lease/" + lease).status, 404);
  // The failed reads above must have given back their handles, or repeated failures would use up
  // the budget.
  EXPECT_EQ(f.state->registry.live_handles, 0u);
}

TEST(MediaLeases, IdenticalThumbnailRequestsShareALeaseAndTheIndexIsBounded) {
  Fixture f;
  write_jpeg(f.s / "e.entry", 16, 16);
  std::string a = f.thumbnail("e.entry");
  EXPECT_EQ(f.thumbnail("e.entry"), a);
  // The asset is not part of the sharing key: equal content at the same target size yields the
  // same lease. Target, view and epoch are part of it, so each of the next three calls gets
  // another lease.
  EXPECT_EQ(f.thumbnail("e.entry", 256, "main", "asset-other-0123456789"), a);
  EXPECT_NE(f.thumbnail("e.entry", 512), a);
  EXPECT_NE(f.thumbnail("e.entry", 256, "other-view"), a);
  EXPECT_NE(f.thumbnail("e.entry", 256, "main", "asset-0123456789abcdef", "epoch-other-0123456789"), a);
  {
    std::lock_guard<std::mutex> g(f.state->registry_mu);
    // The loop stops on the size of the index, so it need not know how many real leases are in it
    // already. The varying i makes every filler key distinct; a repeated key would add nothing and
    // the loop would not end.
    for (uint32_t i = 0; f.state->registry.thumbnail_lease_index.size() < 16384; ++i) {
      f.state->registry.thumbnail_lease_index.emplace(ThumbnailLeaseKey{"s", "l", "e", "v", "f", i}, "x");
    }
  }
  EXPECT_EQ(f.thumbnail("e.entry", 1024), kHandleLimit);
  // The limit applies to new keys only. A request whose key is already indexed still gets its
  // lease when the index is full.
  EXPECT_EQ(f.thumbnail("e.entry"), a);
  // Releasing a thumbnail lease leaves it in place, since several requests may share it; only the
  // revocation of its session ends it. A session that does not own the lease learns nothing about
  // it.
  EXPECT_EQ(release_media_lease(*f.state, "main", a, kSession), "retained_until_authority_revoke");
  EXPECT_EQ(release_media_lease(*f.state, "main", a, "session-other-0123456789"), "unknown");
}

TEST(MediaLeases, RevokedLeasesAnswerGoneToTheirOwnViewOnly) {
  Fixture f;
  write_jpeg(f.s / "e.entry", 16, 16);
  std::string t = f.thumbnail("e.entry");
  std::string v = f.video("v.mp4", 100);
  revoke_media_authority(*f.state, kSession);
  EXPECT_EQ(f.thumb("facet-thumbnail://lease/" + t).status, 410);
  EXPECT_EQ(f.thumb("facet-thumbnail://lease/" + t, "GET", "other-view").status, 404);
  EXPECT_EQ(f.get(v).status, 410);
  EXPECT_EQ(f.get(v, std::nullopt, "GET", "other-view").status, 404);
  // Revocation takes the lease out of the registry, so a later release finds nothing, not even a
  // trace of an earlier release.
  EXPECT_EQ(release_media_lease(*f.state, "main", v, kSession), "unknown");
  EXPECT_TRUE(f.state->registry.thumbnail_lease_index.empty());
  {
    std::lock_guard<std::mutex> g(f.state->registry_mu);
    // The memory of dropped leases is bounded. 512 newer entries push out the thumbnail lease, and
    // its answer falls from 410 back to 404.
    for (int i = 0; i < 512; ++i) push_dropped_lease(f.state->registry, DroppedLease{"x" + std::to_string(i), "main", true});
  }
  EXPECT_EQ(f.thumb("facet-thumbnail://lease/" + t).status, 404);
}

}  // namespace
}  // namespace sv::facet_media
