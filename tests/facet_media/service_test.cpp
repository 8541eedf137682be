// The media commands end to end on a temporary Vault with a real runtime: hash,
// probe, thumbnail (generated, then from the cache, coalesced, cancelled), video
// leases over the loopback HTTP server, revocation, and a folder on a source's
// path swapped for a link while every kind of read runs.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "facet_media/http_server.hpp"
#include "facet_media/observe.hpp"
#include "facet_media/requests.hpp"
#include "facet_media/service.hpp"
#include "images.hpp"
#include "platform/sha256.hpp"
#include "support.hpp"

namespace sv::facet_media {
namespace {

using namespace testing_support;
// Runs the media commands in-process on a temporary folder and checks what each answers and which
// error it picks. A test writes a file, builds arguments from its present bytes and observation,
// calls a command, then often hands the returned lease to a serve function or the loopback server.
// Contexts are made afresh for each call but share one state and one authority table, so a later
// call sees what an earlier one registered. Arguments must be built after the file is written;
// changing the file afterwards is how a test makes them stale.
const std::string kSession = "session-aaaaaaaaaaaaaaaa";
const std::string kEpoch = "epoch-0123456789abcdef";
const std::string kAsset = "asset-0123456789abcdef";
int counter = 0;
// The counter starts at 2000000, so the ids keep one length, as in request-id-2000000. It is a
// plain int, so ids are drawn on the test's own thread, before any worker thread that uses them
// starts.
std::string next_id() { return "request-id-" + std::to_string(2000000 + counter++); }

// Members are destroyed in reverse order, so the scratch folder, declared first, is removed only
// after the state, the authority table and the runtime members are gone.
struct Vault {
  Scratch s;
  runtime::Runtime rt{2};
  std::shared_ptr<FacetMediaState> state = std::make_shared<FacetMediaState>();
  std::shared_ptr<FacetVaultAuthorityState> authorities = std::make_shared<FacetVaultAuthorityState>();
  std::string root;
  // Ties kSession to the root folder. Commands name only a session and a relative path, and a
  // session that is not in the table is answered with kAuthorityRevoked.
  Vault() {
    root = s / "vault";
    EXPECT_TRUE(platform::mkdirs(platform::default_env(), root).ok());
    authorities->insert(kSession, root);
  }
  // The data and cache folders lie beside the vault folder, not inside it, so what is stored there
  // never appears among the sources. The default label is the same "main" that the tests pass when
  // they serve a lease.
  MediaContext cx(const std::string& label = "main") {
    return MediaContext{platform::default_env(), rt, state, authorities, label, s / "data", s / "cache"};
  }
  std::string path(const std::string& rel) const { return root + "/" + rel; }
  // Needs an existing file, because the result is unwrapped without a check.
  FacetMediaObservation observe(const std::string& rel) {
    return observe_source_file(platform::default_env(), SourcePath{root, rel}).value();
  }
  std::string fingerprint(const std::string& rel) { return "sha256:" + platform::sha256_hex(read_bytes(path(rel))); }
  // The fingerprint and the observation are taken from the file as it is now, and each call draws
  // a new request id. Two calls for one file therefore differ only in the id, which is what the
  // cache and sharing tests build on.
  ThumbnailArgs thumb(const std::string& rel, const std::string& mime, uint32_t target = 256) {
    return ThumbnailArgs{kSession, kEpoch, kAsset, rel, fingerprint(rel), observe(rel), mime, target, next_id()};
  }
  // The type is fixed to video/mp4 whatever the file holds; a test that needs another type
  // overwrites the field afterwards.
  VideoArgs video(const std::string& rel) {
    return VideoArgs{kSession, kEpoch, kAsset, rel, fingerprint(rel), observe(rel), "video/mp4", next_id()};
  }
};

TEST(MediaService, HashAnswersTheDigestAndAFreshObservation) {
  Vault v;
  write_bytes(v.path("empty.bin"), "");
  // An empty file is a valid source for hashing, while the video command refuses one with
  // kSourceBudget.
  auto r = facet_media_hash(v.cx(), kSession, "empty.bin", next_id(), std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->sha256, "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(r->byte_length, 0u);
  EXPECT_EQ(r->observation_after.file_identity->size(), 49u);
  // The byte length goes out as a JSON number but modifiedNs as a string. A present-day nanosecond
  // count since 1970 is near 1.7e18, beyond the 2^53 up to which a double holds every integer, so
  // a reader using doubles would round it.
  EXPECT_NE(records::to_json(*r).find(",\"observationAfter\":{\"byteLength\":0,\"modifiedNs\":\""), std::string::npos);
  // An observation without identity and change token never matches.
  FacetMediaObservation partial{0, r->observation_after.modified_ns, std::nullopt, std::nullopt};
  // The length and modification time are the true ones here, so the refusal can come only from the
  // two absent fields.
  EXPECT_EQ(facet_media_hash(v.cx(), kSession, "empty.bin", next_id(), partial).error(), kSourceChanged);
  // Path checks come before the request id.
  EXPECT_EQ(facet_media_hash(v.cx(), kSession, "../x", "bad", std::nullopt).error(), kPathRejected);
  // A malformed session and a well-formed but unknown one get different errors: the first is
  // invalid, the second counts as revoked.
  EXPECT_EQ(facet_media_hash(v.cx(), "short", "empty.bin", next_id(), std::nullopt).error(), kAuthorityInvalid);
  EXPECT_EQ(facet_media_hash(v.cx(), "session-unknown-000000", "empty.bin", next_id(), std::nullopt).error(),
            kAuthorityRevoked);
}

TEST(MediaService, HashRefusesMoreThanOneGibibyteBeforeAdmission) {
  Vault v;
  int fd = ::open(v.path("huge.bin").c_str(), O_CREAT | O_WRONLY, 0600);
  // Extends the file to 1073741825 bytes, one more than 1 GiB, without writing any data, so the
  // test stays quick.
  ASSERT_EQ(ftruncate(fd, (1ll << 30) + 1), 0);
  ::close(fd);
  // Both calls use this one id on purpose: the refusal for size must leave nothing behind that
  // would block the second call.
  std::string id = next_id();
  EXPECT_EQ(facet_media_hash(v.cx(), kSession, "huge.bin", id, std::nullopt).error(), kSourceBudget);
  write_bytes(v.path("small.bin"), "abc");
  EXPECT_TRUE(facet_media_hash(v.cx(), kSession, "small.bin", id, std::nullopt).ok()) << "the id is free again";
}

TEST(MediaService, ProbeAnswersDisplayedSizeAndOrientation) {
  Vault v;
  // The stored picture is 400 by 300 with orientation 6, a quarter turn. The probe must therefore
  // answer 300 by 400, and still report the 6.
  write_jpeg(v.path("p.jpg"), 400, 300, 3, 6);
  auto r = facet_media_probe(v.cx(), kSession, "p.jpg", "image/jpeg", next_id());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(records::to_json(*r),
            "{\"mediaType\":\"image\",\"width\":300,\"height\":400,\"durationSeconds\":null,\"orientation\":6}");
  // The declared type decides here: the file is the same JPEG that was just probed with success.
  EXPECT_EQ(facet_media_probe(v.cx(), kSession, "p.jpg", "video/mp4", next_id()).error(), kVideoThumbnailUnsupported);
}

TEST(MediaService, ThumbnailIsGeneratedOnceThenServedFromTheCache) {
  Vault v;
  write_png(v.path("a.png"), 100, 50, 3);
  auto first = facet_media_thumbnail(v.cx(), v.thumb("a.png", "image/png"));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->cache_disposition, "generated");
  // The target bounds the longer side and small pictures are scaled up: 100 by 50 grows by 2.56 to
  // 256 by 128. The source's own width is still reported as 100.
  EXPECT_EQ(first->pixel_width, 256u);
  EXPECT_EQ(first->pixel_height, 128u);
  EXPECT_EQ(*first->source_pixel_width, 100u);
  EXPECT_EQ(first->source_url, "facet-thumbnail://lease/" + first->lease_id);
  // The lease must be served under the label it was made for, and its body must have exactly the
  // length the command announced.
  auto served = serve_facet_thumbnail_request(platform::default_env(), v.state,
                                              ProtocolRequest{"GET", first->source_url, std::nullopt}, "main");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body.size(), first->encoded_byte_length);
  auto second = facet_media_thumbnail(v.cx(), v.thumb("a.png", "image/png"));
  ASSERT_TRUE(second.ok()) << second.error();
  // This request has a new id but the same source, type and target, so the stored thumbnail
  // answers it, under the same lease id as before.
  EXPECT_EQ(second->cache_disposition, "disk_hit");
  EXPECT_EQ(second->lease_id, first->lease_id);
  EXPECT_EQ(second->encoded_byte_length, first->encoded_byte_length);
  // Once both calls have returned, neither a request nor a job may remain registered.
  EXPECT_TRUE(v.state->registry.requests.empty());
  EXPECT_TRUE(v.state->registry.thumbnail_jobs.empty());
}

TEST(MediaService, ThumbnailArgumentChecksComeFirstInTheirOrder) {
  Vault v;
  write_png(v.path("a.png"), 10, 10, 3);
  for (uint32_t bad : {0u, 64u, 100u, 384u, 8192u}) {
    auto a = v.thumb("a.png", "image/png", bad);
    // The epoch is spoiled as well, so getting kTargetInvalid shows that the target is checked
    // before the epoch.
    a.runtime_epoch = "x";
    EXPECT_EQ(facet_media_thumbnail(v.cx(), a).error(), kTargetInvalid) << bad;
  }
  // Targets 128 here and 4096 below pass the target check, since the error that comes back is
  // about a later argument.
  auto a = v.thumb("a.png", "image/png", 128);
  a.runtime_epoch = "has a space 0123456789";
  EXPECT_EQ(facet_media_thumbnail(v.cx(), a).error(), kEpochInvalid);
  a = v.thumb("a.png", "image/png", 4096);
  a.asset_id = "short";
  EXPECT_EQ(facet_media_thumbnail(v.cx(), a).error(), kAssetInvalid);
  a = v.thumb("a.png", "image/png");
  // Index 10 is past the 7 characters of "sha256:", so this puts a capital letter among the hex
  // digits; only lowercase ones are accepted.
  a.fingerprint[10] = 'A';
  EXPECT_EQ(facet_media_thumbnail(v.cx(), a).error(), kInvalidFingerprint);
  a = v.thumb("a.png", "video/mp4");
  EXPECT_EQ(facet_media_thumbnail(v.cx(), a).error(), kVideoThumbnailUnsupported);
  a = v.thumb("a.png", "image/png");
  // Rewritten after the arguments were built: the picture is now 11 pixels wide instead of 10, so
  // the fingerprint and the observation describe a file that is no longer there.
  write_png(v.path("a.png"), 11, 10, 3);
  EXPECT_EQ(facet_media_thumbnail(v.cx(), a).error(), kSourceChanged);
}

TEST(MediaService, SimultaneousRequestsShareOneDecodeAndCancellationIsPerRequest) {
  Vault v;
  // Large enough that decoding takes a while, so that the other requests have time to arrive while
  // the first one's job is running.
  write_jpeg(v.path("big.jpg"), 3000, 2000);
  auto a = v.thumb("big.jpg", "image/jpeg");
  auto b = v.thumb("big.jpg", "image/jpeg");
  auto c = v.thumb("big.jpg", "image/jpeg");
  // All three start as failures, so a thread that stored no result cannot pass for a success. Each
  // thread writes only its own variable, which is read after the join.
  MediaResult<FacetThumbnailResult> ra = code(kDecodeFailed), rb = ra, rc = ra;
  // The registry is read under its lock, as the service's threads change it meanwhile.
  auto sizes = [&] {
    std::lock_guard<std::mutex> lock(v.state->registry_mu);
    return std::make_pair(v.state->registry.requests.size(), v.state->registry.thumbnail_jobs.size());
  };
  // This request goes alone at first. The others start only once its job is in the registry, so
  // they find a job to join.
  std::thread ta([&] { ra = facet_media_thumbnail(v.cx(), a); });
  while (sizes().second == 0) std::this_thread::yield();
  std::thread tb([&] { rb = facet_media_thumbnail(v.cx(), b); });
  std::thread tc([&] { rc = facet_media_thumbnail(v.cx(), c); });
  // Ends when all three requests are registered, or when the job is gone. Without the second
  // condition it would spin forever if the job finished before the third request was seen.
  for (auto n = sizes(); n.first < 3 && n.second == 1; n = sizes()) std::this_thread::yield();
  // Cancels only the third request; the first two must still get their picture from the shared
  // job.
  auto cancelled = facet_media_cancel(v.cx(), kSession, c.request_id);
  ta.join();
  tb.join();
  tc.join();
  ASSERT_TRUE(ra.ok()) << ra.error();
  ASSERT_TRUE(rb.ok()) << rb.error();
  EXPECT_EQ(ra->cache_disposition, "generated");
  EXPECT_EQ(rb->cache_disposition, "generated") << "one job, one decode, the same artifact";
  EXPECT_EQ(ra->lease_id, rb->lease_id);
  // The cancellation races with the end of the decode. The third request may already have its
  // result, so the error is checked only when the signal was sent and the request did fail.
  if (cancelled.ok() && cancelled->disposition == "signalled" && !rc.ok()) {
    EXPECT_EQ(rc.error(), kCancelled);
  }
}

TEST(MediaService, ARequestCancelledBeforeAdmissionStartsNoJob) {
  Vault v;
  write_png(v.path("a.png"), 10, 10, 3);
  auto a = v.thumb("a.png", "image/png");
  // The id is not known to the registry yet, but the cancellation is kept for it. The thumbnail
  // call that later arrives with this id is refused without decoding.
  auto c = facet_media_cancel(v.cx(), kSession, a.request_id);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->disposition, "signalled");
  EXPECT_EQ(facet_media_thumbnail(v.cx(), a).error(), kCancelled);
  EXPECT_TRUE(v.state->registry.thumbnail_jobs.empty());
  // The refused request used up the kept cancellation, so a second cancel finds the id settled. An
  // id of the wrong form is an error, not a disposition.
  EXPECT_EQ(facet_media_cancel(v.cx(), kSession, a.request_id)->disposition, "already_settled");
  EXPECT_EQ(facet_media_cancel(v.cx(), kSession, "bad").error(), kInvalidRequest);
}

TEST(MediaService, VideoAcquireChecksInOrderAndLeasesTheFile) {
  Vault v;
  write_bytes(v.path("v.mp4"), std::string(5000, 'v'));
  write_bytes(v.path("empty.mp4"), "");
  // Built while the file has 5000 bytes and kept until the end of the test, where the same
  // arguments must fail after the file has grown by one byte.
  auto a = v.video("v.mp4");
  // The type must begin with lowercase "video/" and carry no parameters. An empty subtype passes,
  // while the last entry is refused for its length: 6 + 91 = 97 characters.
  for (auto [mime, ok] : std::vector<std::pair<std::string, bool>>{
           {"video/", true}, {"Video/mp4", false}, {"video/mp4; codecs=x", false}, {"audio/mp4", false},
           {"video", false}, {"video/" + std::string(91, 'x'), false}}) {
    auto b = v.video("v.mp4");
    b.mime_type = mime;
    auto r = facet_media_viewer_video_acquire(v.cx(), b);
    if (ok) {
      EXPECT_TRUE(r.ok()) << mime;
    } else {
      EXPECT_EQ(r.error(), kMimeInvalid) << mime;
    }
  }
  // The fingerprint and observation of the empty file are correct, so it is the zero length that
  // is refused.
  EXPECT_EQ(facet_media_viewer_video_acquire(v.cx(), v.video("empty.mp4")).error(), kSourceBudget);
  auto r = facet_media_viewer_video_acquire(v.cx(), a);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->byte_length, 5000u);
  EXPECT_EQ(r->source_url.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_NE(r->source_url.find("/lease/" + r->lease_id), std::string::npos);
  write_bytes(v.path("v.mp4"), std::string(5001, 'v'));
  EXPECT_EQ(facet_media_viewer_video_acquire(v.cx(), a).error(), kSourceChanged);
}

// One HTTP/1.1 exchange over a real socket; answers the status line and the body.
std::string http(uint16_t port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "connect failed";
  (void)!write(fd, request.data(), request.size());
  // Collects everything, headers included, until the server closes the connection. A valid request
  // must therefore ask for Connection: close in its last head, or this read would wait on a
  // connection that is kept open.
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

TEST(MediaService, LoopbackServerServesRangesOnlyForTheRightHostAndView) {
  Vault v;
  std::string content;
  // The bytes repeat a to z, so the expected content of a range follows from its offset: bytes 0-3
  // are "abcd".
  for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 26);
  write_bytes(v.path("clip.mp4"), content);
  auto r = facet_media_viewer_video_acquire(v.cx(), v.video("clip.mp4"));
  ASSERT_TRUE(r.ok()) << r.error();
  MediaServer* server = media_server(v.state, platform::default_env());
  ASSERT_NE(server, nullptr);
  uint16_t port = server->port();
  std::string path = r->source_url.substr(r->source_url.find('/', 7));
  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::string close = "Connection: close\r\n";
  // An open-ended range: from 299990 to the end of 300000 bytes leaves the last ten, and
  // Content-Range names 299999 as the last index.
  auto ranged = http(port, "GET " + path + " HTTP/1.1\r\n" + host + "Range: bytes=299990-\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ranged.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << ranged.substr(0, 200);
  EXPECT_NE(ranged.find("Content-Range: bytes 299990-299999/300000\r\n"), std::string::npos);
  EXPECT_EQ(ranged.substr(ranged.size() - 10), content.substr(299990));
  // Keep-alive: two requests on one connection.
  auto two = http(port, "HEAD " + path + " HTTP/1.1\r\n" + host + "\r\nGET " + path + " HTTP/1.1\r\n" + host +
                            "Range: bytes=0-3\r\nConnection: close\r\n\r\n");
  // The answer to HEAD comes first and has status 200 but no body. The 206 and the closing "abcd"
  // belong to the GET that followed on the same connection.
  EXPECT_EQ(two.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(two.find("HTTP/1.1 206 Partial Content\r\n"), std::string::npos);
  EXPECT_EQ(two.substr(two.size() - 4), "abcd");
  // Another Host (DNS rebinding), another view's token, a bad token: 404.
  auto rebound = http(port, "GET " + path + " HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\n" + close + "\r\n");
  EXPECT_EQ(rebound.rfind("HTTP/1.1 404", 0), 0u);
  // The path is a slash, a 32-character token and then the lease part, so substr(33) keeps the
  // lease part. The token put in front is one the server itself gives out, but for another view
  // than the lease's.
  std::string other = "/" + server->token_for("other-view") + path.substr(33);
  EXPECT_EQ(http(port, "GET " + other + " HTTP/1.1\r\n" + host + close + "\r\n").rfind("HTTP/1.1 404", 0), 0u);
  // Keeps the token's length of 32, so the path has the usual shape and only the token's value is
  // wrong.
  std::string forged = "/" + std::string(32, '0') + path.substr(33);
  EXPECT_EQ(http(port, "GET " + forged + " HTTP/1.1\r\n" + host + close + "\r\n").rfind("HTTP/1.1 404", 0), 0u);
  // A line that is not an HTTP request at all gets 400 rather than the 404 of a well-formed
  // request for the wrong thing.
  EXPECT_EQ(http(port, "garbage\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
}

// Leaves the connection open with nothing sent; the caller owns the descriptor and closes it.
// Answers -1 when the connection fails.
int connect_to(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until the server closes, for at most `seconds`; "timeout" when it did not.
std::string until_closed(int fd, int seconds) {
  timeval tv{seconds, 0};
  // The limit holds for each read, so bytes that arrive start a new wait.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return out;
    // Any read error ends up here, not only an expired wait, and what was read before it is
    // dropped. An empty string therefore means one thing: the server closed in good order without
    // sending a byte.
    if (n < 0) return "timeout";
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(MediaService, LoopbackServerHoldsUnderAFloodOfIdleAndTricklingConnections) {
  Vault v;
  write_bytes(v.path("clip.mp4"), std::string(1000, 'x'));
  auto r = facet_media_viewer_video_acquire(v.cx(), v.video("clip.mp4"));
  ASSERT_TRUE(r.ok()) << r.error();
  MediaServer* server = media_server(v.state, platform::default_env());
  ASSERT_NE(server, nullptr);
  uint16_t port = server->port();
  std::string path = r->source_url.substr(r->source_url.find('/', 7));
  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  // Far more idle connections than the server has threads, and some that trickle a
  // request line without a token, or the right token with a head that never ends.
  std::vector<int> flood;
  // These send nothing at all and stay open while the real requests run.
  for (int i = 0; i < 80; ++i) flood.push_back(connect_to(port));
  std::vector<int> trickle;
  for (int i = 0; i < 40; ++i) {
    int fd = connect_to(port);
    (void)!write(fd, "G", 1);
    trickle.push_back(fd);
  }
  int slow_head = connect_to(port);
  // The request line and Host are right, but the blank line that ends the head is never sent, so
  // only a limit on the whole head can close this connection.
  std::string started = "GET " + path + " HTTP/1.1\r\n" + host;
  (void)!write(slow_head, started.data(), started.size());

  // The view's own requests still go through, again and again.
  for (int i = 0; i < 40; ++i) {
    auto got = http(port, "GET " + path + " HTTP/1.1\r\n" + host + "Range: bytes=0-3\r\nConnection: close\r\n\r\n");
    // Stops at the first failure, with the round number, as the later rounds would only repeat it.
    ASSERT_EQ(got.rfind("HTTP/1.1 206", 0), 0u) << i << ": " << got.substr(0, 100);
  }

  // A first line without the right token is answered and closed at once, before any header.
  int forged = connect_to(port);
  // One complete line and no blank line after it: the 404 must come from the request line alone,
  // and within a second.
  std::string line = "GET /" + std::string(32, '0') + path.substr(33) + " HTTP/1.1\r\n";
  (void)!write(forged, line.data(), line.size());
  EXPECT_EQ(until_closed(forged, 1).rfind("HTTP/1.1 404", 0), 0u);
  close(forged);
  // A connection that sends no line is closed within the first-line limit, and a
  // head that does not end is closed at the whole-head deadline.
  EXPECT_EQ(until_closed(flood.front(), 4), "");
  // One connection stands for each group. The single "G" must not earn more time than silence
  // does, and the connection is closed without an answer.
  EXPECT_EQ(until_closed(trickle.front(), 4), "");
  // This wait begins after the two before it, so the connection has already been open for longer
  // than the 8 seconds given here.
  EXPECT_EQ(until_closed(slow_head, 8), "");
  // A head larger than the limit is refused too.
  int big = connect_to(port);
  // The head is over 20000 bytes and again has no blank line at its end. The wait below is 2
  // seconds rather than 8, so the close has to come from the size, not from the deadline.
  std::string huge = "GET " + path + " HTTP/1.1\r\n" + host + "X-Filler: " + std::string(20000, 'a') + "\r\n";
  (void)!write(big, huge.data(), huge.size());
  EXPECT_EQ(until_closed(big, 2), "");
  close(big);
  close(slow_head);
  for (int fd : flood) close(fd);
  for (int fd : trickle) close(fd);
}

TEST(MediaService, RevocationDrainsRequestsAndLeasesAnswerGone) {
  Vault v;
  // A large picture and target keep the request busy long enough for the revocation to meet it
  // halfway.
  write_jpeg(v.path("big.jpg"), 4000, 3000);
  write_bytes(v.path("v.mp4"), "video bytes");
  auto lease = facet_media_viewer_video_acquire(v.cx(), v.video("v.mp4"));
  ASSERT_TRUE(lease.ok());
  auto a = v.thumb("big.jpg", "image/jpeg", 1024);
  MediaResult<FacetThumbnailResult> ra = code(kDecodeFailed);
  std::thread t([&] { ra = facet_media_thumbnail(v.cx(), a); });
  // Used twice: first to wait until the request is registered, as revoking earlier would find
  // nothing to drain, and then to check that it is gone.
  auto no_requests = [&] {
    std::lock_guard<std::mutex> lock(v.state->registry_mu);
    return v.state->registry.requests.empty();
  };
  while (no_requests()) std::this_thread::yield();
  revoke_media_authority_session(*v.state, kSession);
  // With the session out of the table, a request that comes now is refused like one from an
  // unknown session, so no new work joins while the last call drains the rest.
  v.authorities->remove(kSession);
  revoke_media_authority(*v.state, kSession);
  // Checked before the join, so it is the revocation that must have waited for the request, not
  // this test.
  EXPECT_TRUE(no_requests()) << "revocation returns after the request settled";
  t.join();
  EXPECT_FALSE(ra.ok());
  // Asks for the video lease by its other address, handled in-process without the loopback server.
  // A lease that existed and was withdrawn answers 410, not 404.
  auto r = serve_facet_media_request(platform::default_env(), v.state,
                                     ProtocolRequest{"GET", "http://facet-media.localhost/lease/" + lease->lease_id,
                                                     std::nullopt},
                                     "main");
  EXPECT_EQ(r.status, 410);
}

// A folder on the source's path is swapped for a link to a folder outside the
// Vault while probes, hashes, thumbnails and video reads run: nothing of the
// canary outside is ever read.
TEST(MediaService, AFolderSwappedForALinkNeverLeaksTheFileBehindIt) {
  Vault v;
  ASSERT_TRUE(platform::mkdirs(platform::default_env(), v.path("dir")).ok());
  write_png(v.path("dir/p.png"), 64, 64, 3);
  write_png(v.s / "outside.png", 64, 64, 1);  // the canary: grey, another size on disk
  ASSERT_TRUE(platform::mkdirs(platform::default_env(), v.s / "outside").ok());
  // The outside file gets the same name, p.png, so that dir/p.png leads to it whenever dir is the
  // link.
  ASSERT_EQ(rename((v.s / "outside.png").c_str(), (v.s / "outside/p.png").c_str()), 0);
  std::string canary_hash = "sha256:" + platform::sha256_hex(read_bytes(v.s / "outside/p.png"));
  // Acquiring goes by the declared type, so a PNG can be leased as video/mp4, and one file serves
  // all four kinds of read.
  auto video = facet_media_viewer_video_acquire(v.cx(), VideoArgs{kSession, kEpoch, kAsset, "dir/p.png",
                                                                   v.fingerprint("dir/p.png"), v.observe("dir/p.png"),
                                                                   "video/mp4", next_id()});
  ASSERT_TRUE(video.ok()) << video.error();
  std::string canary = read_bytes(v.s / "outside/p.png");
  // Taken before the swaps start: read during one, the folder may be missing.
  FacetMediaObservation real_obs = v.observe("dir/p.png");
  std::string real_print = v.fingerprint("dir/p.png");
  std::atomic<bool> stop{false};
  // In each round dir is in turn the real folder, missing, the link, missing and the real folder
  // again. Stop is tested only between rounds, so the last round still puts the real folder back.
  std::thread swapper([&] {
    while (!stop.load()) {
      rename(v.path("dir").c_str(), v.path("dir.real").c_str());
      symlink((v.s / "outside").c_str(), v.path("dir").c_str());
      std::this_thread::yield();
      unlink(v.path("dir").c_str());
      rename(v.path("dir.real").c_str(), v.path("dir").c_str());
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  int ok = 0;
  // On a loaded machine the swapper can hold the link in place for long stretches:
  // go on (for a while) until at least one hash has run between swaps.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Runs at least 100 rounds, then until three hashes have succeeded, up to 3000 rounds. Only if
  // none has succeeded by then does it go on, until the 30 seconds are over.
  for (int i = 0; (i < 3000 && (ok < 3 || i < 100)) || (ok == 0 && std::chrono::steady_clock::now() < give_up); ++i) {
    auto h = facet_media_hash(v.cx(), kSession, "dir/p.png", next_id(), std::nullopt);
    // A read that meets the link or the missing folder may fail; what counts is that a successful
    // one never gives the outside file's digest.
    if (h.ok()) {
      ++ok;
      EXPECT_NE(h->sha256, canary_hash);
    }
    auto p = facet_media_probe(v.cx(), kSession, "dir/p.png", "image/png", next_id());
    if (p.ok()) {
      EXPECT_EQ(*p->width, 64u);
    }
    // Uses the fingerprint and observation taken beforehand. The thumb helper would read through
    // the changing path and could pick up the outside file's own digest.
    auto t = facet_media_thumbnail(v.cx(), ThumbnailArgs{kSession, kEpoch, kAsset, "dir/p.png", real_print, real_obs,
                                                         "image/png", 128, next_id()});
    (void)t;
    auto r = serve_facet_media_request(platform::default_env(), v.state,
                                       ProtocolRequest{"GET", "http://facet-media.localhost/lease/" + video->lease_id,
                                                       std::nullopt},
                                       "main");
    if (r.status == 200) {
      // Compared inside EXPECT_TRUE, so a failure does not print two binary files.
      EXPECT_TRUE(r.body != canary);
    }
  }
  stop.store(true);
  swapper.join();
  // Without one successful hash the digest comparison in the loop would never have run, and the
  // test would pass without having shown anything.
  EXPECT_GT(ok, 0) << "some hashes ran between swaps";
}

}  // namespace
}  // namespace sv::facet_media
