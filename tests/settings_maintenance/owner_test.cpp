// The maintenance owner: caller checks, acquisition and take-over, the owner
// check of read/commit/release, commits against the stored revision, and a
// second process meeting the owner lock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "json/json.hpp"
#include "platform/fault_env.hpp"
#include "maintenance_fixture.hpp"

namespace sv::settings_maintenance {
namespace {

using namespace testing_support;

// Calls the owner functions directly against a store in a temporary folder and checks both the
// answer code and what is left behind. One state object stands for one running application, and
// the tests reuse it across calls, so a later call sees the owner that an earlier one set. A
// second state object or a forked child plays the competitor for the file lock. Receipts are
// committed only after an acquire, because the envelope must carry the installation id which that
// acquire stored in the state.
class Owner : public ::testing::Test {
 protected:
  std::string data() const { return tmp_ / "data"; }
  std::string store() const { return data() + "/settings/maintenance"; }
  AppDataDirFn app_data() const {
    return [d = data()]() -> Result<std::string, std::string> { return d; };
  }
  // Goes through the shared state, so two calls in one test are a repeat or a take-over, not two
  // applications.
  StoreResult<std::string> acquire(const std::string& epoch, std::string_view label = "main") {
    return acquire_maintenance_owner(env(), state_, label, epoch, app_data());
  }
  // The envelope in an acquire or read answer.
  static MaintenanceReceiptEnvelope envelope_in(const std::string& answer) {
    auto v = json::parse(answer);
    EXPECT_TRUE(v.ok());
    auto e = visit_receipt_envelope(*v->find("envelope"));
    EXPECT_TRUE(e.ok());
    return *e;
  }

  TempFolder tmp_;
  SettingsMaintenanceState state_;
};

TEST_F(Owner, CallerChecksComeFirst) {
  EXPECT_EQ(outcome(acquire(kEpochA, "settings")), "owner-busy");
  // Both the label and the epoch are bad here, and the answer shows that the window is checked
  // first.
  EXPECT_EQ(outcome(acquire("not-a-uuid", "settings")), "owner-busy");
  EXPECT_EQ(outcome(acquire("")), "invalid-payload");
  EXPECT_EQ(outcome(acquire("not-a-uuid")), "invalid-payload");
  EXPECT_TRUE(names_in(tmp_.path()).empty());  // nothing created
  EXPECT_EQ(outcome(read_maintenance_receipts(env(), state_, "main", kEpochA)), "owner-stale");
  EXPECT_EQ(outcome(commit_maintenance_receipts(env(), state_, "main", kEpochA, 0, envelope({}, 1, 1))),
            "owner-stale");
  EXPECT_EQ(outcome(release_maintenance_owner(env(), state_, "main", kEpochA)), "owner-stale");
  // There is still no owner, yet the answer is not owner-stale: the range of the base revision is
  // checked before ownership.
  EXPECT_EQ(outcome(commit_maintenance_receipts(env(), state_, "main", kEpochA, kNumberBound, envelope({}, 1, 1))),
            "invalid-payload");
}

TEST_F(Owner, FirstAcquireCreatesTheStore) {
  auto answer = acquire(kEpochA);
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto v = json::parse(*answer);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->find("status")->as_string(), "acquired");
  // The id is read from the answer because the store chooses it on first use.
  const std::string id = v->find("installationAuthorityId")->as_string();
  EXPECT_EQ(envelope_in(*answer), empty_receipt_envelope(id));
  auto names = names_in(store());
  // Sorting makes the comparison independent of the order in which the folder is listed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"installation.v1.json", "owner.lock", "receipts.v1.json"}));
  // The lock file stays empty; ownership is not recorded in its text.
  EXPECT_EQ(contents(store() + "/owner.lock"), "");

  // The same epoch again (owner.lock is not opened again), then a take-over by a
  // new epoch of the same window.
  platform::FaultEnv faults(env());
  // If the repeated acquire opened the lock file, this error would make it fail, so its success
  // shows that the lock already held is reused.
  faults.inject_path(platform::Op::Open, EIO, "owner.lock", 0, -1);
  EXPECT_TRUE(acquire_maintenance_owner(faults, state_, "main", kEpochA, app_data()).ok());
  ASSERT_TRUE(acquire(kEpochB).ok());
  EXPECT_EQ(outcome(read_maintenance_receipts(env(), state_, "main", kEpochA)), "owner-stale");
  EXPECT_EQ(read_maintenance_receipts(env(), state_, "main", kEpochB).ok(), true);
  // The epoch is the current one, so only the window label can cause this refusal.
  EXPECT_EQ(outcome(read_maintenance_receipts(env(), state_, "other", kEpochB)), "owner-busy");
}

TEST_F(Owner, CommitsBuildOnTheStoredRevision) {
  ASSERT_TRUE(acquire(kEpochA).ok());
  const std::string id = state_.owner->installation_authority_id;
  // A fresh store is at revision 0 with next sequence 1. The first commit therefore names base 0,
  // carries revision 1, uses sequence 1 for its receipt and moves the next sequence to 2.
  const auto first = envelope({queued(1, 1)}, 1, 2, id);
  auto committed = commit_maintenance_receipts(env(), state_, "main", kEpochA, 0, first);
  ASSERT_TRUE(committed.ok()) << committed.error();
  EXPECT_EQ(*committed, write_commit_receipts_response(first));
  auto read = read_maintenance_receipts(env(), state_, "main", kEpochA);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(envelope_in(*read), first);

  const auto second = envelope({moved(queued(1, 1), "running", 2)}, 2, 3, id);
  // The store is now at revision 1, so base 0 is out of date even though the envelope itself would
  // follow correctly.
  EXPECT_EQ(outcome(commit_maintenance_receipts(env(), state_, "main", kEpochA, 0, second)), "revision-conflict");
  // The base is right this time; the epoch constant merely serves as the id of a different
  // installation.
  EXPECT_EQ(outcome(commit_maintenance_receipts(env(), state_, "main", kEpochA, 1, envelope({}, 2, 2, kEpochB))),
            "invalid-payload");
  auto wrong_schema = second;
  wrong_schema.schema = "x";
  // A validation code other than invalid-payload reaches the caller unchanged.
  EXPECT_EQ(outcome(commit_maintenance_receipts(env(), state_, "main", kEpochA, 1, wrong_schema)),
            "receipt-store-corrupt");
  // Another runtime may not finish this runtime's receipt.
  ASSERT_TRUE(acquire(kEpochB).ok());
  // The receipt still belongs to the first epoch, and moving queued to running is reserved for the
  // runtime that created it.
  EXPECT_EQ(outcome(commit_maintenance_receipts(env(), state_, "main", kEpochB, 1, second)), "invalid-payload");
  EXPECT_EQ(outcome(commit_maintenance_receipts(env(), state_, "main", kEpochA, 1, second)), "owner-stale");
  // Neither the take-over nor the refused commits changed the stored receipts.
  EXPECT_EQ(envelope_in(*read_maintenance_receipts(env(), state_, "main", kEpochB)), first);
}

TEST_F(Owner, ReleaseAndAcquireAgain) {
  ASSERT_TRUE(acquire(kEpochA).ok());
  const std::string id = state_.owner->installation_authority_id;
  // A release with the wrong epoch must leave the owner in place, which the successful release
  // after it confirms.
  EXPECT_EQ(outcome(release_maintenance_owner(env(), state_, "main", kEpochB)), "owner-stale");
  EXPECT_EQ(*release_maintenance_owner(env(), state_, "main", kEpochA), "{\"ok\":true}");
  EXPECT_EQ(outcome(release_maintenance_owner(env(), state_, "main", kEpochA)), "owner-stale");
  // A second state of this process (another open of owner.lock) now gets the lock.
  SettingsMaintenanceState other;
  // This succeeds only if the release also let go of the file lock, and the same id afterwards
  // shows that the store was reopened, not created anew.
  auto again = acquire_maintenance_owner(env(), other, "main", kEpochB, app_data());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(other.owner->installation_authority_id, id);
  // While `other` owns the store, this state's acquire meets the file lock.
  EXPECT_EQ(outcome(acquire(kEpochA)), "owner-busy");
  // A refused acquire must not leave a half-set owner in the state.
  EXPECT_FALSE(state_.owner.has_value());
}

TEST_F(Owner, OwnerLockThatIsAFolder) {
  // A folder cannot be opened as the lock file. The answer must differ from owner-busy, which
  // means that someone else holds the lock.
  ASSERT_TRUE(platform::mkdirs(env(), store() + "/owner.lock").ok());
  EXPECT_EQ(outcome(acquire(kEpochA)), "receipt-store-unreadable");
  EXPECT_FALSE(state_.owner.has_value());
  // A failed lookup of the data folder yields the same fixed code, and its own text is not passed
  // on.
  EXPECT_EQ(outcome(acquire_maintenance_owner(env(), state_, "main", kEpochA,
                                              [] { return Result<std::string, std::string>(fail(std::string("x"))); })),
            "receipt-store-unreadable");
}

TEST_F(Owner, PoisonedStateRefusesEveryCommand) {
  ASSERT_TRUE(acquire(kEpochA).ok());
  try {
    auto guard = state_.mu.lock();
    // Throwing while the guard is alive unwinds through it, which is what marks the mutex as
    // poisoned.
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(outcome(acquire(kEpochA)), "receipt-store-unreadable");
  EXPECT_EQ(outcome(read_maintenance_receipts(env(), state_, "main", kEpochA)), "receipt-store-unreadable");
  // Release reports the poisoned state with a write code, whereas acquire and read use the
  // unreadable code.
  EXPECT_EQ(outcome(release_maintenance_owner(env(), state_, "main", kEpochA)), "receipt-write-failed");
  EXPECT_TRUE(state_.owner.has_value());
}

// A second process of the application meets the first one's owner lock.
TEST_F(Owner, SecondProcessIsBusyUntilTheFirstReleases) {
  // One pipe for each direction lets the two processes take turns without relying on timing.
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child acquires after the fork, so the parent has inherited no descriptor of the lock.
    SettingsMaintenanceState own;
    bool ok = acquire_maintenance_owner(env(), own, "main", kEpochA, app_data()).ok();
    (void)!::write(to_parent[1], ok ? "1" : "0", 1);
    // The child waits here for the parent's byte and so keeps the lock during the parent's
    // attempt.
    char c;
    (void)!::read(to_child[0], &c, 1);
    ok = release_maintenance_owner(env(), own, "main", kEpochA).ok();
    (void)!::write(to_parent[1], ok ? "1" : "0", 1);
    ::_exit(0);
  }
  char c = 0;
  // Waiting for this byte ensures that the child already owns the store when the parent tries.
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  // Kept to show that an acquire refused by the lock does not rewrite the receipts.
  const auto before = contents(store() + "/receipts.v1.json");
  EXPECT_EQ(outcome(acquire(kEpochB)), "owner-busy");
  EXPECT_FALSE(state_.owner.has_value());
  EXPECT_EQ(contents(store() + "/receipts.v1.json"), before);

  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  // The second byte is sent after the release, so the acquire at the end cannot run too early.
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  EXPECT_EQ(c, '1');
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(acquire(kEpochB).ok());
}

}  // namespace
}  // namespace sv::settings_maintenance
