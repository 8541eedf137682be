// The create-folder, rename, move and copy commands end to end through the
// headless host: roots first, then each operation's record or error.
#include <gtest/gtest.h>

#include "invoke_support.hpp"
#include "tree_support.hpp"

namespace sv::vault_capabilities {
namespace {

using namespace testing_support;

// Three calls in this order, which give three answers; the output indexes used in the test count
// on that.
std::string bind_roots(const std::string& vp) {
  return call("sanctum_registry_load", "{\"vaultPath\":" + q(vp) + "}") +
         call("cfp_begin_sanctum_rebind", "{\"vaultPath\":" + q(vp) + "}") +
         call("cfp_refresh_sanctum_roots", "{\"vaultPath\":" + q(vp) + ",\"generation\":1}");
}

// The request goes in as raw JSON and only the path is quoted, so callers must pass a complete
// object.
std::string with(const std::string& request, const std::string& path) {
  return "{\"request\":" + request + ",\"vaultPath\":" + q(path) + "}";
}

TEST(VaultTreeCommands, AnswerThroughTheHeadlessHost) {
  FixtureVault v;
  // The marker's id matches the one in the registry's sanctum_ids, while sanctum_roots is empty:
  // the registry names this folder by id and not by path.
  v.file("Private/.sanctum", "{\"version\":1,\"id\":\"private-one\"}");
  v.file(".sarvoketra/sanctum_registry.json",
         "{\"version\":1,\"sanctum_roots\":[],\"sanctum_ids\":[\"private-one\"]}");
  v.file("Notes/a.txt", "alpha");
  v.dir("Dest");
  const std::string vp = v.root();
  ResidentRootsContext ctx{vp, {v.abs("Private")}};
  // The input is written in full before the host starts, so revisions have to be taken now. The
  // rename reuses a_rev after the copy, which works because copying leaves the source entry as it
  // was.
  const std::string a_rev = entry_rev(v, "Notes/a.txt");
  const std::string dest_tree = tree_rev(v, "Dest", ctx);
  // A completed check with zero known references, so the fail_if_referenced policy lets the rename
  // through.
  const std::string mutation_ctx =
      "{\"namespace\":\"master\",\"reference_check_complete\":true,\"known_reference_count\":0,"
      "\"leave_unchanged_authorized\":false}";
  std::string input;
  input += call("vault_create_folder_for_ai",
                with("{\"parent_path\":\".\",\"name\":\"Ideas\",\"conflict_policy\":\"fail\","
                     "\"vault_context\":{\"namespace\":\"master\"}}", vp));  // 0: not bound yet
  input += bind_roots(vp);                                                 // 1-3
  // The same request that was refused as call 0. Only the binding in between differs, so its
  // success shows that the refusal came from the unbound roots.
  input += call("vault_create_folder_for_ai",
                with("{\"parent_path\":\".\",\"name\":\"Ideas\",\"conflict_policy\":\"fail\","
                     "\"vault_context\":{\"namespace\":\"master\"}}", vp));  // 4
  input += call("vault_copy_for_ai",
                with("{\"source_path\":\"Notes/a.txt\",\"destination_parent\":\"Dest\",\"expected_source_revision\":" +
                         q(a_rev) + ",\"expected_destination_revision\":" + q(dest_tree) +
                         ",\"conflict_policy\":\"fail\",\"vault_context\":{\"namespace\":\"master\"}}", vp));  // 5
  input += call("vault_rename_for_ai",
                with("{\"path\":\"Notes/a.txt\",\"new_name\":\"b.txt\",\"expected_source_revision\":" + q(a_rev) +
                         ",\"reference_policy\":\"fail_if_referenced\",\"vault_context\":" + mutation_ctx + "}", vp));  // 6
  // Names the file by its new path, so it relies on the rename before it. The destination revision
  // is that of Dest, not of Private, yet the expected answer is the namespace refusal and not a
  // revision error.
  input += call("vault_move_for_ai",
                with("{\"source_path\":\"Notes/b.txt\",\"destination_parent\":\"Private\",\"expected_source_revision\":" +
                         q(a_rev) + ",\"expected_destination_revision\":" + q(dest_tree) +
                         ",\"conflict_policy\":\"fail\",\"reference_policy\":\"fail_if_referenced\",\"vault_context\":" +
                         mutation_ctx + "}", vp));  // 7
  auto out = run_invoke(input, "--authorize " + vp);
  // One answer for each call: one before binding, three from binding and four after. The indexing
  // below would run past the end if any were missing.
  ASSERT_EQ(out.size(), 8u) << ::testing::PrintToString(out);
  EXPECT_EQ(out[0], "{\"err\":{\"error_code\":\"SovereignDataViolation\",\"message\":\"Private-folder registry is not "
                    "ready for the active Vault.\"}}");
  // The later copy changed Dest and so the root's tree revision: only its form is checked.
  const std::string head = "{\"ok\":{\"parent_path\":\".\",\"requested_name\":\"Ideas\",\"resolved_name\":\"Ideas\","
                           "\"path\":\"Ideas\",\"disposition\":\"created\",\"entry_revision\":" +
                           q(entry_rev(v, "Ideas")) +
                           ",\"namespace\":\"master\",\"egress_policy\":\"cloud_eligible\",\"tree_revision\":\"tree:";
  EXPECT_EQ(out[4].substr(0, head.size()), head);
  // The tree revision can't be predicted here, so its length is checked instead: the known head,
  // 64 characters, then the fixed tail.
  EXPECT_EQ(out[4].size(), head.size() + 64 + std::string("\",\"tree_reconciled\":false}}").size()) << out[4];
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // record holds values that change from run to run, such as the recovery reference.
  EXPECT_EQ(out[5].rfind("{\"ok\":{\"source_path\":\"Notes/a.txt\",\"destination_path\":\"Dest/a.txt\",\"kind\":\"file\","
                         "\"disposition\":\"copied\",\"source_revision\":" + q(a_rev), 0), 0u) << out[5];
  // One entry of 5 bytes, the length of "alpha".
  EXPECT_NE(out[5].find("\"entries_copied\":1,\"bytes_copied\":5,\"content_rewritten\":false,\"namespace\":\"master\""),
            std::string::npos) << out[5];
  EXPECT_NE(out[5].find("\"reconciliation\":{\"file_manifest\":\"deferred\",\"full_text_index\":\"deferred\","
                        "\"vector_index\":\"deferred\",\"crystal_index\":\"deferred\",\"recovery_ref\":\"copy:"),
            std::string::npos) << out[5];
  EXPECT_NE(out[6].find("\"new_path\":\"Notes/b.txt\""), std::string::npos) << out[6];
  // The renamed entry is a file, so there are no paths beneath it to update and the count is 0.
  EXPECT_NE(out[6].find("\"reconciliation\":{\"descendant_paths_updated\":0,\"file_manifest\":\"deferred\","
                        "\"open_documents\":\"deferred\""), std::string::npos) << out[6];
  EXPECT_EQ(out[7], "{\"err\":{\"error_code\":\"SovereignDataViolation\",\"message\":\"Generic move cannot cross a "
                    "Vault namespace boundary.\"}}");
}

}  // namespace
}  // namespace sv::vault_capabilities
