// The shared mutation primitives: the poisoned lock, staging, both publications
// against another process's changes, the created-folder check, tree and copy
// snapshot revisions, and the indeterminate-publication error.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/sha256.hpp"
#include "vault_capabilities/mutation.hpp"
#include "vault_capabilities/mutations.hpp"
#include "vault_capabilities/receipts.hpp"
#include "vault_capabilities/revisions.hpp"
#include "vault_capabilities/tree_revisions.hpp"
#include "vault_fixture.hpp"

namespace sv::vault_capabilities {
namespace {

using testing_support::FixtureVault;
using testing_support::outcome;

platform::Env& env() { return platform::default_env(); }

// A folder that cannot be opened records a test failure but still returns an empty descriptor, so
// the calling test runs on and may report further errors.
platform::Fd open_folder(const std::string& path) {
  platform::OpenFlags flags;
  flags.directory = true;
  auto fd = env().open(platform::kCwd, path, flags);
  EXPECT_TRUE(fd.ok()) << path;
  return fd ? std::move(fd).value() : platform::Fd();
}

// Every read failure comes back as "<absent>", including a refused read, so that text alone does
// not prove the file is missing.
std::string read(const std::string& path) {
  auto r = platform::read_file(env(), path, 1u << 24);
  return r ? *r : std::string("<absent>");
}

TEST(VaultMutationLock, PoisonedByAnAbnormalHolderForTheRestOfTheProcess) {
  FixtureVault v;
  v.file("a.txt", "a");
  // The poison is permanent, so it is tried in a child process.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    try {
      // The exception destroys the guard while the stack unwinds, and that is what poisons the
      // lock; a normal release would leave it usable.
      MutationGuard g = vault_mutation_lock().lock();
      throw std::runtime_error("holder died");
    } catch (const std::exception&) {
    }
    ResidentRootsContext ctx{v.root(), {}};
    auto w = vault_write(env(), {"b.txt", "b", "create_new", std::nullopt, {"master"}}, v.root(), ctx);
    auto a = vault_append(env(), {"a.txt", "b", "append_existing", format_sha256_revision("a"), {"master"}},
                          v.root(), ctx);
    auto p = vault_patch(env(), {"a.txt", {{"a", "b", 1}}, format_sha256_revision("a"), {"master"}}, v.root(), ctx);
    // The child reports through its exit code because failures recorded by gtest in its own memory
    // would never reach the parent. It leaves by _exit, which runs no destructors, so the fixture
    // is torn down only by the parent. Note that patch answers with the write lock's message while
    // append has its own.
    bool right = outcome(w) == "AdapterError: Vault write lock is unavailable." &&
                 outcome(a) == "AdapterError: Vault append lock is unavailable." &&
                 outcome(p) == "AdapterError: Vault write lock is unavailable.";
    // Asked a second time, since the first refusal must not clear the poison.
    auto w2 = vault_write(env(), {"b.txt", "b", "create_new", std::nullopt, {"master"}}, v.root(), ctx);
    right = right && outcome(w2) == "AdapterError: Vault write lock is unavailable.";
    ::_exit(right ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code to read, so this is checked before the status is
  // used.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child shares the parent's files, so this shows that its refused writes published nothing.
  EXPECT_EQ(read(v.abs("b.txt")), "<absent>");
}

TEST(StageTempFile, FreshHiddenSiblingsThatCarryTheMode) {
  FixtureVault v;
  v.file("a.md", "old");
  ASSERT_EQ(::chmod(v.abs("a.md").c_str(), 0444), 0);
  platform::Fd dir = open_folder(v.root());
  // The last argument ties staging to an existing target: with true the target's mode is copied
  // and its absence is an error, with false the target need not exist.
  auto one = stage_temp_file(env(), dir.get(), "a.md", "", false);
  auto two = stage_temp_file(env(), dir.get(), "a.md", "x", true);
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_NE(one->name, two->name);
  EXPECT_EQ(one->name.rfind(".a.md.sarvoketra-", 0), 0u);
  // For a.md the name is 17 bytes of prefix, 36 of unique part and 4 of ".tmp", 57 in all.
  EXPECT_EQ(one->name.size(), std::string(".a.md.sarvoketra-").size() + 36 + 4);
  EXPECT_EQ(read(v.abs(one->name)), "");
  auto st = env().stat(dir.get(), two->name, false);
  EXPECT_EQ(st->mode & 07777, 0444u) << "a read-only target gives a read-only staged file";
  EXPECT_EQ(outcome(stage_temp_file(env(), dir.get(), "", "x", false)), "InvalidRequest: Vault target name is invalid.");
  // The byte 0xff can never occur in UTF-8, so the name is refused as text before any file is
  // made.
  EXPECT_EQ(outcome(stage_temp_file(env(), dir.get(), std::string("\xff.md", 4), "x", false)),
            "InvalidRequest: Vault target name is invalid.");
  EXPECT_EQ(outcome(stage_temp_file(env(), dir.get(), "gone.md", "x", true)),
            "AdapterError: Vault target metadata changed.");
}

// Each race is staged by hand: the other process's change is made between staging and publishing,
// so the outcome does not depend on timing.
TEST(Publication, LosesRacesAgainstOtherProcessesSafely) {
  FixtureVault v;
  v.file("a.md", "old");
  platform::Fd dir = open_folder(v.root());
  // A publication error wraps the capability error one level deeper, hence the double step to its
  // code and message.
  auto message = [](const PublishStatus& s) {
    return s ? std::string("ok") : s.error().error.error_code + ": " + s.error().error.message;
  };

  // Someone else created the target between the checks and the rename.
  auto staged = stage_temp_file(env(), dir.get(), "b.md", "mine", false);
  ASSERT_TRUE(staged.ok());
  v.file("b.md", "theirs");
  EXPECT_EQ(message(publish_no_overwrite(env(), dir.get(), *staged, "b.md")),
            "InvalidRequest: Vault target already exists or cannot be created.");
  EXPECT_EQ(read(v.abs("b.md")), "theirs");
  // This refusal leaves the staged file in place, unlike the revision mismatch below, after which
  // the staged file is gone.
  EXPECT_EQ(read(v.abs(staged->name)), "mine");

  // Someone else edited the target after the caller's revision check.
  auto edit = stage_temp_file(env(), dir.get(), "a.md", "mine", true);
  ASSERT_TRUE(edit.ok());
  v.file("a.md", "edited");
  // The caller's revision is that of "old" while the file now holds "edited". The other writer's
  // text must win and the replacement must not appear.
  EXPECT_EQ(message(commit_replace_if_unchanged(env(), dir.get(), *edit, "a.md", format_sha256_revision("old"))),
            "InvalidRequest: Vault target revision changed before commit.");
  EXPECT_EQ(read(v.abs("a.md")), "edited");
  EXPECT_EQ(read(v.abs(edit->name)), "<absent>");

  // Someone else deleted it.
  auto del = stage_temp_file(env(), dir.get(), "a.md", "mine", true);
  ASSERT_TRUE(del.ok());
  ASSERT_EQ(::unlink(v.abs("a.md").c_str()), 0);
  // The revision given is that of the last content, so the missing target alone causes the
  // failure. The staged file stays behind in this case too.
  EXPECT_EQ(message(commit_replace_if_unchanged(env(), dir.get(), *del, "a.md", format_sha256_revision("edited"))),
            "AdapterError: Vault target cannot be read.");
  EXPECT_EQ(read(v.abs(del->name)), "mine");

  auto fresh = stage_temp_file(env(), dir.get(), "c.md", "new", false);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(message(publish_no_overwrite(env(), dir.get(), *fresh, "c.md")), "ok");
  EXPECT_EQ(read(v.abs("c.md")), "new");
}

TEST(VerifyCreatedFolder, ProvesARealDirectoryInItsParent) {
  FixtureVault v;
  v.dir("Parent/New");
  v.dir("Outside");
  // The link leads to a real directory inside the same Vault and is still refused, because the
  // entry itself has to be a directory.
  v.link("Parent/Link", v.abs("Outside"));
  v.file("Parent/file.md", "x");
  ResidentRootsContext ctx{v.root(), {}};
  auto root = resolve_active_vault_root(env(), v.root());
  ASSERT_TRUE(root.ok());
  platform::Fd parent = open_folder(v.abs("Parent"));
  // The parent is passed as a descriptor, an absolute path and a list of components, and the entry
  // also by its Vault-relative path. All of them must describe the same place.
  auto check = [&](const std::string& name) {
    return verify_created_folder(env(), *root, parent.get(), v.abs("Parent"), {"Parent"}, name, "Parent/" + name,
                                 "master", ctx);
  };
  auto ok = check("New");
  ASSERT_TRUE(ok.ok()) << outcome(ok);
  auto st = env().stat(parent.get(), "New", false);
  EXPECT_EQ(ok->entry_revision, entry_revision("Parent/New", EntryKind::Folder, {st->size, st->mtime_ns}));
  // The tree revision returned is that of the parent with the new entry in it, not that of the new
  // folder. The entry revision above covers the folder itself, from its path, kind, size and
  // modification time.
  EXPECT_EQ(ok->tree_revision, *observe_tree_revision(env(), parent.get(), {"Parent"}, "master", ctx));
  EXPECT_EQ(outcome(check("Link")), "SovereignDataViolation: Created folder did not resolve to a trusted directory.");
  EXPECT_EQ(outcome(check("file.md")), "SovereignDataViolation: Created folder did not resolve to a trusted directory.");
  // With no entry to inspect, the answer is an adapter error and not the refusal given to an entry
  // of the wrong type.
  EXPECT_EQ(outcome(check("Missing")), "AdapterError: Created folder cannot be inspected.");
}

TEST(TreeRevision, CoversDirectVisibleEntriesOfItsNamespace) {
  FixtureVault v;
  v.dir("Empty");
  v.file("Hidden/.cache", "x");
  v.file("Mixed/a.md", "a");
  v.dir("Mixed/Private");
  v.file("Mixed/.dot", "x");
  v.link("Mixed/link", v.abs("Empty"));
  v.file("Clash/Notes.md", "x");
  v.file("Clash/notes.md", "y");
  // Hidden names are left out of the digest but still take part in the collision check, so these
  // two dot files that differ only in case make the whole observation fail.
  v.file("HiddenClash/.Cache", "x");
  v.file("HiddenClash/.cache", "y");
  ResidentRootsContext ctx{v.root(), {v.abs("Mixed/Private")}};
  auto tree = [&](const std::string& rel) {
    platform::Fd fd = open_folder(v.abs(rel));
    return observe_tree_revision(env(), fd.get(), {rel}, "master", ctx);
  };
  const std::string empty = "tree:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(*tree("Empty"), empty);
  // A folder holding only a hidden file gets the same revision as an empty one, so adding or
  // removing dot files does not change it.
  EXPECT_EQ(*tree("Hidden"), empty);
  auto st = env().stat(platform::kCwd, v.abs("Mixed/a.md"), false);
  // The expected digest is built from a single pair, the entry's path and its revision; the size
  // is 1 because the file holds just "a".
  std::string only_a = "tree:" + listing_snapshot_digest(
                                     {{"Mixed/a.md", entry_revision("Mixed/a.md", EntryKind::File, {1, st->mtime_ns})}});
  EXPECT_EQ(*tree("Mixed"), only_a) << "private root, hidden entry and link are left out";
  // Name and content stay the same here; only the modification time moves, and it is part of the
  // entry revision.
  v.set_mtime_ns("Mixed/a.md", 1000000000);
  EXPECT_NE(*tree("Mixed"), only_a) << "touching an entry changes the revision";
  for (const char* rel : {"Clash", "HiddenClash"}) {
    EXPECT_EQ(outcome(tree(rel)), "InvalidRequest: Vault contains names that collide under portable normalization.");
  }
}

TEST(RevisionFormats, ExactPrefixAndLowercaseHex) {
  const std::string hex(64, 'a');
  EXPECT_TRUE(expected_tree_revision_error("tree:" + hex).ok());
  EXPECT_TRUE(expected_entry_revision_error("entry:" + hex).ok());
  // The cases are uppercase digits, one digit too few, the prefixes of other revision kinds and no
  // prefix at all.
  for (const std::string& bad : {"tree:" + std::string(64, 'A'), "tree:" + std::string(63, 'a'), "sha256:" + hex,
                                 "snapshot:" + hex, hex}) {
    EXPECT_EQ(outcome(expected_tree_revision_error(bad)),
              "InvalidRequest: Expected destination revision must use tree:<64 lowercase hex>.");
  }
  EXPECT_EQ(outcome(expected_entry_revision_error("entry:" + std::string(65, 'a'))),
            "InvalidRequest: Expected source revision must use entry:<64 lowercase hex>.");
}

// Writes the least significant byte first whatever the host's byte order: 5 becomes the byte 05
// followed by seven zero bytes.
std::string le64(uint64_t n) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(n >> (8 * i));
  return s;
}

TEST(CopySnapshotRevision, StreamOfNamesKindsAndBytes) {
  FixtureVault v;
  v.file("one.txt", "abc");
  v.file("Tree/a.txt", "abc");
  v.file("Tree/b.txt", "defgh");
  v.file("Renamed/a.txt", "abc");
  v.file("Renamed/b.txt", "defgh");
  v.link("Linked", v.abs("Tree"));
  v.file("Bad/ok.txt", "x");
  v.link("Bad/link", v.abs("one.txt"));
  platform::Fd root = open_folder(v.root());
  // The zero byte is added explicitly because building a string from a literal drops its
  // terminator.
  const std::string domain = std::string("sarvoketra-vault-copy-snapshot-v1") + '\0';

  auto single = copy_snapshot_revision(env(), root.get(), "one.txt", std::nullopt);
  ASSERT_TRUE(single.ok()) << outcome(single);
  EXPECT_EQ(single->revision, "snapshot:" + platform::sha256_hex(domain + "F" + le64(0) + "abc" + le64(3)));
  EXPECT_EQ(single->entries, 1u);

  auto tree = copy_snapshot_revision(env(), root.get(), "Tree", std::nullopt);
  ASSERT_TRUE(tree.ok()) << outcome(tree);
  // The source itself is written with a 0 and no name; each child has a 1, the length of its name,
  // then the name. The number after a file's bytes is the running total and not that file's size:
  // 3 after "abc", then 3 + 5 = 8 after "defgh".
  std::string stream = domain + "D" + le64(0) + "F" + le64(1) + le64(5) + "a.txt" + "abc" + le64(3) + "F" + le64(1) +
                       le64(5) + "b.txt" + "defgh" + le64(8);
  EXPECT_EQ(tree->revision, "snapshot:" + platform::sha256_hex(stream));
  // The folder counts as an entry too, so two files make three.
  EXPECT_EQ(tree->entries, 3u);
  EXPECT_EQ(tree->bytes, 8u);
  EXPECT_EQ(copy_snapshot_revision(env(), root.get(), "Renamed", std::nullopt)->revision, tree->revision)
      << "the source's own name is not in the stream";
  EXPECT_EQ(outcome(copy_snapshot_revision(env(), root.get(), "Linked", std::nullopt)),
            "InvalidRequest: Vault copy source contains an unsupported entry type.");
  // One link among the children refuses the whole source, even though ok.txt beside it could be
  // copied.
  EXPECT_EQ(outcome(copy_snapshot_revision(env(), root.get(), "Bad", std::nullopt)),
            "InvalidRequest: Vault copy source contains an unsupported entry type.");

  v.dir("Mixed/Private");
  v.file("Mixed/a.txt", "a");
  ResidentRootsContext ctx{v.root(), {v.abs("Mixed/Private")}};
  // Given a scope, the walk also checks namespaces, and the private root below Mixed stops a copy
  // made as master. The scope keeps a pointer to the context, which must outlive it.
  SnapshotScope scope{{"Mixed"}, "master", &ctx};
  EXPECT_EQ(outcome(copy_snapshot_revision(env(), root.get(), "Mixed", scope)),
            "SovereignDataViolation: Vault copy source subtree crosses a namespace boundary.");
}

TEST(IndeterminatePublication, CarriesCauseAndReceiptInKeyOrder) {
  CapabilityError cause = adapter_error("Moved Vault entry cannot be inspected.");
  // These details are set so that the expected text can show their loss: the nested cause keeps
  // only its code and message.
  cause.details = json::Value::string("dropped");
  json::Value receipt = json::Value::object();
  receipt.add("old_path", json::Value::string("a.md"));
  auto e = indeterminate_publication_error("move", receipt, cause);
  EXPECT_EQ(e.to_json(),
            "{\"error_code\":\"AdapterError\",\"message\":\"Vault move reached its filesystem publication boundary, "
            "but final verification did not complete. Do not retry blindly; reconcile the supplied receipt.\","
            "\"details\":{\"cause\":{\"error_code\":\"AdapterError\",\"message\":\"Moved Vault entry cannot be "
            "inspected.\"},\"commit_state\":\"indeterminate\",\"operation\":\"move\",\"receipt\":{\"old_path\":"
            "\"a.md\"},\"retry_safe\":false}}");
  // A successful verification passes through with its value, and the receipt plays no part. Only a
  // failure is wrapped, and the wrapper chosen sets the operation name in the details.
  CapResult<int> fine = 7;
  auto passed = wrap_move_verification(receipt, std::move(fine));
  ASSERT_TRUE(passed.ok());
  EXPECT_EQ(*passed, 7);
  CapResult<int> failed = fail(invalid_request_error("x"));
  auto wrapped = wrap_rename_verification(receipt, std::move(failed));
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.error().details->find("operation")->as_string(), "rename");
}

// The Vault's writer lock: a second holder (another description of the lock
// file, as another process has) waits out its bound and is refused; once the
// first lets go it gets the lock. The lock file may not be a link.
TEST(VaultWriterLock, WaitsItsBoundThenRefusesAndNeverFollowsALink) {
  FixtureVault v;
  auto& env = platform::default_env();
  // A bound of zero makes a single attempt without waiting, which is enough while nobody holds the
  // lock.
  auto first = filesystem_durability::lock_vault_writer(env, v.root(), std::chrono::milliseconds(0));
  ASSERT_TRUE(first.ok()) << first.error().describe();
  auto second = filesystem_durability::lock_vault_writer(env, v.root(), std::chrono::milliseconds(50));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, EWOULDBLOCK);
  { auto released = std::move(first).value(); }
  // The block above moves the first lock into a local that ends at its closing brace, so the lock
  // is already free here.
  EXPECT_TRUE(filesystem_durability::lock_vault_writer(env, v.root(), std::chrono::milliseconds(0)).ok());

  FixtureVault linked;
  linked.file("elsewhere.txt", "x");
  linked.dir(".sarvoketra");
  // The link is put where the lock file belongs before any lock is taken. Opening it without
  // following links gives ELOOP, and elsewhere.txt is never used as a lock.
  ASSERT_EQ(::symlink(linked.abs("elsewhere.txt").c_str(), linked.abs(".sarvoketra/vault-write.lock").c_str()), 0);
  auto refused = filesystem_durability::lock_vault_writer(env, linked.root(), std::chrono::milliseconds(0));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ELOOP);
}

}  // namespace
}  // namespace sv::vault_capabilities
