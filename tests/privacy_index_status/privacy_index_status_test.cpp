/*
 * Checks how index status words are parsed, how failure messages become such words, and how the
 * summary reports on the search, embedding, crystal and facet indexes. The fixture builds a
 * temporary Vault and binds an authority to it at generation 0, which is the context a token must
 * match before the summary answers. Tests then open, damage, poison or close the indexes held in
 * the fixture and compare the resulting words. Poison stays on a lock until it is cleared, so the
 * order of the steps within a test matters.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "crystal_index/store.hpp"
#include "embedding_local/store.hpp"
#include "lib/privacy_index_status.hpp"
#include "platform/fs.hpp"
#include "search/engine.hpp"
#include "settings_embedding_maintenance/authority.hpp"

namespace sv {
namespace {

constexpr const char* kEpoch = "6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";

// Throws while the guard is alive, so the guard is destroyed during unwinding, and that marks the
// lock as poisoned. The exception is caught here, so the caller carries on with a poisoned lock.
// The guard has to be declared inside the try block for this to work.
template <class M>
void poison(M& m) {
  try {
    auto g = m.lock();
    throw 1;
  } catch (int) {
  }
}

// Goes through a connection of its own, so a store that is already open loses the table underneath
// it. A failed ASSERT leaves only this helper, not the test that called it.
void drop_table(const std::string& db_path, const std::string& table) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, ("DROP TABLE " + table).c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Unavailable is both a word of its own and the answer for any text not matched exactly, so a
// change of case, an underscore or a leading space ends up there.
TEST(ParseIndexStatus, ExactWordsOnly) {
  struct Case {
    const char* word;
    IndexReadiness r;
  } cases[] = {
      {"ready", IndexReadiness::Ready},
      {"not-open", IndexReadiness::NotOpen},
      {"missing", IndexReadiness::Missing},
      {"corrupt", IndexReadiness::Corrupt},
      {"permission-denied", IndexReadiness::PermissionDenied},
      {"unavailable", IndexReadiness::Unavailable},
      {"Ready", IndexReadiness::Unavailable},
      {"not_open", IndexReadiness::Unavailable},
      {" ready", IndexReadiness::Unavailable},
      {"", IndexReadiness::Unavailable},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_index_status(c.word), c.r) << c.word;
}

// Matching ignores case and looks for permission before missing, so "permission missing" counts as
// permission-denied. Messages with neither word, a poisoned mutex among them, fall through to
// corrupt.
TEST(ReadinessWordOfFailure, PermissionThenMissingElseCorrupt) {
  struct Case {
    const char* message;
    const char* word;
  } cases[] = {
      {"unable to open: PERMISSION denied", "permission-denied"},
      {"permission missing", "permission-denied"},
      {"count failed: Missing table", "missing"},
      {"count failed: database disk image is malformed", "corrupt"},
      {"Mutex poisoned: poisoned lock: another task failed inside", "corrupt"},
  };
  for (const auto& c : cases) EXPECT_EQ(readiness_word_of_failure(c.message), c.word) << c.message;
}

class SummaryTest : public ::testing::Test {
 protected:
  // Leaves the authority bound to vault-1 at generation 0 with no index open. The runtime is
  // started with the same epoch that tok() puts in its tokens, and the rebind is finished with
  // tok(0), so summary(tok(0)) is accepted from here on.
  void SetUp() override {
    auto t = platform::make_temp_dir("sv-privacy-");
    ASSERT_TRUE(t.ok());
    tmp_ = *t;
    vault_ = tmp_ + "/Vault";
    ASSERT_TRUE(platform::mkdirs(env, vault_).ok());
    ASSERT_TRUE(platform::write_file_atomic(env, vault_ + "/a.md", "# A\nalpha\n", true).ok());
    ASSERT_EQ(code(settings_embedding_maintenance::maintenance_start_runtime(authority, kEpoch)), "ok");
    ASSERT_EQ(code(settings_embedding_maintenance::maintenance_finish_rebind(authority, embedding, tok(0), vault_)), "ok");
  }
  // Closes the indexes before removing the tree, because their files lie under tmp_.
  void TearDown() override {
    search.engine.reset();
    embedding.store.reset();
    crystal.store.reset();
    (void)platform::remove_tree(env, tmp_);
  }
  // The defaults match what SetUp bound; a different generation or id gives a token that should be
  // refused.
  static EmbeddingMaintenanceAuthorityToken tok(uint64_t gen, std::string id = "vault-1") {
    return {kEpoch, std::move(id), gen};
  }
  // Flattens a result into one string, so a failed comparison prints the actual refusal.
  static std::string code(const Result<void, std::string>& r) { return r ? "ok" : r.error(); }
  Result<PrivacyIndexStatus, std::string> summary(const EmbeddingMaintenanceAuthorityToken& t) {
    return index_status_summary(authority, search, embedding, crystal, facet, t);
  }
  // The four members' words, in order.
  std::string words() {
    // Asks with generation 0, so it works only in tests that have not rebound the authority. A
    // refusal gives an empty string, which matches no expected list of words.
    auto r = summary(tok(0));
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r) return {};
    return std::string(records::word_of(r->search.status)) + " " + std::string(records::word_of(r->embedding.status)) + " " +
           std::string(records::word_of(r->crystal.status)) + " " + std::string(records::word_of(r->facet.status));
  }

  platform::Env& env = platform::default_env();
  std::string tmp_, vault_;
  // GoogleTest builds a new fixture object for each test, so poisoned locks and open stores in
  // these states do not carry over.
  EmbeddingMaintenanceAuthorityState authority;
  SearchState search;
  EmbeddingState embedding;
  CrystalIndexState crystal;
  FacetCatalogIndexState facet;
};

TEST_F(SummaryTest, TokenCheckComesFirst) {
  // This authority was never started, which gives a different error from a stale token.
  EmbeddingMaintenanceAuthorityState none;
  EXPECT_EQ(index_status_summary(none, search, embedding, crystal, facet, tok(0)).error(),
            "embedding-maintenance-unavailable");
  // Once a rebind to generation 1 has begun, even a token for generation 1 is stale until the
  // rebind finishes.
  ASSERT_EQ(code(settings_embedding_maintenance::maintenance_begin_rebind(authority, kEpoch, 1)), "ok");
  EXPECT_EQ(summary(tok(1)).error(), "vault-context-stale") << "a rebind in progress";
  ASSERT_EQ(code(settings_embedding_maintenance::maintenance_finish_rebind(authority, embedding, tok(1), vault_)), "ok");
  EXPECT_EQ(summary(tok(0)).error(), "vault-context-stale") << "one generation behind";
  EXPECT_EQ(summary(tok(1, "vault-2")).error(), "vault-context-stale");
  EXPECT_TRUE(summary(tok(1)).ok());
}

TEST_F(SummaryTest, NothingOpenAnswersNotOpenForAll) {
  auto r = summary(tok(0));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(records::to_json(*r),
            "{\"schemaVersion\":1,\"expectedVaultId\":\"vault-1\",\"contextGeneration\":0,\"search\":{\"status\":"
            "\"not-open\"},\"embedding\":{\"status\":\"not-open\"},\"crystal\":{\"status\":\"not-open\"},\"facet\":{"
            "\"status\":\"not-open\"}}");
}

TEST_F(SummaryTest, EachIndexInEachOfItsStates) {
  // Ready: each index open.
  auto engine = search::build_search_index(env, vault_, tmp_ + "/search");
  ASSERT_TRUE(engine.ok()) << engine.error();
  search.engine = std::move(engine).value();
  auto es = embedding_local::configure_embedding_db(env, vault_, tmp_ + "/emb", true);
  ASSERT_TRUE(es.ok()) << es.error();
  embedding.store = std::move(es).value();
  auto cs = crystal_index::open_crystal_index_db(env, vault_, tmp_ + "/crystal");
  ASSERT_TRUE(cs.ok()) << cs.error();
  crystal.store = std::move(cs).value();
  EXPECT_EQ(words(), "ready ready ready not-open");

  // Corrupt: the health questions of the embedding store and the crystal index fail.
  drop_table(embedding.store->db_path(), "vector_records");
  drop_table(crystal.store->db_path(), "crystal_index");
  // Nothing was dropped from the search index, so it stays ready. Facet is never opened in this
  // test and stays not-open throughout.
  EXPECT_EQ(words(), "ready corrupt corrupt not-open");

  // Unavailable: poisoned state locks, which stay poisoned.
  poison(search.engine_slot);
  poison(embedding.mu);
  poison(crystal.mu);
  // The tables are still missing, yet the words change from corrupt to unavailable: a poisoned
  // lock outranks the health check.
  EXPECT_EQ(words(), "unavailable unavailable unavailable not-open");
  EXPECT_TRUE(search.engine_slot.is_poisoned() && embedding.mu.is_poisoned() && crystal.mu.is_poisoned());
  // Without clearing the poison, the last step would still read unavailable instead of not-open.
  // The summary does not clear it by itself.
  search.engine_slot.clear_poison();
  embedding.mu.clear_poison();
  crystal.mu.clear_poison();

  // Not open again.
  search.engine.reset();
  embedding.store.reset();
  crystal.store.reset();
  EXPECT_EQ(words(), "not-open not-open not-open not-open");
}

// The search slot is poisoned while empty and still answers unavailable, not not-open. The other
// three must be examined all the same.
TEST_F(SummaryTest, OnePoisonedLockLeavesTheOtherMembers) {
  poison(search.engine_slot);
  EXPECT_EQ(words(), "unavailable not-open not-open not-open");
}

}  // namespace
}  // namespace sv
