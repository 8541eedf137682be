// End-to-end: the embedding commands through the headless command host.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/invoke_host.hpp"
#include "fixture.hpp"
#include "platform/fs.hpp"

namespace sv::embedding_local::testing {
namespace {

// Hands the temporary vault to the host as its authorized folder and points the data home into the
// same temporary tree, so the database goes when the fixture is torn down.
class CommandsTest : public StoreTest {
 protected:
  // Runs the JSON lines through sarvoketra-invoke and answers its reply lines.
  std::vector<std::string> run(const std::vector<std::string>& lines) {
    sv::testing_support::InvokeOptions opts;
    opts.authorize = {vault_};
    opts.data_home = tmp_ + "/xdg";
    return sv::testing_support::run_invoke(lines, opts, tmp_);
  }
};

// All commands go through one run because the open store carries over from line to line. The order
// matters: the first three commands must come before embedding_open_vault, and later ones rely on
// the record stored after it. replies[i] answers line i.
TEST_F(CommandsTest, StoreLifecycleThroughTheCommandHost) {
  const std::string v = vault_;
  const std::string rec = "{\"file_path\":\"" + v + "/a.md\",\"content_hash\":\"h\",\"vector\":[1,0],\"model_id\":\"m\","
                          "\"vault_namespace\":\"master\",\"embedded_at\":\"t\",\"token_count\":1,\"media_type\":\"text\"}";
  auto replies = run({
      "{\"cmd\":\"embedding_search\",\"args\":{\"queryVector\":[1],\"topK\":1}}",
      "{\"cmd\":\"embedding_upsert\",\"args\":{\"record\":" + rec + "}}",
      "{\"cmd\":\"sanctum_purge_vectors\",\"args\":{\"dirPath\":\"" + v + "\"}}",
      "{\"cmd\":\"embedding_open_vault\",\"args\":{\"vaultPath\":\"" + v + "\"}}",
      "{\"cmd\":\"embedding_upsert\",\"args\":{\"record\":" + rec + ",\"deleted\":null}}",
      "{\"cmd\":\"embedding_search\",\"args\":{\"queryVector\":[2,0],\"topK\":5,\"perModality\":null}}",
      "{\"cmd\":\"embedding_get_vector\",\"args\":{\"filePath\":\"" + v + "/a.md\"}}",
      "{\"cmd\":\"embedding_get_vector\",\"args\":{\"filePath\":\"" + v + "/none.md\"}}",
      "{\"cmd\":\"embedding_upsert_chunked\",\"args\":{\"base\":{\"file_path\":\"/elsewhere/b.md\",\"content_hash\":\"h\","
      "\"model_id\":\"m\",\"vault_namespace\":\"master\",\"embedded_at\":\"t\",\"token_count\":1,\"media_type\":\"text\"},"
      "\"chunks\":[]}}",
      "{\"cmd\":\"embedding_delete\",\"args\":{\"filePath\":\"/elsewhere/b.md\"}}",
      "{\"cmd\":\"embedding_check_skip\",\"args\":{\"filePath\":\"" + v + "/a.md\",\"contentHash\":\"h\"}}",
      "{\"cmd\":\"embedding_pairwise_top\",\"args\":{\"filePaths\":[\"" + v + "/a.md\"],\"topKPerItem\":1,\"minScore\":1}}",
      "{\"cmd\":\"embedding_search\",\"args\":{\"queryVector\":[1],\"topK\":-1}}",
      "{\"cmd\":\"embedding_open_vault\",\"args\":{\"vaultPath\":\"" + v + "\",\"maintenanceAuthority\":"
      "{\"runtimeEpoch\":\"e\",\"expectedVaultId\":\"x\",\"expectedContextGeneration\":0}}}",
      "{\"cmd\":\"sanctum_purge_vectors\",\"args\":{\"dirPath\":\"" + v + "/\"}}",
  });
  // No replies at all means the host program is missing, so the test is skipped rather than
  // failed.
  if (replies.empty()) GTEST_SKIP() << "sarvoketra-invoke is not built";
  ASSERT_EQ(replies.size(), 15u);
  // Search, upsert and purge each word the not-opened error differently, so each text is compared
  // whole.
  EXPECT_EQ(replies[0], "{\"err\":\"Embedding store not opened yet\"}");
  EXPECT_EQ(replies[1], "{\"err\":\"Embedding store not opened yet \xE2\x80\x94 call embedding_open_vault first\"}");
  EXPECT_EQ(replies[2], "{\"err\":\"Embedding store not opened \xE2\x80\x94 call embedding_open_vault first\"}");
  // Only the start and the end of this reply are checked; the folder between the data home and
  // /embeddings is left open.
  EXPECT_NE(replies[3].find("{\"ok\":{\"bootstrapped\":true,\"vault_path\":\"" + v + "\",\"db_path\":\""), std::string::npos)
      << replies[3];
  EXPECT_NE(replies[3].find("/embeddings/index.db\",\"record_count\":0,\"chunk_row_count\":0,\"model_ids\":[],"
                            "\"integrity_seal\":null}}"),
            std::string::npos)
      << replies[3];
  // An argument given as null, such as deleted here, is accepted like one left out; perModality in
  // the search is another.
  EXPECT_EQ(replies[4], "{\"ok\":{\"outcome\":\"embedded\",\"file_path\":\"" + v + "/a.md\",\"vault_namespace\":\"master\"}}");
  // The query [2,0] is twice the stored [1,0] and still scores 1.0, since the score depends on
  // direction and not on length: 2 / (2 * 1) = 1.
  EXPECT_EQ(replies[5], "{\"ok\":[{\"file_path\":\"" + v + "/a.md\",\"score\":1.0,\"model_id\":\"m\",\"vault_namespace\":"
                        "\"master\",\"media_type\":\"text\",\"chunk_start_ms\":null,\"chunk_end_ms\":null,\"chunk_page\":"
                        "null,\"chunk_frame\":null}]}");
  EXPECT_EQ(replies[6], "{\"ok\":[1.0,0.0]}");
  // A file with no stored vector is a normal null answer, not an error.
  EXPECT_EQ(replies[7], "{\"ok\":null}");
  // Writes and deletes outside the open vault are refused with the same text. The upsert carries
  // no chunks, so the path is refused even when there is nothing to store.
  EXPECT_EQ(replies[8], "{\"err\":\"STALE_EMBEDDING_WRITE_REJECTED: /elsewhere/b.md is outside the open vault " + v + "\"}");
  EXPECT_EQ(replies[9], "{\"err\":\"STALE_EMBEDDING_WRITE_REJECTED: /elsewhere/b.md is outside the open vault " + v + "\"}");
  // The hash equals the stored one, so the file can be skipped.
  EXPECT_EQ(replies[10], "{\"ok\":true}");
  // A single file has no partner to pair with, so the list is empty whatever the minimum score.
  EXPECT_EQ(replies[11], "{\"ok\":[]}");
  // A negative topK is turned away while the arguments are read, so the error names the argument
  // and the command.
  EXPECT_NE(replies[12].find("\"err\":\"invalid args `topK` for command `embedding_search`"), std::string::npos) << replies[12];
  EXPECT_EQ(replies[13], "{\"err\":\"vault-context-stale\"}") << "the token names another Vault id";
  // The purge answers with the number of records removed. The 1 is a.md, which shows that the
  // record outlived the refused calls before it, and that a trailing slash on the folder still
  // matches.
  EXPECT_EQ(replies[14], "{\"ok\":1}") << "a refused guarded open leaves the store open";
}

}  // namespace
}  // namespace sv::embedding_local::testing
