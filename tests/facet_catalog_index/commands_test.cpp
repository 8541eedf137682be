// The ten catalogue commands through the real dispatch and shared states: reply
// forms, argument refusals, and that a complete scan held inside its file work
// blocks neither its cancel nor the dispatch's other synchronous commands.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "facet_catalog_index/commands.hpp"
#include "facet_foundation/commands.hpp"
#include "fixture.hpp"
#include "lib/app_commands.hpp"
#include "lib/lib_test_support.hpp"
#include "platform/fault_env.hpp"
#include "support/invoke_host.hpp"

namespace sv::facet_catalog_index {
namespace {

using namespace testing_support;
using sv::testing_support::quoted;

// The value of `key` in a JSON object reply.
std::string field(const dispatch::Reply& r, const std::string& key) {
  // Lookup failures come back as bracketed text instead of stopping the test, so a wrong reply
  // shows up in the failed comparison. Strings are returned unquoted and other values as their
  // JSON text, so a count of 2 reads "2" and a JSON null reads "null".
  auto v = json::parse(r.json);
  if (!v || !v->is_object()) return "<not an object: " + r.json + ">";
  const json::Value* f = v->find(key);
  if (!f) return "<no " + key + ">";
  return f->is_string() ? f->as_string() : json::to_string(*f);
}

// Runs calls through a host that carries the app, foundation and catalogue commands. The temporary
// folder and the fault environment are declared before the host, so they are destroyed after it; a
// hook set on `fault` later still reaches the file work of a running command.
struct CommandFixture : ::testing::Test {
  TempFolder tmp;
  platform::FaultEnv fault{platform::default_env()};
  std::unique_ptr<sv::testing_support::Host> host;
  std::string authority;

  void SetUp() override {
    ASSERT_TRUE(platform::mkdirs(platform::default_env(), tmp / "Vault").ok());
    ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
    // All three groups must be registered before the bodies are moved into the host below.
    dispatch::Bodies b;
    lib::register_app_commands(b);
    facet_foundation::register_facet_foundation_commands(b);
    register_facet_catalog_index_commands(b);
    host = std::make_unique<sv::testing_support::Host>(std::move(b), true, fault);
    // The realpath result is dereferenced unchecked, which relies on the vault folder having been
    // created at the top of SetUp.
    ASSERT_TRUE(host->app.allow_directory(*platform::default_env().realpath(tmp / "Vault"), true).ok());
    authority = field(host->call("facet_vault_authority_open", "{\"vaultPath\":" + quoted(tmp / "Vault") + "}"),
                      "authoritySessionId");
  }
  // Drains the dispatcher while the fixture's members still exist, because calls made through
  // send() may outlive the line that sent them.
  void TearDown() override { host->dispatcher->drain(); }

  // Each session opened here shares one authority and one runtime epoch, so two calls differ only
  // in the access they ask for.
  dispatch::Reply open(const std::string& access) {
    return host->call("facet_catalog_index_open", R"({"vaultAuthoritySessionId":")" + authority +
                                                      R"(","runtimeEpoch":")" + token('e') + R"(","access":")" +
                                                      access + "\"}");
  }
  // `rest` is pasted in as raw JSON and must start with its own comma; the id is not escaped
  // either.
  std::string with_session(const std::string& id, const std::string& rest = {}) {
    return R"({"sessionId":")" + id + "\"" + rest + "}";
  }
  // Sends a call without waiting; the future holds its reply.
  std::future<dispatch::Reply> send(const std::string& name, const std::string& args) {
    // The responder shares ownership of the promise, since the reply can arrive after this
    // function has returned. A second reply to the same call would make set_value throw.
    dispatch::Call c;
    c.name = name;
    c.payload = sv::testing_support::Host::json_payload(args);
    auto p = std::make_shared<std::promise<dispatch::Reply>>();
    auto f = p->get_future();
    c.responder = dispatch::Responder([p](dispatch::Reply r) { p->set_value(std::move(r)); });
    host->dispatcher->handle(std::move(c));
    return f;
  }
};

TEST_F(CommandFixture, ReplyFormsFromOpenToCompleteScan) {
  // The length also catches a failed open: for a missing key, field() would return a 23-character
  // message instead of an id.
  ASSERT_EQ(authority.size(), 32u);
  auto w = open("writer");
  ASSERT_TRUE(w.ok) << w.json;
  EXPECT_EQ(field(w, "sessionKind"), "writer");
  EXPECT_EQ(field(w, "cursor"), "null");
  const std::string wid = field(w, "sessionId");
  // Two operations travel in one call and make one checkpoint, hence the count of 1 below.
  const std::string ops = "[" + write_checkpoint_operation(upsert(1)) + "," + write_checkpoint_operation(upsert(2)) + "]";
  auto cp = host->call("facet_catalog_index_checkpoint", with_session(wid, ",\"operations\":" + ops));
  ASSERT_TRUE(cp.ok) << cp.json;
  EXPECT_EQ(field(cp, "checkpointCount"), "1");
  // Keys upserted in this session count as seen, so the scan removes neither and reports 2
  // entries. It also ends the writer session, which is why a second writer can be opened further
  // down.
  auto scan = host->call("facet_catalog_index_complete_scan_cancellable", with_session(wid));
  ASSERT_TRUE(scan.ok) << scan.json;
  EXPECT_EQ(field(scan, "entryCount"), "2");

  auto r = open("reader");
  ASSERT_TRUE(r.ok);
  auto batch = host->call("facet_catalog_index_read_batch", with_session(field(r, "sessionId"),
                                                                          ",\"cursor\":\"" + field(r, "cursor") + "\""));
  ASSERT_TRUE(batch.ok) << batch.json;
  // The whole reply is compared as text, which pins the key order as well as the null cursor that
  // goes with `done`.
  EXPECT_EQ(batch.json, "{\"entries\":[" + write_catalog_entry(entry(1)) + "," + write_catalog_entry(entry(2)) +
                            "],\"nextCursor\":null,\"done\":true}");
  auto abort = host->call("facet_catalog_index_abort", with_session(field(r, "sessionId")));
  EXPECT_EQ(abort.json, R"({"revoked":true})");
  // The finished scan is no longer registered, so its session id is unknown to the cancel command.
  EXPECT_EQ(host->call("facet_catalog_index_cancel_complete_scan", with_session(wid)).json, R"("not_found")");

  auto w2 = open("writer");
  ASSERT_TRUE(w2.ok);
  const std::string w2id = field(w2, "sessionId");
  auto compact = host->call("facet_catalog_index_compact", with_session(w2id));
  EXPECT_EQ(field(compact, "compacted"), "false");
  // The one retained generation is the current one; nothing else exists to be removed.
  auto gc = host->call("facet_catalog_index_collect_garbage", with_session(w2id, ",\"maxGenerations\":8"));
  EXPECT_EQ(gc.json, R"({"removedGenerations":0,"retainedGenerations":1})");
  // The delta brings no session of its own and is refused while w2 is the open writer.
  auto delta = host->call("facet_catalog_index_commit_delta",
                          R"({"vaultAuthoritySessionId":")" + authority + R"(","runtimeEpoch":")" + token('e') +
                              R"(","operations":[{"kind":"tombstone","key":"k"}]})");
  EXPECT_FALSE(delta.ok);
  EXPECT_EQ(delta.json, R"("FACET_CATALOG_WRITER_BUSY")");
  // Only w2 is left to revoke: the scan ended the first writer and the reader was aborted.
  auto clear = host->call("facet_catalog_local_state_clear", R"({"vaultAuthoritySessionId":")" + authority + "\"}");
  EXPECT_EQ(clear.json, R"({"revokedSessions":1})");
}

// token('s') names no open session. The malformed calls are still refused for their arguments, so
// those are checked ahead of the session; only the well-formed read at the end gets as far as the
// session lookup.
TEST_F(CommandFixture, ArgumentRefusals) {
  auto owner = open("owner");
  EXPECT_FALSE(owner.ok);
  EXPECT_NE(owner.json.find("invalid args `access` for command `facet_catalog_index_open`"), std::string::npos)
      << owner.json;
  for (const char* max : {"-1", "1.5"}) {
    auto r = host->call("facet_catalog_index_collect_garbage", with_session(token('s'), std::string(",\"maxGenerations\":") + max));
    EXPECT_NE(r.json.find("invalid args `maxGenerations`"), std::string::npos) << r.json;
  }
  auto kind = host->call("facet_catalog_index_checkpoint",
                         with_session(token('s'), R"(,"operations":[{"kind":"delete","key":"k"}])"));
  EXPECT_NE(kind.json.find("unknown variant `delete`"), std::string::npos) << kind.json;
  EXPECT_EQ(host->call("facet_catalog_index_read_batch", with_session(token('s'), R"(,"cursor":"c")")).json,
            R"("FACET_CATALOG_SESSION_NOT_FOUND")");
}

// Holds a scan inside a segment read, then checks which calls still answer. The cancel and the
// ping must; the batch read must wait for the scan.
TEST_F(CommandFixture, CancelAnswersWhileAScanIsHeldInItsFileWork) {
  auto w = open("writer");
  const std::string wid = field(w, "sessionId");
  ASSERT_TRUE(host->call("facet_catalog_index_checkpoint",
                         with_session(wid, ",\"operations\":[" + write_checkpoint_operation(upsert(1)) + "]"))
                  .ok);
  // The reader and its cursor are obtained up front, so the batch can be sent while the scan is
  // being held.
  auto r = open("reader");
  const std::string rid = field(r, "sessionId");

  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool armed = true;
  // The hook fires once. Clearing `armed` first lets later segment reads, including those of the
  // waiting batch, pass through, and keeps `entered` from being set twice, which would throw.
  fault.set_hook(platform::Op::Read, platform::HookPoint::Before, [&](const std::string& path) {
    if (armed && path.find("segment-") != std::string::npos) {
      armed = false;
      entered.set_value();
      released.wait();
    }
  });
  auto scan = send("facet_catalog_index_complete_scan_cancellable", with_session(wid));
  entered.get_future().wait();  // the scan holds the catalogue lock from here on
  auto batch = send("facet_catalog_index_read_batch", with_session(rid, ",\"cursor\":\"" + field(r, "cursor") + "\""));
  auto cancel = send("facet_catalog_index_cancel_complete_scan", with_session(wid));
  // The bounded wait turns a cancel that blocks behind the scan into a test failure instead of a
  // hang.
  ASSERT_EQ(cancel.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(cancel.get().json, R"("cancelled")");
  EXPECT_EQ(host->call("test_ping").json, R"("pong_from_sarvoketra_v2")");
  // A zero wait only asks whether a reply is there yet: the scan is stopped in the hook and the
  // batch is queued behind it.
  EXPECT_EQ(batch.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(scan.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  // The scan notices the request once its read returns. The batch then gets its turn and still
  // reads the catalogue to the end, so the cancelled scan left it usable.
  EXPECT_EQ(scan.get().json, R"("FACET_CATALOG_CANCELLED")");
  auto b = batch.get();
  EXPECT_TRUE(b.ok) << b.json;
  EXPECT_EQ(field(b, "done"), "true");
}

// No session is ever opened, so each command has one fixed reply, and getting it shows that the
// headless build has the command bound. Aborting an unknown session is not an error; it reports
// that nothing was revoked.
TEST(CatalogHeadlessHost, TheBuildBindsTheCatalogue) {
  TempFolder tmp;
  sv::testing_support::InvokeOptions opts;
  opts.data_home = tmp / "data";
  auto replies = sv::testing_support::run_invoke(
      {R"({"cmd":"facet_catalog_index_cancel_complete_scan","args":{"sessionId":"none"}})",
       R"({"cmd":"facet_catalog_index_open","args":{"vaultAuthoritySessionId":"x","runtimeEpoch":"e","access":"reader"}})",
       R"({"cmd":"facet_catalog_index_read_batch","args":{"sessionId":"s","cursor":"c"}})",
       R"({"cmd":"facet_catalog_index_abort","args":{"sessionId":"s"}})"},
      opts, tmp.path());
  EXPECT_EQ(replies, (std::vector<std::string>{R"({"ok":"not_found"})", R"({"err":"FACET_CATALOG_INVALID_REQUEST"})",
                                               R"({"err":"FACET_CATALOG_SESSION_NOT_FOUND"})",
                                               R"({"ok":{"revoked":false}})"}));
}

}  // namespace
}  // namespace sv::facet_catalog_index
