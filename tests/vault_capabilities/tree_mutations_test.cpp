// Create folder, rename, move and copy: refusal tables, numbered names,
// reference policies, the entry and byte bounds, results and receipts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "records/record.hpp"
#include "tree_support.hpp"

namespace sv::vault_capabilities {
namespace {

using namespace testing_support;

// Matches the entry:<64 lowercase hex> form that rename asks for, so a request carrying it is not
// refused for its format. The stale-revision case in the rename table depends on this: it expects
// the mismatch message, not the format message.
constexpr const char* kZeroEntry = "entry:0000000000000000000000000000000000000000000000000000000000000000";

// ---- create folder --------------------------------------------------------------

VaultCreateFolderRequest folder_req(const std::string& parent, const std::string& name,
                                    const std::string& policy = "fail", const std::string& ns = "master") {
  // The inner braces build the nested namespace expectation from ns, so one plain string argument
  // is enough for the mismatch and bad-word cases.
  return {parent, name, policy, {ns}};
}

// Refusals run first against one shared vault, then the accepted requests change it. A refusal
// that wrongly created a folder could alter the numbering or the tree revision checked further
// down.
TEST(VaultCreateFolder, RefusalsAndNumberedNames) {
  FixtureVault v;
  v.dir("Notes");
  v.dir("Notes/Ideas");
  // Differs in case from "Ideas 2", so it takes that number only if names are compared without
  // regard to case. IDEAS X plays the same part for the request "ideas x" under fail.
  v.dir("Notes/ideas 2");
  v.dir("Notes/IDEAS X");
  v.dir("SARVOKETRA");
  v.dir("Private");
  v.file("Notes/file.txt", "x");
  // The second member lists absolute paths of designated Sanctum roots. Private is therefore
  // classified sanctum, while Notes counts as master.
  ResidentRootsContext ctx{v.root(), {v.abs("Private")}};
  struct Case {
    const char* name;
    VaultCreateFolderRequest req;
    std::string expected;
  };
  // Some rows pin the order of checks. SARVOKETRA/crystals and .trash are not created above, yet
  // they must be refused as system-managed and hidden, not as "not found", so the path rules have
  // to answer before the lookup. missing/folder breaks no such rule and does reach the lookup.
  const std::vector<Case> cases = {
      {"bad policy", folder_req("Notes", "A", "replace"),
       "InvalidRequest: Folder conflict_policy must be fail or create_unique."},
      {"taken under fail", folder_req("Notes", "ideas x"),
       "InvalidRequest: A Vault entry with the requested folder name already exists."},
      {"reserved at the root", folder_req(".", "SARVOKETRA_Prism"),
       "SovereignDataViolation: Generic folder creation cannot claim a reserved product root."},
      {"system-managed parent", folder_req("SARVOKETRA/crystals", "x"),
       "SovereignDataViolation: System-managed Vault paths are not available to folder creation."},
      {"hidden parent", folder_req(".trash", "x"),
       "SovereignDataViolation: Hidden Vault paths are not available to folder creation."},
      {"missing parent", folder_req("missing/folder", "x"), "InvalidRequest: Vault path was not found."},
      {"file parent", folder_req("Notes/file.txt", "x"),
       "InvalidRequest: Folder parent must already exist and be a directory."},
      {"namespace mismatch", folder_req("Notes", "x", "fail", "sanctum"),
       "SovereignDataViolation: Caller namespace expectation does not match the authoritative local classification."},
      {"bad namespace word", folder_req("Notes", "x", "fail", "shared"),
       "InvalidRequest: Vault namespace expectation must be master or sanctum."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the full text pins both the error kind and the message. A request refused by the
    // wrong check fails here even though it was refused.
    EXPECT_EQ(outcome(vault_create_folder(tenv(), c.req, v.root(), ctx)), c.expected);
  }

  // Ideas is taken and "ideas 2" blocks the second variant, so the first free name is "Ideas 3".
  auto unique = vault_create_folder(tenv(), folder_req("Notes", "Ideas", "create_unique"), v.root(), ctx);
  // Must be an ASSERT: the lines below dereference the result, which holds no value after a
  // failure.
  ASSERT_TRUE(unique.ok()) << outcome(unique);
  EXPECT_EQ(unique->resolved_name, "Ideas 3");
  EXPECT_EQ(unique->disposition, "created_unique");
  EXPECT_EQ(unique->path, "Notes/Ideas 3");
  // Both revisions are computed from the disk after the call, so the result has to describe the
  // state with the new folder in place. The tree revision is that of the parent and must be
  // compared before another folder is added to Notes below.
  EXPECT_EQ(unique->entry_revision, entry_rev(v, "Notes/Ideas 3"));
  EXPECT_EQ(unique->tree_revision, tree_rev(v, "Notes", ctx));
  EXPECT_FALSE(unique->tree_reconciled);

  // SARVOKETRA itself is accepted as a parent, although the table shows that a path below it is
  // refused.
  auto inside = vault_create_folder(tenv(), folder_req("SARVOKETRA", "crystals"), v.root(), ctx);
  ASSERT_TRUE(inside.ok()) << outcome(inside);
  // The same name was refused at the vault root; the reserved-name rule does not reach names one
  // level down.
  auto nested = vault_create_folder(tenv(), folder_req("Notes", "SARVOKETRA_Prism"), v.root(), ctx);
  EXPECT_TRUE(nested.ok()) << outcome(nested);
  auto secret = vault_create_folder(tenv(), folder_req("Private", "Deep", "fail", "sanctum"), v.root(), ctx);
  ASSERT_TRUE(secret.ok()) << outcome(secret);
  // Compares the whole serialized record, so field names, field order and the absence of extra
  // fields are pinned. It also shows that a sanctum parent yields the sovereign_only egress
  // policy.
  EXPECT_EQ(records::to_json(*secret),
            "{\"parent_path\":\"Private\",\"requested_name\":\"Deep\",\"resolved_name\":\"Deep\",\"path\":"
            "\"Private/Deep\",\"disposition\":\"created\",\"entry_revision\":\"" +
                entry_rev(v, "Private/Deep") + "\",\"namespace\":\"sanctum\",\"egress_policy\":\"sovereign_only\","
                "\"tree_revision\":\"" + tree_rev(v, "Private", ctx, "sanctum") + "\",\"tree_reconciled\":false}");
}

// The second argument is a zero-based attempt: 0 returns the name unchanged and n appends n + 1.
// The limit is 255 bytes including the suffix, so the stem is shortened, never the number.
TEST(UniqueFolderName, NumbersAtTheEndWithinTheLengthLimit) {
  EXPECT_EQ(*unique_folder_name("Ideas", 0), "Ideas");
  EXPECT_EQ(*unique_folder_name("Ideas", 9999), "Ideas 10000");
  // A folder name has no extension, so the number goes after ".2024". For files, the move test
  // below expects it before the extension.
  EXPECT_EQ(*unique_folder_name("Photos.2024", 1), "Photos.2024 2");
  std::string long_name(255, 'a');
  auto cut = unique_folder_name(long_name, 1);
  ASSERT_TRUE(cut.ok());
  // The suffix " 2" takes 2 bytes, which leaves 255 - 2 = 253 for the stem.
  EXPECT_EQ(*cut, std::string(253, 'a') + " 2");
  // The name is 252 + 3 = 255 bytes. Cutting it to 253 leaves the letters and one space; that
  // space is dropped too, otherwise the result would have two spaces before the number.
  std::string spaced = std::string(252, 'a') + " .b";
  EXPECT_EQ(*unique_folder_name(spaced, 1), std::string(252, 'a') + " 2") << "trailing space and dot removed";
  std::string wide;
  for (int i = 0; i < 85; ++i) wide += "\u00e9\u00e9\u00e9";  // not all of 2-byte characters fit
  // The 254 bytes are 127 two-byte characters. With the suffix that would be 256, and a plain cut
  // at 253 bytes would split a character. Dropping a whole one gives 126 * 2 + 2 = 254.
  auto whole = unique_folder_name(wide.substr(0, 254), 1);
  ASSERT_TRUE(whole.ok());
  EXPECT_LE(whole->size(), 255u);
  // The suffix is 2 bytes and each character is 2, so an odd size would mean half a character was
  // kept.
  EXPECT_EQ(whole->size() % 2, 0u) << "only whole characters are kept";
}

// ---- rename ---------------------------------------------------------------------

TEST(VaultRename, RefusalTable) {
  FixtureVault v;
  v.dir("notes");
  v.file("notes/a.md", "a");
  v.file("notes/same.txt", "s");
  v.dir("archive");
  // Upper case on purpose: renaming notes/a.md to b.md must collide with it in another folder,
  // which shows that the Markdown name check is vault-wide and ignores case.
  v.file("archive/B.md", "b");
  v.dir("Projects");
  // Needs a case-sensitive file system, since both spellings must exist side by side for the
  // colliding-listing case.
  v.dir("PROJECTS");
  v.dir("SARVOKETRA");
  v.dir("Top/Sub");
  v.dir("Private");
  v.file("Private/in.txt", "p");
  ResidentRootsContext ctx{v.root(), {v.abs("Private")}};
  struct Case {
    const char* name;
    VaultRenameRequest req;
    std::string expected;
  };
  // Takes the request by value and replaces just the revision, so the row is otherwise an ordinary
  // request and the revision is what it tests.
  auto with_rev = [](VaultRenameRequest r, std::string rev) {
    r.expected_source_revision = std::move(rev);
    return r;
  };
  // Right prefix and right length but upper-case digits, so the refusal can come only from the
  // lower-case rule.
  const std::string upper = "entry:" + std::string(64, 'A');
  // The arguments after the policy are whether the reference check was complete, how many
  // references it found, and whether leaving them was authorized. A complete check with one
  // reference fails under fail_if_referenced, and leave_unchanged with three still fails without
  // authorization. Other rows use names that exist in the fixture, so that the reserved-root,
  // private-root and collision rules are met by real entries.
  const std::vector<Case> cases = {
      {"known references", rename_req(v, "notes/same.txt", "x.txt", "fail_if_referenced", true, 1),
       "InvalidRequest: Vault rename source has known path references."},
      {"incomplete check", rename_req(v, "notes/same.txt", "x.txt", "leave_unchanged", false, 0),
       "InvalidRequest: Vault rename requires a complete trusted reference check."},
      {"leave without authorization", rename_req(v, "notes/same.txt", "x.txt", "leave_unchanged", true, 3, false),
       "InvalidRequest: Leaving known references unchanged requires trusted mutation authorization."},
      {"bad policy", rename_req(v, "notes/same.txt", "x.txt", "ignore"),
       "InvalidRequest: Vault rename reference_policy must be fail_if_referenced or leave_unchanged."},
      {"upper-case revision", with_rev(rename_req(v, "notes/same.txt", "x.txt"), upper),
       "InvalidRequest: Expected source revision must use entry:<64 lowercase hex>."},
      {"same name", rename_req(v, "notes/same.txt", "same.txt"),
       "InvalidRequest: Vault rename requires a different destination name."},
      {"claims a reserved root", rename_req(v, "Top", "SARVOKETRA_audio"),
       "SovereignDataViolation: Generic rename cannot claim a reserved product root."},
      {"reserved root itself", rename_req(v, "SARVOKETRA", "Other"),
       "SovereignDataViolation: Generic rename cannot rename a reserved product root."},
      {"hidden", with_rev(rename_req(v, ".sarvoketra/x", "y"), kZeroEntry),
       "SovereignDataViolation: Hidden Vault paths are not available to rename."},
      {"private root", rename_req(v, "Private", "Secret", "fail_if_referenced", true, 0, false, "sanctum"),
       "SovereignDataViolation: Generic rename cannot rename a designated Sanctum root."},
      {"Markdown name elsewhere", rename_req(v, "notes/a.md", "b.md"),
       "InvalidRequest: A Markdown document with this name already exists elsewhere in the Vault."},
      {"colliding listing", rename_req(v, "Projects", "projects"),
       "InvalidRequest: Vault contains names that collide under portable normalization."},
      {"stale revision", with_rev(rename_req(v, "notes/same.txt", "x.txt"), kZeroEntry),
       "InvalidRequest: Vault rename source does not match expected_source_revision."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(vault_rename(tenv(), c.req, v.root(), ctx)), c.expected);
  }
  // Checked before the accepted renames below, which do write receipts to this directory.
  EXPECT_TRUE(names_in(recovery_dir(v, "rename")).empty()) << "no refusal writes a receipt";

  // Top was refused this name at the vault root; its child may take it because the reserved names
  // are guarded at the root only.
  auto one_level_down = vault_rename(tenv(), rename_req(v, "Top/Sub", "SARVOKETRA_audio"), v.root(), ctx);
  EXPECT_TRUE(one_level_down.ok()) << outcome(one_level_down);
  // The designated root cannot be renamed, but an entry inside it can when the caller states the
  // sanctum namespace.
  auto inside = vault_rename(tenv(), rename_req(v, "Private/in.txt", "moved.txt", "fail_if_referenced", true, 0, false,
                                                "sanctum"),
                             v.root(), ctx);
  EXPECT_TRUE(inside.ok()) << outcome(inside);
  // The new name is not Markdown, so archive/B.md no longer stands in the way.
  EXPECT_TRUE(vault_rename(tenv(), rename_req(v, "notes/a.md", "b.txt"), v.root(), ctx).ok());
}

// A destination check that ignores case would find the source itself under the new name. The
// rename has to recognize that and not report the name as taken.
TEST(VaultRename, CaseOnlyRenameWithReferencesLeftAndItsReceipt) {
  FixtureVault v;
  v.dir("notes");
  v.file("notes/Plan.md", "plan");
  ResidentRootsContext ctx{v.root(), {}};
  // Must be read before the rename, because the old path is gone afterwards.
  const std::string before = entry_rev(v, "notes/Plan.md");
  auto r = vault_rename(tenv(), rename_req(v, "notes/Plan.md", "plan.md", "leave_unchanged", true, 3, true), v.root(),
                        ctx);
  ASSERT_TRUE(r.ok()) << outcome(r);
  // Lists the folder instead of probing the path, so the exact spelling is checked and a leftover
  // entry under the old one would show.
  EXPECT_EQ(names_in(v.abs("notes")), std::vector<std::string>{"plan.md"});
  EXPECT_EQ(r->old_path, "notes/Plan.md");
  EXPECT_EQ(r->new_path, "notes/plan.md");
  EXPECT_EQ(r->source_revision, before);
  EXPECT_EQ(r->destination_revision, entry_rev(v, "notes/plan.md"));
  // The count comes from the caller's reference check, 3 in this request, and is repeated in the
  // result and in the receipt.
  EXPECT_EQ(r->known_references_left_unchanged, 3u);
  EXPECT_EQ(r->reconciliation.descendant_paths_updated, 0u);
  // Asserted because the comparison with the stored receipt dereferences it.
  ASSERT_TRUE(r->reconciliation.recovery_ref);
  auto stored = receipts(v, "rename");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(state_of(stored[0]), "filesystem_renamed_projections_pending");
  EXPECT_EQ(stored[0].find("recovery_ref")->as_string(), *r->reconciliation.recovery_ref);
  EXPECT_EQ(stored[0].find("known_reference_count")->as_uint(), 3u);
  EXPECT_EQ(stored[0].find("reference_policy")->as_string(), "leave_unchanged");
  // A rename takes the name given or fails, so its receipt has no disposition; the move receipt
  // below does carry one.
  EXPECT_EQ(stored[0].find("disposition"), nullptr);

  auto fail_policy = vault_rename(tenv(), rename_req(v, "notes/plan.md", "Plan 2.md"), v.root(), ctx);
  ASSERT_TRUE(fail_policy.ok());
  EXPECT_EQ(fail_policy->known_references_left_unchanged, 0u);
}

// The limit counts what lies below the folder and not the folder itself: 20000 files pass and
// 20001 are refused. The move and copy limits further down include the top folder in their count.
TEST(VaultRename, DescendantBound) {
  FixtureVault v;
  v.dir("Big");
  for (int i = 0; i < 20000; ++i) v.touch("Big/f" + std::to_string(i));
  ResidentRootsContext ctx{v.root(), {}};
  auto ok = vault_rename(tenv(), rename_req(v, "Big", "Bigger"), v.root(), ctx);
  ASSERT_TRUE(ok.ok()) << outcome(ok);
  EXPECT_EQ(ok->reconciliation.descendant_paths_updated, 20000u);
  v.touch("Bigger/one-more");
  EXPECT_EQ(outcome(vault_rename(tenv(), rename_req(v, "Bigger", "Biggest"), v.root(), ctx)),
            "InvalidRequest: Vault folder rename exceeds the bounded 20000-descendant limit.");
  // The one receipt belongs to the accepted rename, so the bound is checked before anything is
  // recorded.
  EXPECT_EQ(receipts(v, "rename").size(), 1u) << "the refused rename wrote no receipt";
}

// ---- move -----------------------------------------------------------------------

TEST(VaultMove, RefusalsAndReferencePolicies) {
  FixtureVault v;
  v.dir("Notes");
  v.file("Notes/a.txt", "a");
  v.dir("Other");
  v.file("Other/a.txt", "other");
  v.dir("Archive/Old");
  v.dir("Private/Inner");
  v.dir("Private2");
  v.dir("Mixed");
  v.dir("Mixed/Secret");
  // Two separate private roots let one be moved into the other without leaving the namespace.
  // Mixed/Secret puts a private root below a parent that is not one itself.
  ResidentRootsContext ctx{v.root(), {v.abs("Private"), v.abs("Private2"), v.abs("Mixed/Secret")}};
  // Must be built before new.txt is added: the request keeps the Archive revision of this moment,
  // and the next line makes it outdated. The table's requests are built afterwards and see the
  // current one.
  auto stale = move_req(v, "Notes/a.txt", "Archive", ctx);
  v.file("Archive/new.txt", "n");
  struct Case {
    const char* name;
    VaultMoveRequest req;
    std::string expected;
  };
  // Several rows satisfy every rule but one. Private2 into Private stays within sanctum, so the
  // designated-root rule must refuse it. Mixed and Archive are both outside the private roots, so
  // just the nested Secret causes the crossing. The incomplete check also reports 2 references,
  // and completeness has to be judged first.
  const std::vector<Case> cases = {
      {"same parent", move_req(v, "Notes/a.txt", "Notes", ctx, "create_unique"),
       "InvalidRequest: Vault move destination parent must differ from the source parent; use rename instead."},
      {"into itself", move_req(v, "Archive", "Archive/Old", ctx),
       "InvalidRequest: A Vault folder cannot be moved into itself or one of its descendants."},
      {"known references", move_req(v, "Notes/a.txt", "Archive", ctx, "fail", "fail_if_referenced", true, 2),
       "InvalidRequest: Vault move source has known path references."},
      {"incomplete check before the count", move_req(v, "Notes/a.txt", "Archive", ctx, "fail", "fail_if_referenced",
                                                     false, 2),
       "InvalidRequest: Vault move requires a complete trusted reference check."},
      {"leave without authorization", move_req(v, "Notes/a.txt", "Archive", ctx, "fail", "leave_unchanged", true, 3),
       "InvalidRequest: Leaving known references unchanged requires trusted mutation authorization."},
      {"designated root", move_req(v, "Private2", "Private", ctx, "fail", "fail_if_referenced", true, 0, false,
                                   "sanctum"),
       "SovereignDataViolation: Generic move cannot move a designated Sanctum root."},
      {"crossing", move_req(v, "Notes/a.txt", "Private", ctx),
       "SovereignDataViolation: Generic move cannot cross a Vault namespace boundary."},
      {"subtree crossing", move_req(v, "Mixed", "Archive", ctx),
       "SovereignDataViolation: Vault move source subtree crosses a namespace boundary."},
      {"taken under fail", move_req(v, "Notes/a.txt", "Other", ctx),
       "InvalidRequest: Vault move destination already exists."},
      {"stale destination", stale,
       "InvalidRequest: Vault move destination does not match expected_destination_revision."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(vault_move(tenv(), c.req, v.root(), ctx)), c.expected);
  }
  EXPECT_TRUE(names_in(recovery_dir(v, "move")).empty()) << "no refusal before the receipt writes one";

  // Other/a.txt is taken, so create_unique numbers the name before the extension. References are
  // left in place with authorization, the combination the table refused without it.
  auto unique = vault_move(tenv(), move_req(v, "Notes/a.txt", "Other", ctx, "create_unique", "leave_unchanged", true,
                                            3, true),
                           v.root(), ctx);
  ASSERT_TRUE(unique.ok()) << outcome(unique);
  EXPECT_EQ(unique->new_path, "Other/a 2.txt");
  EXPECT_EQ(unique->disposition, "moved_unique");
  // Counts the moved entry itself, while descendant_paths_updated counts what lies below it, hence
  // 1 and 0 for a single file.
  EXPECT_EQ(unique->entries_moved, 1u);
  EXPECT_EQ(unique->reconciliation.descendant_paths_updated, 0u);
  EXPECT_EQ(unique->known_references_left_unchanged, 3u);
  EXPECT_EQ(unique->destination_revision, entry_rev(v, "Other/a 2.txt"));
  EXPECT_EQ(names_in(v.abs("Notes")), std::vector<std::string>{});
  auto stored = receipts(v, "move");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(state_of(stored[0]), "filesystem_moved_projections_pending");
  EXPECT_EQ(stored[0].find("disposition")->as_string(), "moved_unique");
  // The receipt must hold the resolved name, not the requested a.txt, or it would point at the
  // file that was already there.
  EXPECT_EQ(stored[0].find("new_path")->as_string(), "Other/a 2.txt");

  v.file("Notes/b.txt", "b");
  // Archive now holds new.txt, but this request is built after that change and so carries a
  // matching destination revision.
  auto counted = vault_move(tenv(), move_req(v, "Notes/b.txt", "Archive", ctx, "fail", "fail_if_referenced", true, 0),
                            v.root(), ctx);
  ASSERT_TRUE(counted.ok()) << outcome(counted);
  EXPECT_EQ(counted->known_references_left_unchanged, 0u);
}

// The limit includes the moved folder: Tree, sub and 9998 files make 10000 entries, of which 9999
// are descendants. One more file makes 10001.
TEST(VaultMove, EntryBoundAndFolderCounts) {
  FixtureVault v;
  v.dir("Tree/sub");
  for (int i = 0; i < 9998; ++i) v.touch("Tree/sub/f" + std::to_string(i));
  v.dir("Dest");
  ResidentRootsContext ctx{v.root(), {}};
  auto moved = vault_move(tenv(), move_req(v, "Tree", "Dest", ctx), v.root(), ctx);
  ASSERT_TRUE(moved.ok()) << outcome(moved);
  EXPECT_EQ(moved->entries_moved, 10000u);
  EXPECT_EQ(moved->reconciliation.descendant_paths_updated, 9999u);
  EXPECT_EQ(moved->kind, "folder");
  v.touch("Dest/Tree/one-more");
  // The destination is the vault root, where the name Tree is free again after the first move, so
  // the entry limit is what refuses it.
  EXPECT_EQ(outcome(vault_move(tenv(), move_req(v, "Dest/Tree", ".", ctx), v.root(), ctx)),
            "InvalidRequest: Vault move exceeds the bounded 10000-entry limit.");
}

// Tests the name choice alone, on an open directory and without a request or receipt. Report.md is
// taken and "report 2.md" blocks the second variant despite its case, so the third is chosen.
TEST(ChooseMoveDestination, NumberedVariantsAgainstOneListing) {
  FixtureVault v;
  v.dir("D");
  v.file("D/Report.md");
  v.file("D/report 2.md");
  platform::Fd d = open_dir(v.abs("D"));
  auto c = choose_move_destination(tenv(), d.get(), "Report.md", EntryKind::File, "create_unique");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->name, "Report 3.md");
  EXPECT_TRUE(c->unique);
  EXPECT_EQ(outcome(choose_move_destination(tenv(), d.get(), "Report.md", EntryKind::File, "fail")),
            "InvalidRequest: Vault move destination already exists.");
  // With a free name the fail policy succeeds, and unique stays false because no number was added.
  auto folder = choose_move_destination(tenv(), d.get(), "Photos.2024", EntryKind::Folder, "fail");
  ASSERT_TRUE(folder.ok());
  EXPECT_FALSE(folder->unique);
}

// ---- copy -----------------------------------------------------------------------

TEST(VaultCopy, RefusalTable) {
  FixtureVault v;
  v.dir("Notes");
  v.file("Notes/a.txt", "a");
  v.file("Notes/doc.md", "d");
  v.dir("Archive/Old");
  v.dir("Docs/deep");
  // Placed two levels down so that the Markdown check has to search the whole tree, not just the
  // folder's own listing.
  v.file("Docs/deep/x.md", "x");
  v.dir("Hidden/.md-cache");
  v.file("Hidden/.md-cache/y.md", "y");
  v.dir("Odd");
  v.fifo("Odd/pipe");
  v.dir("Linked");
  // The target is an ordinary file inside the vault, which shows that a link is refused for being
  // a link and not for where it leads.
  v.link("Linked/l", "../Notes/a.txt");
  v.dir("Private");
  v.file("Private/s.txt", "s");
  ResidentRootsContext ctx{v.root(), {v.abs("Private")}};
  // Keeps the Archive revision from before new.txt is added, as in the move test; building it one
  // line later would make it valid.
  auto stale = copy_req(v, "Notes/a.txt", "Archive", ctx);
  v.file("Archive/new.txt", "n");
  struct Case {
    const char* name;
    VaultCopyRequest req;
    std::string expected;
  };
  // The row for .env is written out field by field because that file is not created here; the
  // refusal has to come from the path. A Markdown file can never be copied under fail, since its
  // source already holds the vault-wide name. The crossing row states sanctum, which matches the
  // source, so the destination is what breaks the rule.
  const std::vector<Case> cases = {
      {"same parent under fail", copy_req(v, "Notes/a.txt", "Notes", ctx),
       "InvalidRequest: Copying inside the same parent requires conflict_policy=create_unique."},
      {"into a descendant", copy_req(v, "Archive", "Archive/Old", ctx),
       "InvalidRequest: A Vault folder cannot be copied into itself or one of its descendants."},
      {"into itself", copy_req(v, "Archive", "Archive", ctx, "create_unique"),
       "InvalidRequest: A Vault folder cannot be copied into itself or one of its descendants."},
      {"folder with Markdown", copy_req(v, "Docs", "Archive", ctx),
       "InvalidRequest: A folder containing Markdown documents cannot be snapshot-copied without violating the "
       "Vault-global Wiki name invariant. Copy selected documents instead."},
      {"Markdown file under fail", copy_req(v, "Notes/doc.md", "Archive", ctx),
       "InvalidRequest: A Markdown document with this name already exists elsewhere in the Vault."},
      {"hidden source", {".env", "Archive", kZeroEntry, tree_rev(v, "Archive", ctx), "fail", {"master"}},
       "SovereignDataViolation: Hidden Vault paths are not available to copy."},
      {"crossing", copy_req(v, "Private/s.txt", "Archive", ctx, "fail", "sanctum"),
       "SovereignDataViolation: Generic copy cannot cross a Vault namespace boundary."},
      {"designated root", copy_req(v, "Private", "Archive", ctx, "fail", "sanctum"),
       "SovereignDataViolation: Generic copy cannot copy a designated Sanctum root."},
      {"stale destination", stale,
       "InvalidRequest: Vault copy destination does not match expected_destination_revision."},
      {"FIFO inside", copy_req(v, "Odd", "Archive", ctx),
       "InvalidRequest: Vault copy source contains an unsupported entry type."},
      {"link inside", copy_req(v, "Linked", "Archive", ctx),
       "InvalidRequest: Vault copy source contains an unsupported entry type."},
      {"bad policy", copy_req(v, "Notes/a.txt", "Archive", ctx, "overwrite"),
       "InvalidRequest: Vault copy conflict_policy must be fail or create_unique."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(vault_copy(tenv(), c.req, v.root(), ctx)), c.expected);
  }
  EXPECT_TRUE(receipts(v, "copy").empty()) << "no refusal before the receipt writes one";
  // The second argument includes hidden names, so a leftover staging entry, whose name starts with
  // a dot, would appear in this list.
  EXPECT_EQ(names_in(v.abs("Archive"), true), (std::vector<std::string>{"Old", "new.txt"}));

  // Unlike Docs, the Markdown here sits in a folder whose name starts with a dot, and the
  // vault-wide name rule does not count it.
  auto hidden_md = vault_copy(tenv(), copy_req(v, "Hidden", "Archive", ctx), v.root(), ctx);
  EXPECT_TRUE(hidden_md.ok()) << "a hidden folder of Markdown files does not block: " << outcome(hidden_md);
}

TEST(VaultCopy, CopiesFilesFoldersAndUniqueNames) {
  FixtureVault v;
  v.dir("Notes");
  v.file("Notes/a.txt", "hello");
  v.file("Notes/doc.md", "d");
  v.dir("Tree/sub");
  v.file("Tree/sub/x.bin", std::string(300000, 'z'));
  v.file("Tree/.hidden", "h");
  v.dir("Empty");
  ResidentRootsContext ctx{v.root(), {}};

  // Copying within one parent needs create_unique, because the source itself holds the name.
  auto same = vault_copy(tenv(), copy_req(v, "Notes/a.txt", "Notes", ctx, "create_unique"), v.root(), ctx);
  ASSERT_TRUE(same.ok()) << outcome(same);
  EXPECT_EQ(same->destination_path, "Notes/a 2.txt");
  EXPECT_EQ(same->disposition, "copied_unique");
  EXPECT_EQ(same->entries_copied, 1u);
  EXPECT_EQ(same->bytes_copied, 5u);
  EXPECT_EQ(*platform::read_file(tenv(), v.abs("Notes/a 2.txt"), 100), "hello");
  // The snapshot revisions match because the content is the same. The entry revision is compared
  // separately, with the one read from the new path.
  EXPECT_EQ(same->destination_snapshot_revision, same->source_snapshot_revision);
  EXPECT_EQ(same->destination_revision, entry_rev(v, "Notes/a 2.txt"));

  auto md = vault_copy(tenv(), copy_req(v, "Notes/doc.md", ".", ctx, "create_unique"), v.root(), ctx);
  ASSERT_TRUE(md.ok()) << outcome(md);
  // No doc.md exists at the root, yet the copy is numbered: Notes/doc.md already holds that name
  // for the whole vault.
  EXPECT_EQ(md->destination_path, "doc 2.md");
  EXPECT_EQ(md->disposition, "copied_unique");

  auto tree = vault_copy(tenv(), copy_req(v, "Tree", "Notes", ctx), v.root(), ctx);
  ASSERT_TRUE(tree.ok()) << outcome(tree);
  EXPECT_EQ(tree->kind, "folder");
  EXPECT_EQ(tree->disposition, "copied");
  // Tree, sub, x.bin and .hidden make 4 entries, and 300000 + 1 bytes. Hidden files inside a
  // folder are copied and counted.
  EXPECT_EQ(tree->entries_copied, 4u);
  EXPECT_EQ(tree->bytes_copied, 300001u);
  EXPECT_EQ(*platform::read_file(tenv(), v.abs("Notes/Tree/.hidden"), 100), "h");
  EXPECT_EQ(names_in(v.abs("Notes"), true), (std::vector<std::string>{"Tree", "a 2.txt", "a.txt", "doc.md"}))
      << "no staging entry is left";

  auto empty = vault_copy(tenv(), copy_req(v, "Empty", "Notes", ctx), v.root(), ctx);
  ASSERT_TRUE(empty.ok()) << outcome(empty);
  // An empty folder still counts as one entry, for itself, with no bytes.
  EXPECT_EQ(empty->entries_copied, 1u);
  EXPECT_EQ(empty->bytes_copied, 0u);
  EXPECT_EQ(empty->reconciliation.file_manifest, "deferred");

  auto stored = receipts(v, "copy");
  // One receipt for each of the four copies above; each stays on record in its final state.
  ASSERT_EQ(stored.size(), 4u);
  for (const auto& r : stored) EXPECT_EQ(state_of(r), "filesystem_copied_projections_pending");
}

TEST(VaultCopy, EntryAndByteBounds) {
  FixtureVault v;
  v.dir("Many");
  // With the folder itself this makes exactly 10000 entries, the most a copy may have.
  for (int i = 0; i < 9999; ++i) v.touch("Many/f" + std::to_string(i));
  v.dir("Big");
  const std::string half = v.abs("Big/a.bin");
  v.touch("Big/a.bin");
  v.touch("Big/b.bin");
  // Extending an empty file with truncate gives it 1 GiB of zeros without writing them. The two
  // files together are 2 * 1073741824 = 2147483648 bytes, exactly the limit.
  ASSERT_EQ(::truncate(half.c_str(), 1073741824), 0);
  ASSERT_EQ(::truncate(v.abs("Big/b.bin").c_str(), 1073741824), 0);
  v.dir("Dest");
  ResidentRootsContext ctx{v.root(), {}};

  auto many = vault_copy(tenv(), copy_req(v, "Many", "Dest", ctx), v.root(), ctx);
  ASSERT_TRUE(many.ok()) << outcome(many);
  EXPECT_EQ(many->entries_copied, 10000u);
  v.touch("Many/one-more");
  // Dest/Many exists from the first copy, so create_unique is needed here; under fail the taken
  // name could be reported instead of the limit.
  EXPECT_EQ(outcome(vault_copy(tenv(), copy_req(v, "Many", "Dest", ctx, "create_unique"), v.root(), ctx)),
            "InvalidRequest: Vault copy exceeds the bounded 10000-entry limit.");

  auto big = vault_copy(tenv(), copy_req(v, "Big", "Dest", ctx), v.root(), ctx);
  ASSERT_TRUE(big.ok()) << outcome(big);
  EXPECT_EQ(big->bytes_copied, 2147483648ULL);
  (void)platform::remove_tree(tenv(), v.abs("Dest/Big"));
  // One byte above the limit. The earlier copy is removed first so that this request, made under
  // fail, does not meet a taken name in Dest.
  ASSERT_EQ(::truncate(v.abs("Big/b.bin").c_str(), 1073741825), 0);
  EXPECT_EQ(outcome(vault_copy(tenv(), copy_req(v, "Big", "Dest", ctx), v.root(), ctx)),
            "InvalidRequest: Vault copy exceeds the bounded 2 GiB byte limit.");
}

}  // namespace
}  // namespace sv::vault_capabilities
