// Job gates, admission, settlement, cancellation and revocation on the real
// state, with real threads; and a stress of random admit, cancel, settle and
// revoke on 16 threads that must leave every gate and map empty.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "facet_media/leases.hpp"
#include "facet_media/requests.hpp"

namespace sv::facet_media {
namespace {

// Gives a distinct id of 17 characters for the indexes used here, long enough for admission.
std::string rid(int i) { return "request-" + std::to_string(100000 + i) + "-id"; }

TEST(MediaGates, QueueLimitCancelAndReleaseKeepTheCounters) {
  // Four jobs may run, and 32 is the bound on running and waiting jobs together: 4 permits and 28
  // waiters fill the gate, and the next caller is refused instead of queued.
  auto gate = std::make_shared<JobGate>(4, 32);
  std::atomic<bool> no{false};
  std::vector<JobPermit> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::move(acquire_job_permit(gate, no).value()));
  std::vector<std::shared_ptr<std::atomic<bool>>> flags;
  std::vector<std::thread> waiters;
  std::atomic<int> cancelled{0};
  for (int i = 0; i < 28; ++i) {
    flags.push_back(std::make_shared<std::atomic<bool>>(false));
    // The lambda copies the shared pointer. A reference to the element would dangle once a later
    // push_back moves the vector's storage.
    waiters.emplace_back([&, f = flags.back()] {
      auto p = acquire_job_permit(gate, *f);
      if (!p && p.error() == kCancelled) cancelled++;
    });
  }
  while (gate->waiting() < 28) std::this_thread::yield();
  // This call must come after all 28 waiters are counted. With a place still free it would queue
  // itself and block, because its cancel flag is never set.
  auto full = acquire_job_permit(gate, no);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), kQueueLimit);
  // A cancelled waiter leaves promptly although no permit is returned.
  auto t0 = std::chrono::steady_clock::now();
  flags[0]->store(true);
  while (gate->waiting() > 27) std::this_thread::yield();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  auto again = std::make_shared<std::atomic<bool>>(false);
  // The late waiter can bring the count back to 28 only if the cancelled one gave up its place in
  // the queue. Its result is dropped, so it does not count in the total of 28 cancellations below.
  std::thread late([&] { (void)acquire_job_permit(gate, *again); });
  while (gate->waiting() < 28) std::this_thread::yield();
  again->store(true);
  late.join();
  // The flags are set while the four permits are still held, so each waiter ends by cancellation
  // and none by getting a permit.
  for (auto& f : flags) f->store(true);
  for (auto& w : waiters) w.join();
  EXPECT_EQ(cancelled.load(), 28);
  EXPECT_EQ(gate->waiting(), 0u);
  held.clear();
  EXPECT_EQ(gate->active(), 0u);
  // A cancelled job never takes a free permit; a spare release stays at 0.
  std::atomic<bool> yes{true};
  // All four places are free at this point, so the refusal comes from the flag alone.
  auto refused = acquire_job_permit(gate, yes);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kCancelled);
  JobPermit spare = std::move(acquire_job_permit(gate, no).value());
  spare.release();
  // The second release, and the destructor after it, must not subtract again; the counter would
  // otherwise fall below the number of permits really held.
  spare.release();
  EXPECT_EQ(gate->active(), 0u);
}

TEST(MediaGates, FiveHashJobsOneHashesThreeWaitOneQueuesAtTheSharedGate) {
  FacetMediaState s;
  std::atomic<bool> stop{false};
  std::atomic<int> hashing{0};
  std::vector<std::thread> jobs;
  for (int i = 0; i < 5; ++i) {
    jobs.emplace_back([&] {
      // A job takes its shared permit first and keeps it while it waits at the hash gate. One
      // hashing and three waiting jobs therefore occupy all four shared places, and the fifth job
      // waits at the shared gate.
      auto p = acquire_job_permits(s.shared_gate, s.hash_gate, stop);
      if (!p) return;
      hashing++;
      while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  // The threads arrive in any order, so the exact counts mean something only once all five stand
  // at their final place.
  while (s.shared_gate->active() + s.shared_gate->waiting() < 5 || s.hash_gate->active() < 1 ||
         s.hash_gate->waiting() < 3) {
    std::this_thread::yield();
  }
  EXPECT_EQ(hashing.load(), 1);
  EXPECT_EQ(s.shared_gate->active(), 4u);
  EXPECT_EQ(s.shared_gate->waiting(), 1u);
  EXPECT_EQ(s.probe_gate->active(), 0u);
  // The one flag ends the hashing job's loop and cancels the four waiting ones. The jobs that
  // waited at the hash gate must also give back their shared permits for the sum to reach zero.
  stop.store(true);
  for (auto& j : jobs) j.join();
  EXPECT_EQ(s.shared_gate->active() + s.hash_gate->active(), 0u);
}

TEST(MediaRequests, AdmissionChecksTokenConflictAndRevocation) {
  FacetMediaState s;
  // The bad ids are one too short, one too long, one with a forbidden character and one with a
  // two-byte UTF-8 letter.
  for (const std::string& bad : {std::string(15, 'a'), std::string(161, 'a'), std::string("request.id.with.dots"),
                                 std::string("r\xc3\xa9quest-0123456789")}) {
    auto q = admit_media_request(s, bad, "session-aaaaaaaaaaaa", "main");
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error(), kInvalidRequest);
  }
  auto q = admit_media_request(s, rid(1), "session-aaaaaaaaaaaa", "main");
  ASSERT_TRUE(q.ok());
  // Session and view both differ, and the id is still refused: while a request is registered, its
  // id is taken for every owner.
  auto again = admit_media_request(s, rid(1), "session-bbbbbbbbbbbb", "other");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kRequestConflict);
  revoke_media_authority_session(s, "session-cccccccccccc");
  auto revoked = admit_media_request(s, rid(2), "session-cccccccccccc", "main");
  ASSERT_FALSE(revoked.ok());
  EXPECT_EQ(revoked.error(), kAuthorityRevoked);
  // After 512 newer revocations the oldest is admissible again.
  for (int i = 0; i < 512; ++i) revoke_media_authority_session(s, "other-session-" + std::to_string(i));
  EXPECT_TRUE(admit_media_request(s, rid(3), "session-cccccccccccc", "main").ok());
}

TEST(MediaRequests, CancellationBeforeAdmissionAndAfterSettlement) {
  FacetMediaState s;
  const std::string S = "session-aaaaaaaaaaaa";
  // Unknown id: "signalled", remembered once, and it cancels the matching admission only.
  for (int i = 0; i < 2; ++i) {
    auto c = cancel_media_request(s, rid(1), S, "main");
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(std::get<std::string>(*c), "signalled");
  }
  // The second cancellation repeats the first, so one entry remains. Retries by a client do not
  // fill the bounded memory.
  EXPECT_EQ(s.registry.pending_cancellations.size(), 1u);
  auto other = admit_media_request(s, rid(1), "session-bbbbbbbbbbbb", "main");
  ASSERT_TRUE(other.ok());
  // The remembered cancellation belongs to the session that sent it. Another session using the
  // same id starts uncancelled and does not use up the entry.
  EXPECT_FALSE((*other)->cancel->load());
  // Settling frees the id; without it the next admission would be a conflict.
  settle_media_request(s, rid(1), *other);
  auto mine = admit_media_request(s, rid(1), S, "main");
  ASSERT_TRUE(mine.ok());
  // The request starts out cancelled, so a job that checks its flag stops before doing any work,
  // even though the cancel message overtook the request.
  EXPECT_TRUE((*mine)->cancel->load());
  settle_media_request(s, rid(1), *mine);
  auto late = cancel_media_request(s, rid(1), S, "main");
  EXPECT_EQ(std::get<std::string>(*late), "already_settled");
  // Settled requests are remembered with their owner, so another view is told the id is not found.
  auto foreign = cancel_media_request(s, rid(1), S, "other-view");
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error(), kRequestNotFound);
  // 128 later settlements push the memory out.
  for (int i = 0; i < 128; ++i) {
    auto q = admit_media_request(s, rid(1000 + i), S, "main");
    settle_media_request(s, rid(1000 + i), *q);
  }
  // Once forgotten, the id looks like one not yet admitted, so the answer is "signalled" again.
  auto forgotten = cancel_media_request(s, rid(1), S, "main");
  EXPECT_EQ(std::get<std::string>(*forgotten), "signalled");
  // A registered request of another owner is not touched.
  auto running = admit_media_request(s, rid(7), S, "main");
  auto stranger = cancel_media_request(s, rid(7), "session-zzzzzzzzzzzz", "main");
  EXPECT_EQ(stranger.error(), kRequestNotFound);
  EXPECT_FALSE((*running)->cancel->load());
  // A settlement with a request that no longer holds the id changes nothing.
  auto impostor = std::make_shared<MediaRequest>();
  settle_media_request(s, rid(7), impostor);
  // Settlement compares the request object and not just the id. A late settlement from an earlier
  // use of an id thus cannot remove the request that holds it now.
  EXPECT_EQ(s.registry.requests.count(rid(7)), 1u);
}

TEST(MediaRequests, ThumbnailRequestsShareAJobUntilBothAreCancelled) {
  FacetMediaState s;
  const std::string S = "session-aaaaaaaaaaaa";
  auto a = admit_thumbnail_request(s, rid(1), S, "main", "key", ThumbnailParams{});
  auto b = admit_thumbnail_request(s, rid(2), S, "main", "key", ThumbnailParams{});
  ASSERT_TRUE(a.ok() && b.ok());
  // Exactly one of the requests sharing a job sees created, which tells that caller to run it; the
  // others only wait for the outcome.
  EXPECT_TRUE(a->created);
  EXPECT_FALSE(b->created);
  EXPECT_EQ(a->job, b->job);
  ASSERT_TRUE(cancel_media_request(s, rid(1), S, "main").ok());
  // One cancelled request must not stop work that another still waits for. The job drains only
  // when the last of its requests is cancelled.
  EXPECT_FALSE(a->job->draining.load());
  ASSERT_TRUE(cancel_media_request(s, rid(2), S, "main").ok());
  EXPECT_TRUE(a->job->draining.load());
  // A draining job is on its way to stopping, so a new request is refused instead of being
  // attached to it.
  auto c = admit_thumbnail_request(s, rid(3), S, "main", "key", ThumbnailParams{});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), kJobDraining);
  // The job ends; after one request settles with the outcome stored the key is free.
  publish_thumbnail_outcome(*a->job, code(kCancelled));
  // The outcome has to be stored before this call. The key then becomes free at the first
  // settlement, although the second request has not settled yet.
  settle_media_request(s, rid(1), a->request);
  EXPECT_EQ(s.registry.thumbnail_jobs.count("key"), 0u);
  auto d = admit_thumbnail_request(s, rid(4), S, "main", "key", ThumbnailParams{});
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->created);
}

TEST(MediaRequests, RevocationCancelsWaitsForSettlementAndHandles) {
  auto s = std::make_shared<FacetMediaState>();
  const std::string S = "session-aaaaaaaaaaaa";
  auto q = admit_media_request(*s, rid(1), S, "main");
  MediaLease lease;
  lease.authority_session_id = S;
  lease.webview_label = "main";
  lease.file = SourcePath{"/x", "y"};
  {
    std::lock_guard<std::mutex> g(s->registry_mu);
    s->registry.leases.emplace("lease-0123456789abcdef", lease);
    // The handle is counted here by hand, because constructing a MediaHandle does not count it;
    // its destructor takes the 10 bytes and the handle off again.
    count_media_handle(s->registry, lease, 10);
  }
  auto handle = std::make_unique<MediaHandle>(s, lease, 10);
  std::atomic<bool> done{false};
  // Revocation blocks until the session's requests are settled and its handles are gone, so it
  // needs its own thread; called here it would wait for steps this thread has yet to take.
  std::thread revoker([&] {
    revoke_media_authority(*s, S);
    done.store(true);
  });
  while (!(*q)->cancel->load()) std::this_thread::yield();
  // The cancel flag shows that the revocation has begun. The pause gives it time to return too
  // early; a slow machine can hide such an error but cannot make a correct run fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load());
  settle_media_request(*s, rid(1), *q);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load()) << "a live handle of the session holds the revocation";
  handle.reset();
  revoker.join();
  std::lock_guard<std::mutex> g(s->registry_mu);
  EXPECT_TRUE(s->registry.leases.empty());
  // The lease has left the registry but is remembered with its view, which is what lets the
  // handlers answer 410.
  EXPECT_TRUE(is_revoked_lease(s->registry, "lease-0123456789abcdef", "main"));
  EXPECT_EQ(s->registry.live_handles, 0u);
  EXPECT_EQ(s->registry.reserved_bytes, 0u);
}

TEST(MediaRequests, HandleReleaseNeverGoesBelowZero) {
  auto s = std::make_shared<FacetMediaState>();
  MediaLease lease;
  lease.authority_session_id = "s";
  // This lease is not counted before its handle is made, so the destructor has 1000 bytes and one
  // handle to take from counters that are already zero. They must stay there instead of wrapping
  // around.
  lease.file = SourcePath{"/x", "y"};
  { MediaHandle h(s, lease, 1000); }
  EXPECT_EQ(s->registry.reserved_bytes, 0u);
  EXPECT_EQ(s->registry.live_handles, 0u);
  EXPECT_TRUE(s->registry.session_handles.empty());
}

// Random admit / cancel / settle / revoke from 16 threads (run it under TSan too).
TEST(MediaRequests, StressOfAdmitCancelSettleAndRevokeEndsWithEverythingAtZero) {
  auto s = std::make_shared<FacetMediaState>();
  std::vector<std::thread> threads;
  // The shared counter gives each iteration its own id, so an admission cannot fail through a
  // conflict.
  std::atomic<int> next{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      // The fixed seed repeats the random sequence of each thread, but the interleaving of threads
      // still varies from run to run.
      std::mt19937 rng(t);
      for (int i = 0; i < 300; ++i) {
        // With only six sessions, the threads keep meeting each other's requests and revocations.
        std::string session = "session-" + std::to_string(1000000000 + rng() % 6);
        std::string id = rid(next.fetch_add(1));
        switch (rng() % 4) {
          case 0: {  // a job that holds the gates until cancelled or done
            auto q = admit_media_request(*s, id, session, "main");
            if (!q) break;
            auto permits = acquire_job_permits(s->shared_gate, s->probe_gate, *(*q)->cancel);
            if (permits) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
            // The request is settled even when no permit was obtained. An unsettled one would keep
            // a revocation of its session waiting, and the final join would hang.
            settle_media_request(*s, id, *q);
            break;
          }
          case 1: {
            auto a = admit_thumbnail_request(*s, id, session, "main", "key-" + std::to_string(rng() % 3),
                                             ThumbnailParams{});
            if (!a) break;
            // The creator has to publish before it waits. Otherwise it and all requests that
            // joined the job would wait for an outcome that nobody stores.
            if (a->created) publish_thumbnail_outcome(*a->job, code(kCancelled));
            (void)await_thumbnail_outcome(*a->job);
            settle_media_request(*s, id, a->request);
            break;
          }
          case 2: {
            // The id ranges from 0 to the next one to be handed out, so a cancellation may hit a
            // running, settled, foreign or not yet admitted request.
            auto c = cancel_media_request(*s, rid(rng() % (next.load() + 1)), session, "main");
            if (c && std::holds_alternative<std::shared_ptr<MediaRequest>>(*c)) {
              // Waiting here cannot deadlock: this thread has settled its own requests in earlier
              // iterations, and the one it waits for is settled by another thread.
              await_request_settled(*std::get<std::shared_ptr<MediaRequest>>(*c));
            }
            break;
          }
          default:
            // About one iteration in 32 revokes, some 150 of the 4800 in all, which leaves the
            // other operations room to run between revocations.
            if (rng() % 8 == 0) revoke_media_authority(*s, session);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(s->shared_gate->active() + s->shared_gate->waiting(), 0u);
  EXPECT_EQ(s->probe_gate->active() + s->probe_gate->waiting(), 0u);
  std::lock_guard<std::mutex> g(s->registry_mu);
  EXPECT_TRUE(s->registry.requests.empty());
  EXPECT_TRUE(s->registry.thumbnail_jobs.empty());
  EXPECT_EQ(s->registry.live_handles, 0u);
}

}  // namespace
}  // namespace sv::facet_media
