// Recovery receipts and the copy backlog: the file format, every state the
// backlog writes, the bound on receipts that still need action, untrusted
// staging names and folders, and a copy still running in another process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/random.hpp"
#include "vault_capabilities/recovery.hpp"
#include "tree_support.hpp"

namespace sv::vault_capabilities {
namespace {

using namespace testing_support;

// The staging name carries the receipt's own uuid. The backlog insists on that match, so a receipt
// built from these fields is accepted until a test alters it.
CopyReceiptFields fields_for(const std::string& uuid, const std::string& state, const std::string& parent = "Dest",
                             const std::string& dest = "Dest/a.txt") {
  return {"copy:" + uuid, state, "Notes/a.txt", dest, parent, ".sarvoketra-copy-" + uuid + ".staging", "copied",
          "entry:x",      "tree:x", "snapshot:x", "master"};
}

// A receipt file as an interrupted copy would have left it.
void put_receipt(const FixtureVault& v, const std::string& uuid, const json::Value& receipt) {
  v.file(".sarvoketra_sys/foundry-recovery/copy/" + uuid + ".json", format_receipt(receipt));
}

// Resolves the root afresh on each call, and hands back a failure there as the status, so callers
// see one outcome for both steps.
CapStatus backlog(const FixtureVault& v) {
  auto root = resolve_active_vault_root(tenv(), v.root());
  if (!root) return fail(std::move(root).error());
  return recover_copy_backlog(tenv(), *root);
}

// Turns each failure into a word, so a test can compare one string: any failed read, not just an
// absent file, gives "missing". The read is bounded at 1 MiB.
std::string stored_state(const FixtureVault& v, const std::string& uuid) {
  auto bytes = platform::read_file(tenv(), recovery_dir(v, "copy") + "/" + uuid + ".json", 1 << 20);
  if (!bytes) return "missing";
  auto parsed = json::parse(*bytes);
  return parsed ? state_of(*parsed) : "unparsable";
}

TEST(RecoveryReceipt, SortedPrettyMembersAndOnlyStateAndTimeChange) {
  FixtureVault v;
  auto root = resolve_active_vault_root(tenv(), v.root());
  ASSERT_TRUE(root.ok());
  const std::string uuid = platform::uuid_v4();
  auto f = fields_for(uuid, "prepared", ".", "a.txt");
  auto file = create_recovery_receipt(tenv(), *root, "copy", uuid, copy_receipt_fields(f));
  ASSERT_TRUE(file.ok()) << outcome(file);
  auto first = *platform::read_file(tenv(), recovery_dir(v, "copy") + "/" + uuid + ".json", 1 << 20);
  // The first 30 characters are the opening brace, the newline, the two-space indent and the first
  // member with its comma. A parent of "." means the copy goes to the Vault root.
  EXPECT_EQ(first.substr(0, 30), "{\n  \"destination_parent\": \".\",");
  EXPECT_EQ(first.back(), '}');
  EXPECT_NE(first.find("\n  \"version\": 1\n}"), std::string::npos);
  f.state = "staging_verified";
  ASSERT_TRUE(update_recovery_receipt(tenv(), *file, copy_receipt_fields(f)).ok());
  auto second = *platform::read_file(tenv(), recovery_dir(v, "copy") + "/" + uuid + ".json", 1 << 20);
  auto a = *json::parse(first);
  auto b = *json::parse(second);
  // The comparison below pairs members by index, so it is meaningful only once both receipts are
  // known to have the same keys in the same order.
  ASSERT_EQ(a.keys(), b.keys());
  std::vector<std::string> sorted = a.keys();
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(a.keys(), sorted);
  for (size_t i = 0; i < a.size(); ++i) {
    if (a.keys()[i] == "state" || a.keys()[i] == "updated_at") continue;
    EXPECT_EQ(a.items()[i], b.items()[i]) << a.keys()[i];
  }
  EXPECT_EQ(state_of(b), "staging_verified");
  EXPECT_EQ(names_in(recovery_dir(v, "copy"), true), std::vector<std::string>{uuid + ".json"})
      << "no temporary or journal file is left";
  EXPECT_EQ(outcome(create_recovery_receipt(tenv(), *root, "copy", uuid, copy_receipt_fields(f))),
            "AdapterError: Vault copy recovery receipt cannot be created.")
      << "an existing receipt is never replaced";
}

TEST(RecoveryReceipt, LinkedSystemFolderIsUntrusted) {
  FixtureVault v;
  // The link leads to a directory that exists, so a check that followed links would find nothing
  // wrong with it.
  FixtureVault::mkdir(v.base() + "/elsewhere");
  v.link(".sarvoketra_sys", v.base() + "/elsewhere");
  auto root = resolve_active_vault_root(tenv(), v.root());
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(outcome(recovery_dir_path(tenv(), *root, "rename")),
            "SovereignDataViolation: Vault recovery path is not a trusted directory.");
  EXPECT_EQ(outcome(backlog(v)), "SovereignDataViolation: Vault recovery path is not a trusted directory.");
}

// One backlog pass handles all the receipts together. An unfinished state is settled by what is on
// disk: leftover staging is removed and recorded as cleaned, a published destination is recorded
// as copied, and with neither the copy counts as aborted. Receipts already in a final state keep
// it, even with staging beside them.
TEST(CopyBacklog, ResolvesEveryInterruptedState) {
  FixtureVault v;
  v.dir("Dest");
  struct Case {
    const char* name;
    std::string state;
    bool staging;       // a staging entry (a folder with a file) is present
    bool destination;   // the published copy is present
    bool parent_gone;   // the destination folder was deleted since
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"prepared, nothing on disk", "prepared", false, false, false, "copy_aborted_without_destination"},
      {"prepared, partial staging", "prepared", true, false, false, "staging_cleaned_after_interruption"},
      {"verified, full staging", "staging_verified", true, false, false, "staging_cleaned_after_interruption"},
      {"verified, published", "staging_verified", false, true, false, "filesystem_copied_projections_pending"},
      {"deferred cleanup", "staging_cleanup_deferred", true, false, false, "staging_cleaned_after_interruption"},
      {"destination folder deleted", "prepared", false, false, true, "copy_aborted_without_destination"},
      {"final state untouched", "copy_aborted_staging_cleaned", true, false, false, "copy_aborted_staging_cleaned"},
      {"final copied untouched", "filesystem_copied_projections_pending", false, true, false,
       "filesystem_copied_projections_pending"},
  };
  std::vector<std::string> uuids;
  for (const auto& c : cases) {
    std::string uuid = platform::uuid_v4();
    uuids.push_back(uuid);
    // "Gone" is never created, so this receipt names a folder that does not exist; that has to
    // resolve as aborted instead of failing the whole pass.
    std::string parent = c.parent_gone ? "Gone" : "Dest";
    // Part of the uuid goes into the file name so that cases sharing Dest don't find each other's
    // published copy.
    std::string dest = parent + "/" + uuid.substr(0, 8) + ".txt";
    put_receipt(v, uuid, copy_receipt_fields(fields_for(uuid, c.state, parent, dest)));
    // Staging is a folder with a file in it, so cleaning up has to remove a tree and not just a
    // single entry.
    if (c.staging) v.file("Dest/.sarvoketra-copy-" + uuid + ".staging/inner.txt", "partial");
    if (c.destination) v.file(dest, "copy");
  }
  // A half-written journal file among the receipts. Its content would not parse, so the pass can
  // return ok only if it doesn't treat this file as a receipt.
  v.file(".sarvoketra_sys/foundry-recovery/copy/.recovery-journal-" + platform::uuid_v4() + ".tmp", "{");
  // Has the staging prefix and suffix, but no receipt names it, so it has to survive the pass.
  v.file("Dest/.sarvoketra-copy-unrelated.staging", "not ours");
  ASSERT_EQ(outcome(backlog(v)), "ok");
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(stored_state(v, uuids[i]), cases[i].expected);
    bool final_kept_staging = cases[i].state == "copy_aborted_staging_cleaned";
    bool staging_left = tenv().stat(platform::kCwd, v.abs("Dest/.sarvoketra-copy-" + uuids[i] + ".staging"), false).ok();
    // True for one row only, the final receipt with staging beside it; everywhere else staging was
    // either removed or never there.
    EXPECT_EQ(staging_left, final_kept_staging && cases[i].staging);
  }
  EXPECT_TRUE(tenv().stat(platform::kCwd, v.abs("Dest/.sarvoketra-copy-unrelated.staging"), false).ok());
  ASSERT_EQ(outcome(backlog(v)), "ok") << "a second pass finds nothing to do";
}

TEST(CopyBacklog, RefusesUntrustedReceiptsAndDeletesNothing) {
  struct Case {
    const char* name;
    std::function<void(json::Value&, const std::string& uuid)> edit;
    std::string expected;
  };
  // Builds an edit that copies the receipt without the key, then adds the key back at the end with
  // the new value. An empty value adds nothing, which is how the "missing" rows drop a member. Key
  // and value are captured by copy because the edit runs long after this call has returned.
  auto set = [](const char* key, std::string value) {
    return [key, value](json::Value& r, const std::string&) {
      json::Value out = json::Value::object();
      for (size_t i = 0; i < r.size(); ++i) {
        if (r.keys()[i] != key) out.add(r.keys()[i], r.items()[i]);
      }
      if (!value.empty()) out.add(key, json::Value::string(value));
      r = std::move(out);
    };
  };
  const std::vector<Case> cases = {
      {"parent escapes", set("staging_name", "../x.staging"),
       "SovereignDataViolation: Vault copy recovery staging name is untrusted."},
      {"foreign prefix", set("staging_name", ".other-copy-x.staging"),
       "SovereignDataViolation: Vault copy recovery staging name is untrusted."},
      {"another receipt's staging", set("staging_name", ".sarvoketra-copy-" + platform::uuid_v4() + ".staging"),
       "SovereignDataViolation: Vault copy recovery staging name is untrusted."},
      {"missing staging name", set("staging_name", ""),
       "AdapterError: Vault copy recovery staging name is missing."},
      {"missing parent", set("destination_parent", ""), "AdapterError: Vault copy recovery parent is missing."},
      {"system-managed parent", set("destination_parent", ".sarvoketra_sys/foundry-recovery"),
       "SovereignDataViolation: Hidden Vault paths are not available to copy."},
      {"linked parent", set("destination_parent", "Linked"),
       "InvalidRequest: Symbolic links are not available to AI Vault capabilities."},
      {"absolute parent", set("destination_parent", "/etc"), ""},
  };
  // Each case gets its own vault, since a refused receipt stays in place and would make the next
  // case fail too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureVault v;
    v.dir("Dest");
    FixtureVault::mkdir(v.base() + "/outside");
    v.link("Linked", v.base() + "/outside");
    const std::string uuid = platform::uuid_v4();
    // Two entries bear the exact name the receipt would permit: a file in Dest and a folder behind
    // the link. The linked-parent row would reach the second if links were followed, so both are
    // checked afterwards.
    v.file("Dest/.sarvoketra-copy-" + uuid + ".staging", "keep");
    FixtureVault::mkdir(v.base() + "/outside/.sarvoketra-copy-" + uuid + ".staging");
    json::Value r = copy_receipt_fields(fields_for(uuid, "prepared"));
    c.edit(r, uuid);
    put_receipt(v, uuid, r);
    auto result = backlog(v);
    EXPECT_FALSE(result.ok());
    // An empty expectation means that the refusal itself matters and its wording is left open, as
    // for the absolute parent.
    if (!c.expected.empty()) {
      EXPECT_EQ(outcome(result), c.expected);
    }
    EXPECT_TRUE(tenv().stat(platform::kCwd, v.abs("Dest/.sarvoketra-copy-" + uuid + ".staging"), false).ok());
    EXPECT_TRUE(tenv().stat(platform::kCwd, v.base() + "/outside/.sarvoketra-copy-" + uuid + ".staging", false).ok());
    // The receipt is not marked as resolved either, so the problem stays visible to later passes.
    EXPECT_EQ(stored_state(v, uuid), "prepared");
  }
}

TEST(CopyBacklog, BoundCountsOnlyReceiptsThatNeedAction) {
  FixtureVault v;
  v.dir("Dest");
  // 1200 is already above the bound of 1000, so this pass would fail if final receipts were
  // counted.
  for (int i = 0; i < 1200; ++i) {
    std::string uuid = platform::uuid_v4();
    put_receipt(v, uuid, copy_receipt_fields(fields_for(uuid, "copy_aborted_staging_cleaned")));
  }
  // Empty like the broken receipt at the end of this test, but its name ends in .tmp, so it is
  // passed over instead of being reported as invalid.
  v.file(".sarvoketra_sys/foundry-recovery/copy/broken.json.tmp", "");
  ASSERT_EQ(outcome(backlog(v)), "ok") << "final receipts never block copies";
  for (int i = 0; i < 1001; ++i) {
    std::string uuid = platform::uuid_v4();
    put_receipt(v, uuid, copy_receipt_fields(fields_for(uuid, "prepared")));
  }
  // The error does not undo the work done: 1000 of the 1001 are settled before it is returned,
  // which leaves one for the next call.
  EXPECT_EQ(outcome(backlog(v)), "AdapterError: Vault copy recovery backlog exceeds the bounded limit.");
  EXPECT_EQ(outcome(backlog(v)), "ok") << "the first pass resolved 1000 of them, the rest fit now";

  v.file(".sarvoketra_sys/foundry-recovery/copy/" + platform::uuid_v4() + ".json", "");
  EXPECT_EQ(outcome(backlog(v)), "AdapterError: Vault copy recovery receipt is invalid.");
}

// The lock has to be held by another process, so the test forks. Two pipes set the order: the
// child reports on ready once it has tried the lock, then waits on done until the parent has run
// its first pass.
TEST(CopyBacklog, LeavesACopyThatIsStillRunningElsewhere) {
  FixtureVault v;
  v.dir("Dest");
  auto root = resolve_active_vault_root(tenv(), v.root());
  ASSERT_TRUE(root.ok());
  auto dir = recovery_dir_path(tenv(), *root, "copy");
  ASSERT_TRUE(dir.ok());
  const std::string uuid = platform::uuid_v4();
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, which skips destructors, so its copy of the fixture cleans
  // nothing up while the parent is still using the vault.
  if (pid == 0) {
    auto held = CopyRunLock::acquire(tenv(), *dir, uuid);
    char c = held.ok() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Waiting for this byte ensures that the lock is held before the receipt appears; otherwise the
  // pass could run first and clean up the staging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  put_receipt(v, uuid, copy_receipt_fields(fields_for(uuid, "prepared")));
  v.file("Dest/.sarvoketra-copy-" + uuid + ".staging", "still staging");
  // A running copy is skipped, not reported: the pass is ok, and receipt and staging stay as they
  // were.
  EXPECT_EQ(outcome(backlog(v)), "ok");
  EXPECT_EQ(stored_state(v, uuid), "prepared");
  EXPECT_TRUE(tenv().stat(platform::kCwd, v.abs("Dest/.sarvoketra-copy-" + uuid + ".staging"), false).ok());
  (void)!::write(done[1], "x", 1);
  int status = 0;
  // The child must be gone, and its lock with it, before the next pass. That pass then treats the
  // same receipt as interrupted and removes its staging.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(outcome(backlog(v)), "ok");
  EXPECT_EQ(stored_state(v, uuid), "staging_cleaned_after_interruption");
  EXPECT_FALSE(tenv().stat(platform::kCwd, v.abs("Dest/.sarvoketra-copy-" + uuid + ".staging"), false).ok());
}

}  // namespace
}  // namespace sv::vault_capabilities
