// The three recall commands end to end through the headless host, over a small
// Vault with a private folder: no hit inside it leaves, before or after a rebind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

#include "crystal_index/fixture.hpp"
#include "json/json.hpp"
#include "support/invoke_host.hpp"

namespace sv::cfp {
namespace {

using crystal_index::testing_support::crystal_text;
using crystal_index::testing_support::TempVault;

// `args` must already be a complete JSON object; it is inserted unchanged.
std::string call(const std::string& cmd, const std::string& args) {
  return R"({"cmd":")" + cmd + R"(","args":)" + args + "}";
}
bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The hits (as JSON text) of each group of a `{"ok": response}` line, by profile id.
std::map<std::string, std::string> hits_by_profile(const std::string& line) {
  std::map<std::string, std::string> out;
  auto v = json::parse(line);
  // A line that does not parse, an error reply or one without a `groups` array gives an empty map,
  // so callers check the size or count before they use at().
  if (!v) return out;
  const json::Value* ok = v->find("ok");
  const json::Value* groups = ok ? ok->find("groups") : nullptr;
  if (!groups || !groups->is_array()) return out;
  for (const auto& g : groups->items()) {
    const json::Value* id = g.find("profile_id");
    const json::Value* hits = g.find("hits");
    if (!id || !id->is_string() || !hits) continue;
    // Writing the hits back to text lets whole groups be compared as strings, with every field of
    // every hit included.
    json::Writer w;
    w.value(*hits);
    out[id->as_string()] = w.take();
  }
  return out;
}

// Each test sends one batch of commands through run() and reads the replies by position, so adding
// a command in the middle shifts all the indices after it.
class RecallCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // All three notes contain the query word, so when the one under priv/ is absent from an
    // answer, it was held back and not merely unmatched.
    v_.put("open/alpha.md", crystal_text("title: Needle notes\ndomain: [open]\n", "the needle is here\n"));
    v_.put("open/beta.md", "another needle\n");
    v_.put("priv/secret.md", crystal_text("title: Needle secret\n", "a private needle\n"));
    v_.put("priv/.sanctum", "not a marker");  // an unreadable marker counts as private
  }
  // `also_authorized`: further Vault roots the host may bind.
  std::vector<std::string> run(const std::vector<std::string>& lines, std::vector<std::string> also_authorized = {}) {
    sv::testing_support::InvokeOptions o;
    o.authorize = {v_.root()};
    o.authorize.insert(o.authorize.end(), also_authorized.begin(), also_authorized.end());
    o.data_home = v_.base() + "/xdg";
    o.cache_home = v_.base() + "/cache";
    return sv::testing_support::run_invoke(lines, o, v_.base());
  }
  // Returns a bare member without braces, so that callers can place it among other arguments.
  std::string vault() const { return R"("vaultPath":")" + v_.root() + R"(")"; }
  // `request_extra` goes inside the request object after `profiles`, so it must begin with a
  // comma. The profile `nope` does not exist: a good answer has to report it and still carry the
  // hits of the other one.
  std::string recall(const std::string& request_extra = "", const std::string& timeout = "30") const {
    return call("cfp_recall", R"({"request":{"protocol_version":"cfp/0.1","query":"needle","profiles":["default_search","nope"])" +
                                  request_extra + R"(},"queryVector":[],)" + vault() + R"(,"timeoutSecs":)" + timeout + "}");
  }
  std::string rebind(const std::string& root) const {
    return call("cfp_begin_sanctum_rebind", R"({"vaultPath":")" + root + R"("})");
  }
  // `generation` is the number of the rebind being completed, counted from 1 in each batch: the
  // first rebind is followed by refresh(1), the third by refresh(3).
  std::string refresh(int generation) const {
    return call("cfp_refresh_sanctum_roots", "{" + vault() + R"(,"generation":)" + std::to_string(generation) + "}");
  }
  TempVault v_;
};

TEST_F(RecallCommands, PrivateHitsNeverLeaveBeforeOrAfterRebind) {
  // This second root lies outside the fixture's Vault, so it has to be authorized through run()'s
  // last argument before the host will bind it.
  auto other = platform::make_temp_dir("sv-cfp-other-", ::testing::TempDir());
  ASSERT_TRUE(other);
  // Recalls sit at 0 (nothing bound yet), 5 (bound, not refreshed), 7 (refreshed), 9 (other root
  // bound), 11 (bound back, not refreshed), and 13 to 15 (refreshed again).
  auto r = run({recall(), call("search_build_index", "{" + vault() + "}"),
                call("crystal_index_open_vault", "{" + vault() + "}"), call("crystal_index_build", "{}"),
                rebind(v_.root()), recall(), refresh(1), recall(), rebind(*other), recall(), rebind(v_.root()),
                recall(), refresh(3), recall(), recall(R"(,"limit":0)"),
                recall(R"(,"query_context":{"scope_intent":"project","project_boundary":{"member_paths":["open/beta.md","priv/secret.md"]}})")},
               {*other});
  ASSERT_EQ(r.size(), 16u);
  // From reply 5 on the index is already built, so these refusals come from the private roots not
  // being known yet. Reply 11 shows that returning to a root does not revive its earlier refresh.
  for (size_t i : {0u, 5u, 9u, 11u}) {
    EXPECT_TRUE(has(r[i], R"("error_code":"engine_unavailable")")) << i << r[i];
    EXPECT_TRUE(has(r[i], "CFP_SANCTUM_INITIALIZING: ")) << i << r[i];
  }
  // Only a refresh with the number of the latest rebind opens recall: 1 for reply 7, 3 for reply
  // 13.
  for (size_t i : {7u, 13u}) {
    EXPECT_TRUE(has(r[i], R"({"ok":{"protocol_version":"cfp/0.1")")) << r[i];
    EXPECT_TRUE(has(r[i], "open/alpha.md")) << r[i];
    EXPECT_TRUE(has(r[i], "open/beta.md")) << r[i];
    // The word is in both the path and the title of the private note, so one search covers either
    // leak.
    EXPECT_FALSE(has(r[i], "secret")) << r[i];
    EXPECT_TRUE(has(r[i], R"("message":"Profile not found: nope")")) << r[i];
    EXPECT_TRUE(has(r[i], R"("kind":"text","char_range":)")) << r[i];
  }
  // A limit of 0 is a valid request that is answered with no hits, unlike the negative limit in
  // the next test.
  EXPECT_TRUE(has(r[14], R"("hits":[])")) << r[14];
  // The request lists priv/secret.md as a project member, yet membership does not unlock a private
  // note. alpha.md is open but missing here because it is not a member.
  EXPECT_TRUE(has(r[15], "open/beta.md")) << r[15];
  EXPECT_FALSE(has(r[15], "alpha")) << r[15];
  EXPECT_FALSE(has(r[15], "secret")) << r[15];
  (void)platform::remove_tree(platform::default_env(), *other);
}

// Replies 0 to 2 prepare the Vault; 3 to 5 are refused plain recalls, 6 and 7 the assistant form,
// 8 and 9 profile writes.
TEST_F(RecallCommands, RequestChecksAndAssistantForm) {
  const std::string ai_base = R"({"request":{"protocol_version":"cfp/0.1","query":"needle","profiles":["default_search"]},)";
  auto r = run({rebind(v_.root()), refresh(1), call("search_build_index", "{" + vault() + "}"),
                recall(R"(,"limit":-1)"),
                call("cfp_recall", R"({"request":{"protocol_version":"cfp/0.2","query":"","profiles":[]},"queryVector":[],)" +
                                       vault() + R"(,"timeoutSecs":5})"),
                call("cfp_recall", R"({"request":{"protocol_version":"cfp/0.1","query":"","profiles":[]},"queryVector":[],)" +
                                       vault() + R"(,"timeoutSecs":5})"),
                call("cfp_recall_for_ai", ai_base + R"("hostQueryContext":{},"queryVector":[],)" + vault() + R"(,"timeoutSecs":5})"),
                call("cfp_recall_for_ai", ai_base + R"("hostQueryContext":{"scope_intent":"global"},"queryVector":[],)" + vault() +
                                              R"(,"timeoutSecs":5})"),
                call("cfp_write_profile", "{" + vault() + R"(,"profileYaml":"profile_id: mine\nlayer_weights: {bm25: 1, crystal: 0, vec: 0}\nlocator_preferences: []\n"})"),
                call("cfp_write_profile", "{" + vault() + R"(,"profileYaml":"profile_id: default_search\n"})")});
  ASSERT_EQ(r.size(), 10u);
  EXPECT_TRUE(has(r[3], R"({"err":)")) << r[3];
  EXPECT_FALSE(has(r[3], "error_code")) << r[3];  // refused by the argument reader
  // Requests 4 and 5 both have an empty profile list and differ only in the version, so the
  // version must be checked before the profiles.
  EXPECT_TRUE(has(r[4], R"("error_code":"protocol_version_unsupported")")) << r[4];
  EXPECT_EQ(r[5], R"({"err":{"details":null,"error_code":"profile_not_found","message":"profiles array must not be empty"}})");
  // The assistant form needs a stated scope: an empty host context is refused with a fixed text,
  // while the same request with `global` succeeds in reply 7.
  EXPECT_EQ(r[6], R"({"err":{"details":null,"error_code":"vault_scope_invalid","message":"Recall scope is invalid."}})");
  EXPECT_TRUE(has(r[7], R"("file_path":"open/alpha.md")")) << r[7];
  // The assistant gets paths relative to the Vault; the root must not appear anywhere in the
  // reply, not just in `file_path`.
  EXPECT_FALSE(has(r[7], v_.root())) << r[7];
  EXPECT_EQ(r[8], R"({"ok":"mine"})");
  // default_search works in these tests without ever being written, and a written profile may not
  // take its id.
  EXPECT_TRUE(has(r[9], R"("error_code":"profile_write_rejected")")) << r[9];
}

TEST_F(RecallCommands, TheAssistantIsNotToldOfAPrivateNoteUnderASecondName) {
  // A hard link of the private note in an open folder: its text is the private one.
  ASSERT_EQ(::link((v_.root() + "/priv/secret.md").c_str(), (v_.root() + "/open/copy.md").c_str()), 0);
  const std::string ai = call("cfp_recall_for_ai", R"({"request":{"protocol_version":"cfp/0.1","query":"needle","profiles":["default_search"]},)"
                                                   R"("hostQueryContext":{"scope_intent":"global"},"queryVector":[],)" + vault() + R"(,"timeoutSecs":5})");
  auto r = run({rebind(v_.root()), refresh(1), call("search_build_index", "{" + vault() + "}"), ai, recall()});
  ASSERT_EQ(r.size(), 5u);
  EXPECT_TRUE(has(r[3], R"({"ok":{"protocol_version":"cfp/0.1")")) << r[3];
  // Nothing in the path open/copy.md points to the private folder, so a check on paths alone would
  // let this hit through.
  EXPECT_FALSE(has(r[3], "copy.md")) << r[3];
  EXPECT_FALSE(has(r[3], "secret")) << r[3];
  EXPECT_TRUE(has(r[3], "open/beta.md")) << r[3];  // the rest of the answer stays
}

// The profiles of one request share one full-text query; each still applies its
// own extension filter, and its group equals the group it gets when recalled alone.
TEST_F(RecallCommands, ProfilesOfOneRequestKeepTheirOwnExtensionFilter) {
  // Written before the batch runs, so the one index build covers it; it is the only .txt note.
  v_.put("open/gamma.txt", "plain needle text\n");
  // The raw string keeps `\n` as two characters, a JSON escape that the host turns into a line
  // break. `filters` comes from ordinary literals, which therefore need `\\n` to deliver the same
  // two characters. Only bm25 has weight, so the full-text layer alone decides.
  auto profile = [&](const std::string& id, const std::string& filters) {
    return call("cfp_write_profile", "{" + vault() + R"(,"profileYaml":"profile_id: )" + id +
                                         R"(\nlayer_weights: {bm25: 1, crystal: 0, vec: 0}\nlocator_preferences: []\n)" +
                                         filters + R"("})");
  };
  auto ask = [&](const std::string& profiles) {
    return call("cfp_recall", R"({"request":{"protocol_version":"cfp/0.1","query":"needle","profiles":[)" + profiles +
                                  R"(]},"queryVector":[],)" + vault() + R"(,"timeoutSecs":30})");
  };
  // Replies 3 to 5 store the profiles, 6 asks for all three at once, 7 to 9 for each alone, and 10
  // for the two filtered ones in the opposite order.
  auto r = run({rebind(v_.root()), refresh(1), call("search_build_index", "{" + vault() + "}"),
                profile("only_md", "filters: {file_ext: [md]}\\n"), profile("only_txt", "filters: {file_ext: [TXT]}\\n"),
                profile("every_ext", ""), ask(R"("only_txt","every_ext","only_md")"), ask(R"("only_md")"),
                ask(R"("only_txt")"), ask(R"("every_ext")"), ask(R"("only_md","only_txt")")});
  ASSERT_EQ(r.size(), 11u);
  // Stops here if a profile was not stored; otherwise the failure would show up later as a missing
  // group.
  for (size_t i = 3; i < 6; ++i) ASSERT_TRUE(has(r[i], R"({"ok":)")) << r[i];
  const auto together = hits_by_profile(r[6]);
  ASSERT_EQ(together.size(), 3u) << r[6];
  // No unfiltered profile takes part in this request, so equal groups show that neither the
  // company of every_ext nor the order of the profiles changes a filtered result.
  const auto filtered_only = hits_by_profile(r[10]);
  ASSERT_EQ(filtered_only.size(), 2u) << r[10];
  EXPECT_EQ(filtered_only.at("only_md"), together.at("only_md"));
  EXPECT_EQ(filtered_only.at("only_txt"), together.at("only_txt"));
  // The number is the index of the reply in which that profile was asked alone.
  const std::pair<const char*, size_t> alone[] = {{"only_md", 7}, {"only_txt", 8}, {"every_ext", 9}};
  for (const auto& [id, line] : alone) {
    const auto single = hits_by_profile(r[line]);
    // at() throws on a missing key, so both maps are checked first and a missing group is reported
    // together with its reply.
    ASSERT_EQ(single.count(id), 1u) << r[line];
    ASSERT_EQ(together.count(id), 1u) << id;
    EXPECT_EQ(together.at(id), single.at(id)) << id;
  }
  const std::string md = together.at("only_md");
  const std::string txt = together.at("only_txt");
  const std::string every = together.at("every_ext");
  EXPECT_TRUE(has(md, "open/alpha.md") && has(md, "open/beta.md")) << md;
  EXPECT_FALSE(has(md, "gamma")) << md;
  // The profile asks for `TXT` and the file ends in `.txt`, so extensions have to match regardless
  // of case.
  EXPECT_TRUE(has(txt, "open/gamma.txt")) << txt;
  EXPECT_TRUE(has(txt, R"("kind":"text","char_range":)")) << txt;
  EXPECT_FALSE(has(txt, ".md")) << txt;
  EXPECT_TRUE(has(every, "open/gamma.txt") && has(every, "open/alpha.md")) << every;
  EXPECT_FALSE(has(every, "secret")) << every;
}

}  // namespace
}  // namespace sv::cfp
