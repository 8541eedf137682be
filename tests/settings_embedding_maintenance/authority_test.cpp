/*
 * Drives the maintenance authority calls in process and checks the code each one answers, together
 * with the phase, bindings and ticket left behind. A runtime start sets the epoch, finish_rebind
 * ties a Vault id and path to it, and later commands are checked against that context and against
 * the open store. Both sides live in the fixture's auth_ and emb_, which the tests also set
 * directly to reach states that commands alone would not give. Order matters: the store is opened
 * before bind, because finish_rebind looks at it to choose between Ready and AwaitingStore.
 */
#include <limits>
#include <thread>

#include "embedding_local/open.hpp"
#include "facet_foundation/vault_identity.hpp"
#include "fixture.hpp"
#include "platform/fault_env.hpp"

namespace sv::settings_embedding_maintenance::testing {
namespace {

// The accepted forms are hyphenated, bare digits, braced and urn:uuid, and letter case does not
// matter. The forms do not combine, so a urn prefix around braces is refused, as are a leading
// blank, a lone opening brace and a hyphen that is one place off.
TEST(UuidText, AcceptsTheFourFormsOnly) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b", true},
      {"6F1C2A7E-3B4D-4E5F-8A9B-0C1D2E3F4A5B", true},
      {"6f1c2a7e3b4d4e5f8a9b0c1d2e3f4a5b", true},
      {"{6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b}", true},
      {"urn:uuid:6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b", true},
      {"", false},
      {"runtime-1", false},
      {"6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5", false},
      {"6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5g", false},
      {"6f1c2a7e-3b4d4-e5f-8a9b-0c1d2e3f4a5b", false},
      {"{6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b", false},
      {"urn:uuid:{6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b}", false},
      {" 6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parses_as_uuid(c.text), c.ok) << c.text;
}

// Comparison goes by whole components and keeps letter case. "/vault/a.md" starts with the text
// "/v" but is not under it, and a backslash does not separate components. For "/v/../etc/passwd" a
// bare match of leading components would say yes, so ".." has to be handled on its own.
TEST(PathRelations, EqualAndUnderByComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
    // Equal paths count as under each other, so a Vault's root lies under itself.
    bool a_under_b;
  } cases[] = {
      {"/v", "/v", true, true},
      {"/v/", "/v", true, true},
      {"/v//./", "/v", true, true},
      {"/V", "/v", false, false},
      {"/v/a.md", "/v", false, true},
      {"/vault/a.md", "/v", false, false},
      {"/v/../etc/passwd", "/v", false, false},
      {"v/a.md", "/v", false, false},
      {"/v\\a.md", "/v", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " | " << c.b;
    EXPECT_EQ(path_under(c.a, c.b), c.a_under_b) << c.a << " | " << c.b;
  }
}

TEST_F(AuthorityTest, EverythingBeforeAStartIsUnavailable) {
  // A store is open here, so the answers below come from the missing authority and not from a
  // missing store.
  open_plain(va_);
  auto t = token(kEpoch, "id-a", 0);
  const std::string f = va_ + "/a.md";
  EXPECT_EQ(code(maintenance_begin_rebind(auth_, kEpoch, 1)), kUnavailable);
  EXPECT_EQ(code(maintenance_finish_rebind(auth_, emb_, t, va_)), kUnavailable);
  EXPECT_EQ(code(maintenance_index_status(auth_, t)), kUnavailable);
  EXPECT_EQ(code(maintenance_clear_stat(auth_, emb_, t)), kUnavailable);
  EXPECT_EQ(code(maintenance_record_stat_native(env, auth_, emb_, t, f, "h")), kUnavailable);
  EXPECT_EQ(code(maintenance_upsert(auth_, emb_, t, record(f), false)), kUnavailable);
  EXPECT_EQ(code(maintenance_check_skip(auth_, emb_, t, f, "h")), kUnavailable);
  EXPECT_EQ(code(maintenance_plan_scan(env, auth_, emb_, t, {f})), kUnavailable);
  EXPECT_EQ(code(maintenance_open_check(auth_, emb_, t)), kUnavailable);
  // This call returns nothing, so its effect is read from the state: marking an empty authority
  // must not create one.
  maintenance_mark_unavailable(auth_, kEpoch);
  EXPECT_FALSE(auth_.authority.has_value());
  // A successful open check closes the store, so a store that is still open shows the refused
  // check stopped before that step.
  EXPECT_TRUE(emb_.store) << "no check closed the store";
}

TEST_F(AuthorityTest, StartKeepsTheEpochTextAndRefusesNonUuids) {
  ASSERT_EQ(code(maintenance_start_runtime(auth_, kEpoch)), "ok");
  EXPECT_EQ(code(maintenance_start_runtime(auth_, "not-a-uuid")), kUnavailable);
  EXPECT_EQ(auth_.authority->runtime_epoch, kEpoch) << "a refused start leaves the authority";
  // Braces make a valid UUID but another string. Epochs are compared as text, so the same UUID
  // without braces does not match.
  const std::string braced = std::string("{") + kEpoch2 + "}";
  ASSERT_EQ(code(maintenance_start_runtime(auth_, braced)), "ok");
  EXPECT_EQ(code(maintenance_begin_rebind(auth_, kEpoch2, 1)), kStale) << "the exact text is the epoch";
  // Generation 1 is accepted because the braced start set up a new authority that counts from 0.
  EXPECT_EQ(code(maintenance_begin_rebind(auth_, braced, 1)), "ok");
}

TEST_F(AuthorityTest, GenerationsAdvanceByOneAndHoldAtTheTop) {
  ASSERT_EQ(code(maintenance_start_runtime(auth_, kEpoch)), "ok");
  struct Step {
    uint64_t gen;
    std::string_view code;
  } steps[] = {{0, kStale}, {1, "ok"}, {1, kStale}, {3, kStale}, {2, "ok"}};
  // A start leaves the generation at 0, so 0 is refused and 1 accepted. The second 1 is a repeat
  // and 3 would skip 2. That 2 then passes shows refused calls leave the generation as it was.
  for (const auto& s : steps) EXPECT_EQ(code(maintenance_begin_rebind(auth_, kEpoch, s.gen)), s.code) << s.gen;
  // Generation 3 would be the next one, so the epoch alone causes the refusal.
  EXPECT_EQ(code(maintenance_begin_rebind(auth_, kEpoch2, 3)), kStale) << "another epoch";
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  // The field is set by hand because no test could count this far through the command.
  auth_.authority->context_generation = top - 1;
  EXPECT_EQ(code(maintenance_begin_rebind(auth_, kEpoch, top)), "ok");
  // From top - 1 the next value is top. After that the sum stays at top and does not wrap, so top
  // is accepted again, while 0, the wrapped value, is refused on the next line.
  EXPECT_EQ(code(maintenance_begin_rebind(auth_, kEpoch, top)), "ok") << "the sum holds at the largest value";
  EXPECT_EQ(code(maintenance_begin_rebind(auth_, kEpoch, 0)), kStale);
}

TEST_F(AuthorityTest, SecondStartMakesOldTokensStale) {
  open_plain(va_);
  bind(va_);
  auto old = token(kEpoch, "id-a", 0);
  EXPECT_EQ(code(maintenance_clear_stat(auth_, emb_, old)), "ok");
  // The new authority also starts at generation 0, the number in the old token, so the generation
  // alone could not tell the two apart.
  ASSERT_EQ(code(maintenance_start_runtime(auth_, kEpoch2)), "ok");
  EXPECT_EQ(code(maintenance_clear_stat(auth_, emb_, old)), kStale);
  EXPECT_EQ(code(maintenance_index_status(auth_, old)), kStale);
}

TEST_F(AuthorityTest, FinishRebindReadyOnlyWhenTheOpenStoreServesThePath) {
  open_plain(va_);
  ASSERT_EQ(code(maintenance_start_runtime(auth_, kEpoch)), "ok");
  auto t = token(kEpoch, "id-a", 0);
  // The path is compared by components but stored as it was given, so the odd spelling still
  // matches the open store and reappears in bound_vault_path.
  ASSERT_EQ(code(maintenance_finish_rebind(auth_, emb_, t, va_ + "//./")), "ok") << "no begin_rebind needed";
  EXPECT_EQ(auth_.authority->phase, MaintenanceBindPhase::Ready);
  EXPECT_EQ(auth_.authority->bound_vault_path, va_ + "//./");
  EXPECT_EQ(code(maintenance_check_skip(auth_, emb_, t, va_ + "/a.md", "h")), "ok");
  // The same token may bind again without a new generation. The open store still serves A, so
  // binding B has to wait for a store.
  ASSERT_EQ(code(maintenance_finish_rebind(auth_, emb_, t, vb_)), "ok");
  EXPECT_EQ(auth_.authority->phase, MaintenanceBindPhase::AwaitingStore);
  EXPECT_EQ(code(maintenance_check_skip(auth_, emb_, t, vb_ + "/a.md", "h")), kStale);
  EXPECT_EQ(code(maintenance_index_status(auth_, t)), "ok") << "the phase is not looked at";
  // A plain open of the bound Vault leaves the phase as it was.
  open_plain(vb_);
  // open_plain sets the store without telling the authority, so the phase is still AwaitingStore.
  // The next finish_rebind compares path and store again and moves it to Ready.
  EXPECT_EQ(code(maintenance_clear_stat(auth_, emb_, t)), kStale);
  ASSERT_EQ(code(maintenance_finish_rebind(auth_, emb_, t, vb_)), "ok");
  EXPECT_EQ(code(maintenance_clear_stat(auth_, emb_, t)), "ok");
  // A store serving another path than the bound one is stale even while ready.
  open_plain(va_);
  // The phase is still Ready with B bound, so this refusal comes from comparing the store's path
  // at the time of the call.
  EXPECT_EQ(code(maintenance_clear_stat(auth_, emb_, t)), kStale);
}

TEST_F(AuthorityTest, AnotherVaultIdIsStaleExceptForFinishWhichAdoptsIt) {
  open_plain(va_);
  bind(va_);
  auto other = token(kEpoch, "id-b", 0);
  const std::string f = va_ + "/a.md";
  EXPECT_EQ(code(maintenance_index_status(auth_, other)), kStale);
  EXPECT_EQ(code(maintenance_clear_stat(auth_, emb_, other)), kStale);
  EXPECT_EQ(code(maintenance_record_stat_native(env, auth_, emb_, other, f, "h")), kStale);
  EXPECT_EQ(code(maintenance_upsert(auth_, emb_, other, record(f), false)), kStale);
  EXPECT_EQ(code(maintenance_check_skip(auth_, emb_, other, f, "h")), kStale);
  EXPECT_EQ(code(maintenance_plan_scan(env, auth_, emb_, other, {f})), kStale);
  // The refused check leaves the store open, and the finish_rebind below depends on that to reach
  // Ready.
  EXPECT_EQ(code(maintenance_open_check(auth_, emb_, other)), kStale);
  // finish_rebind sets the Vault id instead of comparing it; epoch and generation must still
  // match. Afterwards "id-a" is the stale one.
  ASSERT_EQ(code(maintenance_finish_rebind(auth_, emb_, other, va_)), "ok");
  EXPECT_EQ(code(maintenance_clear_stat(auth_, emb_, other)), "ok");
  EXPECT_EQ(code(maintenance_clear_stat(auth_, emb_, token(kEpoch, "id-a", 0))), kStale);
}

TEST_F(AuthorityTest, PathsOutsideTheBoundVaultWriteAndScanNothing) {
  open_plain(va_);
  bind(va_);
  auto t = token(kEpoch, "id-a", 0);
  const std::string in = va_ + "/a.md";
  // The three paths are a file in the other Vault, a folder whose name merely begins with A's
  // name, and a path that starts in A and leaves it through "..".
  for (const std::string& out : {vb_ + "/a.md", va_ + "x/a.md", va_ + "/../B/a.md"}) {
    SCOPED_TRACE(out);
    EXPECT_EQ(code(maintenance_upsert(auth_, emb_, t, record(out), false)), kStale);
    EXPECT_EQ(code(maintenance_upsert_chunked(auth_, emb_, t, base(out), {chunk({1, 0})})), kStale);
    EXPECT_EQ(code(maintenance_record_stat_native(env, auth_, emb_, t, out, "h")), kStale);
    EXPECT_EQ(code(maintenance_check_skip(auth_, emb_, t, out, "h")), kStale);
    // A new FaultEnv for each path starts its call count at zero.
    platform::FaultEnv fenv(env);
    // The outside path comes last, so a scan that checked each path just before its stat would
    // already have counted calls for the first two.
    EXPECT_EQ(code(maintenance_plan_scan(fenv, auth_, emb_, t, {in, in, out})), kStale);
    EXPECT_EQ(fenv.calls(platform::Op::Stat), 0) << "checked before any work";
  }
  auto health = embedding_local::embedding_store_health(*emb_.store);
  ASSERT_TRUE(health.ok());
  // One count covers the write attempts of all three rounds.
  EXPECT_EQ(health->record_count, 0u);
  // The same record with an inside path goes through, so the refusals above were due to the path
  // and not to the record.
  auto up = maintenance_upsert(auth_, emb_, t, record(in), false);
  ASSERT_TRUE(up.ok()) << up.error();
  EXPECT_EQ(up->outcome, EmbeddingOutcomeKind::Embedded);
  auto skip = maintenance_check_skip(auth_, emb_, t, in, "h");
  ASSERT_TRUE(skip.ok());
  // The upsert stored content hash "h" for this file, so the same hash now means the work can be
  // skipped.
  EXPECT_TRUE(*skip);
}

TEST_F(AuthorityTest, StoreFailureIsOperationFailed) {
  open_plain(va_);
  bind(va_);
  // The token and path are good and the chunk list is empty, so the refusal comes from the store
  // step and gets its own code instead of the stale one.
  EXPECT_EQ(code(maintenance_upsert_chunked(auth_, emb_, token(kEpoch, "id-a", 0), base(va_ + "/a.md"), {})),
            kOperationFailed);
}

TEST_F(AuthorityTest, MarkUnavailableMakesTheEpochStaleUntilANewStart) {
  open_plain(va_);
  bind(va_);
  auto t = token(kEpoch, "id-a", 0);
  maintenance_mark_unavailable(auth_, kEpoch2);
  EXPECT_EQ(code(maintenance_index_status(auth_, t)), "ok") << "another epoch changes nothing";
  maintenance_mark_unavailable(auth_, kEpoch);
  EXPECT_EQ(code(maintenance_index_status(auth_, t)), kStale);
  EXPECT_EQ(code(maintenance_clear_stat(auth_, emb_, t)), kStale);
  // Generation 1 would be the next one, so the mark is what refuses it.
  EXPECT_EQ(code(maintenance_begin_rebind(auth_, kEpoch, 1)), kStale);
  EXPECT_EQ(code(maintenance_finish_rebind(auth_, emb_, t, va_)), kStale);
  EXPECT_EQ(auth_.authority->bound_vault_path, va_) << "bindings stay";
  // Starting again with the same epoch text lifts the mark. The generation is back at 0, so the
  // old token fits again.
  ASSERT_EQ(code(maintenance_start_runtime(auth_, kEpoch)), "ok");
  EXPECT_EQ(code(maintenance_finish_rebind(auth_, emb_, t, va_)), "ok");
}

TEST_F(AuthorityTest, GuardedOpenCommitsOnlyWithItsOwnTicket) {
  open_plain(va_);
  bind(va_);
  auto t = token(kEpoch, "id-a", 0);
  auto ticket = maintenance_open_check(auth_, emb_, t);
  ASSERT_TRUE(ticket.ok());
  EXPECT_FALSE(emb_.store) << "the check closes the open store";
  EXPECT_EQ(auth_.authority->phase, MaintenanceBindPhase::AwaitingStore);
  // A refused commit does not use up the ticket: after two refusals the same ticket still works
  // below.
  EXPECT_EQ(code(maintenance_open_commit(auth_, emb_, t, "another-ticket", store_for(va_))), kStale);
  EXPECT_EQ(code(maintenance_open_commit(auth_, emb_, t, *ticket, store_for(vb_))), kStale) << "not the bound Vault";
  EXPECT_FALSE(emb_.store);
  // The trailing slash shows that the new store's path is compared by components too.
  ASSERT_EQ(code(maintenance_open_commit(auth_, emb_, t, *ticket, store_for(va_ + "/"))), "ok");
  EXPECT_EQ(auth_.authority->phase, MaintenanceBindPhase::Ready);
  EXPECT_FALSE(auth_.authority->open_ticket);
  EXPECT_EQ(code(maintenance_clear_stat(auth_, emb_, t)), "ok");
  EXPECT_EQ(code(maintenance_open_commit(auth_, emb_, t, *ticket, store_for(va_))), kStale) << "used once";
}

// Each change spoils the commit in its own way. finish_rebind keeps epoch, id and generation, so
// just the ticket is lost; begin_rebind moves the generation from 0 to 1; the mark shuts the
// epoch.
TEST_F(AuthorityTest, ContextChangeBetweenCheckAndCommitLeavesNoStoreOpen) {
  struct Case {
    const char* name;
    std::function<void()> between;
  } cases[] = {
      {"finish_rebind", [this] { (void)maintenance_finish_rebind(auth_, emb_, token(kEpoch, "id-a", 0), va_); }},
      {"begin_rebind", [this] { (void)maintenance_begin_rebind(auth_, kEpoch, 1); }},
      {"mark_unavailable", [this] { maintenance_mark_unavailable(auth_, kEpoch); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round ends with no store open and a changed authority, so both are set up
    // again.
    open_plain(va_);
    bind(va_);
    auto ticket = maintenance_open_check(auth_, emb_, token(kEpoch, "id-a", 0));
    ASSERT_TRUE(ticket.ok());
    c.between();
    EXPECT_EQ(code(maintenance_open_commit(auth_, emb_, token(kEpoch, "id-a", 0), *ticket, store_for(va_))), kStale);
    EXPECT_FALSE(emb_.store);
  }
}

// The guarded open through embedding_open_vault's worker: identity first, then
// the gate's two halves around the open.
TEST_F(AuthorityTest, EmbeddingOpenWorkerRunsTheGate) {
  const std::string data = tmp_ + "/appdata";
  // The id is resolved with the same data folder that the worker gets, so the token can carry the
  // id the worker will find.
  auto identity = resolve_vault_identity(env, va_, data);
  ASSERT_TRUE(identity.ok());
  const std::string id = identity->vault_id;
  // The open store serves B, which shows below whether a refused open closed it and whether the
  // good one replaced it.
  open_plain(vb_);
  ASSERT_EQ(code(maintenance_start_runtime(auth_, kEpoch)), "ok");
  ASSERT_EQ(code(maintenance_finish_rebind(auth_, emb_, token(kEpoch, id, 0), va_)), "ok");
  auto wrong = embedding_local::open_embedding_store_worker(env, emb_, va_, data, token(kEpoch, "id-x", 0), &auth_.gate);
  EXPECT_EQ(code(wrong), kStale);
  ASSERT_TRUE(emb_.store) << "another Vault id leaves the open store in place";
  auto stale = embedding_local::open_embedding_store_worker(env, emb_, va_, data, token(kEpoch, id, 1), &auth_.gate);
  EXPECT_EQ(code(stale), kStale);
  ASSERT_TRUE(emb_.store);
  auto ok = embedding_local::open_embedding_store_worker(env, emb_, va_, data, token(kEpoch, id, 0), &auth_.gate);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->vault_path, va_);
  ASSERT_TRUE(emb_.store);
  EXPECT_EQ(emb_.store->vault_root(), va_);
  // clear_stat needs the Ready phase, so this also shows that the commit half of the gate ran.
  EXPECT_EQ(code(maintenance_clear_stat(auth_, emb_, token(kEpoch, id, 0))), "ok");
}

// A read that overlaps a rebind: the rebind lands while the store is scanned
// (the scan holds only the embedding lock), so the second check drops the result.
TEST_F(AuthorityTest, ReadOverlappingABeginRebindIsStale) {
  open_plain(va_);
  bind(va_);
  const std::string f = va_ + "/a.md";
  platform::FaultEnv fenv(env);
  fenv.set_hook(platform::Op::Stat, platform::HookPoint::Before, [this](const std::string&) {
    // The rebind runs on its own thread and is joined, so it has finished before the stat goes on.
    // If the scan held a lock that begin_rebind needs, the join would never return.
    std::thread([this] { (void)maintenance_begin_rebind(auth_, kEpoch, 1); }).join();
  });
  EXPECT_EQ(code(maintenance_plan_scan(fenv, auth_, emb_, token(kEpoch, "id-a", 0), {f})), kStale);
  // This proves the hook ran and the rebind was accepted, so the stale answer came from the
  // overlap.
  EXPECT_EQ(auth_.authority->context_generation, 1u);
}

TEST_F(AuthorityTest, PoisonedLocksAreTakenOver) {
  open_plain(va_);
  bind(va_);
  for (auto* m : {&auth_.op_mu, &auth_.mu, &emb_.mu}) {
    try {
      // The throw unwinds while the guard is held, and that is what poisons the mutex. The catch
      // just keeps the test going.
      auto g = m->lock();
      throw 1;
    } catch (int) {
    }
  }
  EXPECT_EQ(code(maintenance_clear_stat(auth_, emb_, token(kEpoch, "id-a", 0))), "ok");
  // One command is enough to clear the flags of all three locks, so later callers do not meet the
  // poison again.
  EXPECT_FALSE(auth_.op_mu.is_poisoned() || auth_.mu.is_poisoned() || emb_.mu.is_poisoned());
}

}  // namespace
}  // namespace sv::settings_embedding_maintenance::testing
