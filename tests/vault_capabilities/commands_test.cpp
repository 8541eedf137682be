// The four reading commands end to end through the headless host: the entry
// frame (resident roots first, then one blocking task), the exact result records
// and the CapabilityError forms.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "vault_capabilities/revisions.hpp"
#include "invoke_support.hpp"
#include "vault_fixture.hpp"

namespace sv::vault_capabilities {
namespace {

using testing_support::FixtureVault;
using testing_support::call;
using testing_support::q;
using testing_support::run_invoke;

// One host answers all the requests in order, and out[n] belongs to the request marked n. The
// order matters because the host keeps state: the same Vault is refused in 1 and 4 and readable
// from 7 on, after the refresh in 6. A request added in the middle shifts the later indexes.
TEST(VaultReadingCommands, AnswerThroughTheHeadlessHost) {
  FixtureVault v;
  v.file("Notes/a.md", "alpha\nbeta\n");
  v.file("Private/secret.md", "secret\n");
  // The marker's id also stands in the registry's sanctum_ids, and that pairing is what makes
  // Private a root in answer 6, since sanctum_roots is empty.
  v.file("Private/.sanctum", "{\"version\":1,\"id\":\"private-one\"}");
  v.file(".sarvoketra/sanctum_registry.json", "{\"version\":1,\"sanctum_roots\":[],\"sanctum_ids\":[\"private-one\"]}");
  // Both times are set after the files exist, because creating a file in Notes updates the
  // folder's own time. The values are 2024-01-01T00:00:00Z and half a second later, which answer 7
  // prints as .000Z and .500Z.
  v.set_mtime_ns("Notes/a.md", 1704067200000000000);
  v.set_mtime_ns("Notes", 1704067200500000000);
  const std::string vp = v.root();
  const std::string other = v.base();
  auto with = [&](const std::string& request, const std::string& path) {
    return "{\"request\":" + request + ",\"vaultPath\":" + q(path) + "}";
  };
  std::string input;
  input += call("sanctum_registry_load", "{\"vaultPath\":" + q(vp) + "}");                             // 0
  input += call("vault_read_for_ai", with("{\"path\":\"Notes/a.md\"}", vp));                          // 1
  // Resolving a name works before the registry is ready, unlike the read just before it.
  input += call("vault_resolve_markdown_name_for_ui",
                with("{\"requested_name\":\"Fresh.md\",\"conflict_policy\":\"fail\"}", vp));           // 2
  // Beginning a rebind does not make the Vault ready by itself: request 4 still gets the not-ready
  // error.
  input += call("cfp_begin_sanctum_rebind", "{\"vaultPath\":" + q(vp) + "}");                          // 3
  input += call("vault_list_for_ai", with("{}", vp));                                                  // 4
  // The name is taken by Notes/a.md, as case is ignored, so create_unique moves on to "A 2.md".
  input += call("vault_resolve_markdown_name_for_ui",
                with("{\"requested_name\":\"A.md\",\"conflict_policy\":\"create_unique\"}", vp));      // 5
  input += call("cfp_refresh_sanctum_roots", "{\"vaultPath\":" + q(vp) + ",\"generation\":1}");        // 6
  // The same Vault spelled with "/./" still counts as the bound one.
  input += call("vault_list_for_ai", with("{\"depth\":2}", vp + "/./"));                               // 7
  input += call("vault_read_for_ai", with("[\"Notes/a.md\",2,null,null]", vp));                        // 8
  input += call("vault_read_for_ai", with("{\"path\":\"Private/secret.md\"}", vp));                    // 9
  input += call("vault_read_for_ai", with("{\"path\":\"Notes/a.md\",\"offset\":3}", vp));              // 10
  input += call("vault_ref_inspect_for_ui", with("{\"path\":\"Notes/a.md\"}", vp));                    // 11
  input += call("vault_ref_inspect_for_ui", with("[\"Private/secret.md\",false,false]", vp));          // 12
  input += call("vault_read_for_ai", with("{\"path\":\"a.md\"}", other));                              // 13
  input += call("vault_list_for_ai", with("{\"depth\":0}", vp));                                       // 14
  // vaultPath is left out, so the error is a plain string naming it, not a record with an
  // error_code.
  input += call("vault_read_for_ai", "{\"request\":{\"path\":\"Notes/a.md\"}}");                       // 15
  // `other` is authorized too, so that line 13 reaches a Vault that is not the bound one.
  auto out = run_invoke(input, "--authorize " + vp + " --authorize " + other);
  // Stopping here on a wrong count keeps the indexing below within range.
  ASSERT_EQ(out.size(), 16u) << ::testing::PrintToString(out);

  const std::string not_ready =
      "{\"err\":{\"error_code\":\"SovereignDataViolation\",\"message\":\"Private-folder registry is not ready for the "
      "active Vault.\"}}";
  EXPECT_EQ(out[0].substr(0, 6), "{\"ok\":") << out[0];
  EXPECT_EQ(out[1], not_ready);
  EXPECT_EQ(out[2], "{\"ok\":{\"requested_name\":\"Fresh.md\",\"resolved_name\":\"Fresh.md\",\"disposition\":\"available\"}}");
  EXPECT_EQ(out[3].substr(0, 6), "{\"ok\":") << out[3];
  EXPECT_EQ(out[4], not_ready);
  EXPECT_EQ(out[5], "{\"ok\":{\"requested_name\":\"A.md\",\"resolved_name\":\"A 2.md\",\"disposition\":\"created_unique\"}}");
  EXPECT_NE(out[6].find("\"roots\":[" + q(vp + "/Private") + "]"), std::string::npos) << out[6];

  auto st_notes = platform::default_env().stat(platform::kCwd, v.abs("Notes"), false);
  ASSERT_TRUE(st_notes.ok());
  // A folder's size depends on the file system, so it comes from stat. The file's values are
  // known: 6 bytes of "alpha\n" and 5 of "beta\n" make 11.
  std::string notes_rev = entry_revision("Notes", EntryKind::Folder, {st_notes->size, st_notes->mtime_ns});
  std::string a_rev = entry_revision("Notes/a.md", EntryKind::File, {11, 1704067200000000000});
  // The digest takes the path and revision pairs in the order the entries are listed.
  std::string digest = listing_snapshot_digest({{"Notes", notes_rev}, {"Notes/a.md", a_rev}});
  // Depth 2 reaches Notes/a.md, while Private and .sarvoketra do not appear at all. Folders carry
  // null for extension and size.
  EXPECT_EQ(out[7], "{\"ok\":{\"directory\":\".\",\"entries\":["
                    "{\"path\":\"Notes\",\"name\":\"Notes\",\"kind\":\"folder\",\"entry_revision\":" + q(notes_rev) +
                    ",\"extension\":null,\"size_bytes\":null,\"modified_at\":\"2024-01-01T00:00:00.500Z\"},"
                    "{\"path\":\"Notes/a.md\",\"name\":\"a.md\",\"kind\":\"file\",\"entry_revision\":" + q(a_rev) +
                    ",\"extension\":\"md\",\"size_bytes\":11,\"modified_at\":\"2024-01-01T00:00:00.000Z\"}],"
                    "\"snapshot_revision\":\"tree:" + digest + "\",\"next_cursor\":null,\"has_more\":false,"
                    "\"namespace\":\"master\",\"egress_policy\":\"cloud_eligible\"}}");
  std::string sha = format_sha256_revision("alpha\nbeta\n");
  // Only "beta\n" is returned, 5 of the 11 bytes, but content_sha256 covers the whole file.
  EXPECT_EQ(out[8], "{\"ok\":{\"path\":\"Notes/a.md\",\"content\":\"beta\\n\",\"line_start\":2,\"line_end\":2,"
                    "\"next_line\":null,\"truncated\":false,\"returned_bytes\":5,\"total_bytes\":11,\"content_sha256\":" +
                        q(sha) + ",\"namespace\":\"master\",\"egress_policy\":\"cloud_eligible\"}}");
  EXPECT_EQ(out[9], "{\"err\":{\"error_code\":\"SovereignDataViolation\",\"message\":\"Private Vault paths are not "
                    "exposed to shared-model capabilities.\"}}");
  EXPECT_EQ(out[10], "{\"err\":\"invalid args `request` for command `vault_read_for_ai`: unknown field `offset`, "
                     "expected one of `path`, `line_start`, `max_lines`, `max_bytes`\"}");
  EXPECT_EQ(out[11], "{\"ok\":{\"revision\":" + q(sha) + ",\"content\":\"alpha\\nbeta\\n\"}}");
  EXPECT_EQ(out[12], "{\"err\":{\"error_code\":\"SovereignDataViolation\",\"message\":\"Private Vault evidence is "
                     "unavailable.\"}}");
  // Authorizing a Vault is not enough: `other` is not the bound one, so it gets the not-ready
  // error even after the refresh.
  EXPECT_EQ(out[13], not_ready);
  EXPECT_EQ(out[14], "{\"err\":{\"error_code\":\"InvalidRequest\",\"message\":\"List depth must be between 1 and 5.\"}}");
  EXPECT_EQ(out[15].substr(0, 8), "{\"err\":\"") << out[15];
  EXPECT_NE(out[15].find("vaultPath"), std::string::npos) << out[15];
}

}  // namespace
}  // namespace sv::vault_capabilities
