// End-to-end: the maintenance commands, the guarded embedding open and the
// privacy readiness summary through the headless command host.
#include "facet_foundation/vault_identity.hpp"
#include "fixture.hpp"
#include "support/invoke_host.hpp"

namespace sv::settings_embedding_maintenance::testing {
namespace {

// Builds on the authority fixture for its Vault folders and temp folder; the authority and store
// under test live in the host process, not in auth_ and emb_.
class CommandsTest : public AuthorityTest {
 protected:
  // Runs the lines in one host and returns its replies. An empty result means the host binary was
  // not found, which the test turns into a skip and not a failure.
  std::vector<std::string> run(const std::vector<std::string>& lines) {
    if (!env.stat(platform::kCwd, testing_support::invoke_binary(), true).ok()) return {};
    testing_support::InvokeOptions opts;
    opts.authorize = {va_};
    // The data folder lies inside the temp folder, so it goes away with it, and the test can
    // resolve the Vault id from the same place.
    opts.data_home = tmp_ + "/xdg";
    opts.expect_clean_exit = true;
    return testing_support::run_invoke(lines, opts, tmp_);
  }
};

// Builds the token as JSON with kEpoch as its epoch. The id goes in without escaping, so it must
// not contain quotes or backslashes.
std::string tok(const std::string& id, uint64_t gen) {
  return "{\"runtimeEpoch\":\"" + std::string(kEpoch) + "\",\"expectedVaultId\":\"" + id +
         "\",\"expectedContextGeneration\":" + std::to_string(gen) + "}";
}

TEST_F(CommandsTest, MaintenanceSessionThroughTheCommandHost) {
  // The Vault's id as the host will resolve it (same app data folder).
  auto identity = resolve_vault_identity(env, va_, tmp_ + "/xdg/io.sarvoketra.app");
  ASSERT_TRUE(identity.ok()) << identity.error().message;
  const std::string id = identity->vault_id;
  const std::string f = va_ + "/a.md";
  // The file has to exist because recording its stat and planning the scan both look at the disk.
  // Its text does not matter for the hash, which the commands take as given.
  ASSERT_TRUE(platform::write_file_atomic(env, f, "alpha", true).ok());
  // Record fields use snake_case, while the command arguments around them use camelCase.
  const std::string rec = "{\"file_path\":\"" + f + "\",\"content_hash\":\"h\",\"vector\":[1,0],\"model_id\":\"m\","
                          "\"vault_namespace\":\"master\",\"embedded_at\":\"t\",\"token_count\":1,\"media_type\":\"text\"}";
  // This line is sent four times, as replies 0, 5, 15 and 19: before the start, before the open,
  // after the open and after the mark.
  const std::string status = "{\"cmd\":\"settings_privacy_index_status\",\"args\":{\"token\":" + tok(id, 1) + "}}";
  // The lines share one session and each builds on the state left by those before it, so moving
  // one changes later replies. The numbers in the checks below are positions in this list.
  auto replies = run({
      status,
      "{\"cmd\":\"settings_embedding_maintenance_start_runtime\",\"args\":{\"runtimeEpoch\":\"" + std::string(kEpoch) + "\"}}",
      "{\"cmd\":\"settings_embedding_maintenance_begin_rebind\",\"args\":{\"runtimeEpoch\":\"" + std::string(kEpoch) +
          "\",\"contextGeneration\":0}}",
      "{\"cmd\":\"settings_embedding_maintenance_begin_rebind\",\"args\":{\"runtimeEpoch\":\"" + std::string(kEpoch) +
          "\",\"contextGeneration\":1}}",
      "{\"cmd\":\"settings_embedding_maintenance_finish_rebind\",\"args\":{\"token\":" + tok(id, 1) + ",\"vaultPath\":\"" +
          va_ + "\"}}",
      status,
      "{\"cmd\":\"settings_embedding_maintenance_upsert\",\"args\":{\"token\":" + tok(id, 1) + ",\"record\":" + rec + "}}",
      "{\"cmd\":\"embedding_open_vault\",\"args\":{\"vaultPath\":\"" + va_ + "\",\"maintenanceAuthority\":" + tok(id, 1) +
          "}}",
      "{\"cmd\":\"settings_embedding_maintenance_upsert\",\"args\":{\"token\":" + tok(id, 1) + ",\"record\":" + rec +
          ",\"deleted\":null}}",
      "{\"cmd\":\"settings_embedding_maintenance_check_skip\",\"args\":{\"token\":" + tok(id, 1) + ",\"filePath\":\"" + f +
          "\",\"contentHash\":\"h\"}}",
      "{\"cmd\":\"settings_embedding_maintenance_record_stat_native\",\"args\":{\"token\":" + tok(id, 1) +
          ",\"filePath\":\"" + f + "\",\"contentHash\":\"h\"}}",
      "{\"cmd\":\"settings_embedding_maintenance_plan_scan\",\"args\":{\"token\":" + tok(id, 1) + ",\"filePaths\":[\"" + f +
          "\",\"" + va_ + "/gone.md\"]}}",
      "{\"cmd\":\"settings_embedding_maintenance_plan_scan\",\"args\":{\"token\":" + tok(id, 1) + ",\"filePaths\":[\"" + f +
          "\",\"/etc/passwd\"]}}",
      "{\"cmd\":\"settings_embedding_maintenance_upsert_chunked\",\"args\":{\"token\":" + tok(id, 1) +
          ",\"base\":{\"file_path\":\"" + f + "\",\"content_hash\":\"h2\",\"model_id\":\"m\",\"vault_namespace\":\"master\","
          "\"embedded_at\":\"t\",\"token_count\":1,\"media_type\":\"text\"},\"chunks\":[]}}",
      "{\"cmd\":\"settings_embedding_maintenance_clear_stat\",\"args\":{\"token\":" + tok(id, 1) + "}}",
      status,
      "{\"cmd\":\"settings_privacy_index_status\",\"args\":{\"token\":" + tok(id, 0) + "}}",
      "{\"cmd\":\"settings_embedding_maintenance_mark_unavailable\",\"args\":{\"runtimeEpoch\":\"x\"}}",
      "{\"cmd\":\"settings_embedding_maintenance_mark_unavailable\",\"args\":{\"runtimeEpoch\":\"" + std::string(kEpoch) +
          "\"}}",
      status,
      "{\"cmd\":\"settings_embedding_maintenance_clear_stat\",\"args\":{\"token\":{\"runtimeEpoch\":\"e\","
      "\"expectedVaultId\":\"v\",\"expectedContextGeneration\":-1}}}",
  });
  if (replies.empty()) GTEST_SKIP() << "sarvoketra-invoke is not built";
  // The count is asserted first because the checks below index up to 20.
  ASSERT_EQ(replies.size(), 21u);
  const std::string stale = "{\"err\":\"vault-context-stale\"}";
  EXPECT_EQ(replies[0], "{\"err\":\"embedding-maintenance-unavailable\"}");
  EXPECT_EQ(replies[1], "{\"ok\":null}");
  // After the start the generation is 0 and the next must be 1, so 0 is refused here and 1 passes
  // in the next reply.
  EXPECT_EQ(replies[2], stale);
  EXPECT_EQ(replies[3], "{\"ok\":null}");
  EXPECT_EQ(replies[4], "{\"ok\":null}");
  // The status answers although no store is open: it needs a matching token but not the Ready
  // phase. Each part then reports not-open.
  EXPECT_EQ(replies[5], "{\"ok\":{\"schemaVersion\":1,\"expectedVaultId\":\"" + id +
                            "\",\"contextGeneration\":1,\"search\":{\"status\":\"not-open\"},\"embedding\":{\"status\":"
                            "\"not-open\"},\"crystal\":{\"status\":\"not-open\"},\"facet\":{\"status\":\"not-open\"}}}");
  EXPECT_EQ(replies[6], stale) << "no store serves the bound Vault yet";
  // Just the start of the reply is compared, as the open returns further fields.
  EXPECT_NE(replies[7].find("{\"ok\":{\"bootstrapped\":true,\"vault_path\":\"" + va_ + "\""), std::string::npos)
      << replies[7];
  // The request carries a null "deleted", which counts as not deleted, so the record is embedded.
  EXPECT_EQ(replies[8], "{\"ok\":{\"outcome\":\"embedded\",\"file_path\":\"" + f + "\",\"vault_namespace\":\"master\"}}");
  EXPECT_EQ(replies[9], "{\"ok\":true}");
  EXPECT_EQ(replies[10], "{\"ok\":null}");
  // The stat recorded one reply earlier lets a.md be skipped, and gone.md was never created. That
  // gives 1 skipped, 1 missing and nothing left to do.
  EXPECT_EQ(replies[11], "{\"ok\":{\"needs_work\":[],\"stat_skipped\":1,\"missing\":1}}");
  // One path outside the Vault refuses the whole list, though a.md alone would pass.
  EXPECT_EQ(replies[12], stale);
  // The chunk list is empty, so the context check passes and the store step fails.
  EXPECT_EQ(replies[13], "{\"err\":\"embedding-maintenance-operation-failed\"}");
  EXPECT_EQ(replies[14], "{\"ok\":null}");
  EXPECT_NE(replies[15].find("\"embedding\":{\"status\":\"ready\"}"), std::string::npos) << replies[15];
  EXPECT_EQ(replies[16], stale) << "one generation behind";
  // Marking an unknown epoch is no error and changes nothing. The text is not checked to be a UUID
  // either.
  EXPECT_EQ(replies[17], "{\"ok\":null}");
  EXPECT_EQ(replies[18], "{\"ok\":null}");
  EXPECT_EQ(replies[19], stale);
  // -1 does not fit the unsigned generation, so the arguments fail to parse before the authority
  // is asked. Otherwise the reply would be stale, since the epoch is already marked.
  EXPECT_NE(replies[20].find("\"err\":\"invalid args `token` for command `settings_embedding_maintenance_clear_stat`"),
            std::string::npos)
      << replies[20];
}

}  // namespace
}  // namespace sv::settings_embedding_maintenance::testing
