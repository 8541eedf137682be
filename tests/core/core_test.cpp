// Start-up, the application-level commands and the headless command host.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "facet_foundation/vault_authority_state.hpp"
#include "lib/core.hpp"
#include "lib/states.hpp"
#include "support/invoke_host.hpp"

namespace {

using namespace sv;

// Drives the started application from outside: commands go through the dispatcher or through the
// headless host program, and the replies are compared as JSON text. Tests built on this fixture
// get a fresh core each, so a state set by one is not seen by another. The start-up tests look at
// the order of shared states and at a refused second registration. The last group adds its own
// scheme handlers and start steps through a registration function and follows them from start-up
// to the reply.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = lib::start_core(app_, platform::default_env());
    ASSERT_TRUE(c.ok()) << c.error();
    core_ = std::move(c).value();
  }

  // Makes the asynchronous dispatcher look synchronous: the responder fulfils a promise and the
  // call waits for its future. A command that never answers would therefore hang the test instead
  // of failing it.
  dispatch::Reply call(const std::string& name, const std::string& args_json = "{}") {
    dispatch::Call c;
    c.name = name;
    auto v = json::parse(args_json);
    EXPECT_TRUE(v.ok()) << args_json;
    c.payload.value = std::move(v).value();
    c.payload.value.canonicalize();
    std::promise<dispatch::Reply> p;
    auto f = p.get_future();
    // The responder refers to the local promise, which stays in scope because this method does not
    // return until the reply has arrived.
    c.responder = dispatch::Responder([&p](dispatch::Reply r) { p.set_value(std::move(r)); });
    core_->dispatcher->handle(std::move(c));
    return f.get();
  }

  // Declared before core_, so it is destroyed after it; the core was started with a reference to
  // this object.
  dispatch::App app_;
  std::unique_ptr<lib::Core> core_;
};

// The reply is JSON text for successes and failures alike, which is why an expected error message
// carries its own quotes.
struct AppCase {
  const char* name;
  const char* args;
  bool ok;
  const char* reply;
};

// The cases share one core and run in table order, so the reads of the locale and the language
// state come before the calls that set them and see the initial values. Extra keys are ignored.
// The haptic cases show an optional integer: absent and null are accepted, while 2147483648 is one
// more than a 32-bit signed integer can hold and is refused.
TEST_F(CoreTest, ApplicationCommandsAnswerTheirFixedValues) {
  const AppCase cases[] = {
      {"greet", R"({"name":"Ada"})", true, R"("Hello, Ada! You've been greeted from Sarvoketra!")"},
      {"test_ping", R"({"extra":1})", true, R"("pong_from_sarvoketra_v2")"},
      {"get_ui_locale", "{}", true, "null"},
      {"set_ui_locale", R"({"locale":"fr"})", true, "null"},
      {"get_prism_lang_state", "{}", true, R"({"deckLang":null,"userOverride":false,"syncDismissed":false})"},
      {"set_prism_lang_state", R"({"state":{"deckLang":"fr","userOverride":true,"syncDismissed":false,"extra":1}})",
       true, "null"},
      {"write_clipboard_text", R"({"text":"x"})", false, R"("Native clipboard is not available on this platform")"},
      {"write_clipboard_text", "{}", false,
       R"("invalid args `text` for command `write_clipboard_text`: command write_clipboard_text missing required key text")"},
      {"pick_folder_ios", "{}", true, "null"},
      {"resolve_vault_bookmark", R"({"path":"/x"})", true, "null"},
      {"get_icloud_container", "{}", true, "null"},
      {"extend_scope_for_path", R"({"path":"/x"})", true, "null"},
      {"haptic_feedback", R"({"style":1})", true, "null"},
      {"haptic_feedback", "{}", true, "null"},
      {"haptic_feedback", R"({"style":null})", true, "null"},
      {"haptic_feedback", R"({"style":2147483648})", false,
       R"("invalid args `style` for command `haptic_feedback`: invalid value: integer `2147483648`, expected i32")"},
      {"haptic_feedback", R"({"style":1.5})", false,
       R"("invalid args `style` for command `haptic_feedback`: invalid type: floating point `1.5`, expected i32")"},
      {"prism_lock_landscape", R"({"landscape":"yes"})", false,
       R"("invalid args `landscape` for command `prism_lock_landscape`: invalid type: string \"yes\", expected a boolean")"},
      {"prism_lock_landscape", R"({"landscape":true})", true, "null"},
  };
  // Expectations do not stop the loop, so one run reports all wrong cases, each with its name and
  // arguments.
  for (const auto& c : cases) {
    auto r = call(c.name, c.args);
    EXPECT_EQ(r.ok, c.ok) << c.name << " " << c.args;
    EXPECT_EQ(r.json, c.reply) << c.name << " " << c.args;
  }
}

// The first call lacks both deckLang and syncDismissed, yet the message names syncDismissed, so a
// missing deckLang is not what stops it. A deckLang of the wrong type is still refused.
TEST_F(CoreTest, PrismLangStateRefusalsNameTheField) {
  auto missing = call("set_prism_lang_state", R"({"state":{"userOverride":true}})");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.json,
            R"("invalid args `state` for command `set_prism_lang_state`: missing field `syncDismissed`")");
  auto type = call("set_prism_lang_state", R"({"state":{"deckLang":3,"userOverride":true,"syncDismissed":false}})");
  EXPECT_FALSE(type.ok);
  EXPECT_EQ(type.json,
            R"("invalid args `state` for command `set_prism_lang_state`: invalid type: integer `3`, expected a string")");
  // The refused calls also carried a userOverride of true; reading the initial values back shows
  // that nothing was stored in part.
  EXPECT_EQ(call("get_prism_lang_state").json, R"({"deckLang":null,"userOverride":false,"syncDismissed":false})");
}

TEST(StartUp, ThirteenStatesInTheirOrder) {
  dispatch::StateRegistry reg;
  ASSERT_TRUE(lib::register_shared_states(reg).ok());
  // The list is compared as a whole, so adding, removing or moving a state means changing it here
  // too.
  const std::vector<std::string> expected = {
      "SearchState",           "EmbeddingState",           "EmbeddingMaintenanceAuthorityState",
      "CrystalIndexState",     "IsotopeIndexState",        "ProjectMemberHashState",
      "CfpSanctumState",       "FacetCatalogIndexState",   "FacetCatalogCompleteState",
      "FacetHashRequestState", "FacetVaultAuthorityState", "FacetMediaState",
      "SettingsMaintenanceState"};
  EXPECT_EQ(reg.order(), expected);
}

// The type is already registered by the shared states, so managing it again has to give an error,
// which fatal_startup turns into a message and exit status 101.
TEST(StartUp, SecondRegistrationOfATypeEndsWithStatus101) {
  // The block runs in a child process, so ending it does not end the test program. If the second
  // registration were accepted, the exit with 0 would fail the status check. The pattern is
  // matched against what the child writes to stderr.
  EXPECT_EXIT(
      {
        dispatch::StateRegistry reg;
        (void)lib::register_shared_states(reg);
        auto again = reg.manage(std::make_shared<SearchState>(), "SearchState");
        if (!again) lib::fatal_startup(again.error());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(101), "SearchState.*already being managed");
}

// Replies come in input order, one per line, and a failed command does not stop those after it. An
// id is echoed when given and left out otherwise. Command names are case-sensitive, so "Greet" is
// unknown, and a line that is not JSON still gets an error line of its own.
TEST(InvokeHost, AnswersOneLinePerCommand) {
  auto out = testing_support::run_invoke({R"({"cmd":"test_ping"})", R"({"cmd":"greet","args":{"name":"x"},"id":7})",
                                          R"({"cmd":"Greet","args":{}})", R"({"cmd":"greet","bytes":"abc"})",
                                          "not json"},
                                         {}, ::testing::TempDir());
  const std::vector<std::string> expected = {
      R"({"ok":"pong_from_sarvoketra_v2"})",
      R"({"id":7,"ok":"Hello, x! You've been greeted from Sarvoketra!"})",
      R"({"err":"Command Greet not found"})",
      R"({"err":"invalid args `name` for command `greet`: command greet expected a value for key name but the IPC call used a bytes payload"})",
      R"({"err":"invalid input line: expected value at line 1 column 2"})"};
  EXPECT_EQ(out, expected);
}

TEST(InvokeHost, ReadsLinesLongerThanItsBlockAndALastLineWithoutNewline) {
  // The length is chosen to exceed the host's read block, so the line has to be put together from
  // several reads.
  const std::string name(200000, 'x');
  const std::string input = ::testing::TempDir() + "/invoke-long-line";
  FILE* f = std::fopen(input.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs((R"({"cmd":"greet","args":{"name":")" + name + "\"}}\n").c_str(), f);
  // Left without a newline on purpose: the host must treat the end of input as the end of this
  // line, or the second reply would be missing.
  std::fputs(R"({"cmd":"test_ping"})", f);
  std::fclose(f);
  // The shell feeds the file to the host's standard input, so both paths are quoted in case they
  // hold spaces or special characters.
  FILE* p = popen((testing_support::shell_quote(testing_support::invoke_binary()) + " < " +
                   testing_support::shell_quote(input)).c_str(),
                  "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 65536> buf{};
  // A pipe may hand over the output in pieces, so reading goes on until fread returns 0.
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  std::remove(input.c_str());
  EXPECT_EQ(out, R"({"ok":"Hello, )" + name + R"(! You've been greeted from Sarvoketra!"})" "\n"
                 R"({"ok":"pong_from_sarvoketra_v2"})" "\n");
}

// ---- URI schemes and start-up steps of the modules ----------------------------

std::mutex g_events_mu;
// Shared by the hooks and the tests, and guarded by the mutex above. It outlives a single test, so
// a test that reads it has to clear it first.
std::vector<std::string> g_events;

void note(std::string e) {
  std::lock_guard<std::mutex> lk(g_events_mu);
  g_events.push_back(std::move(e));
}

// What a module adds beside its bodies: a scheme handler and a start-up step
// that hooks into the facet authority's revocations.
void add_module_bodies(dispatch::Bodies& b) {
  // The answer echoes method, URI, range header and window label, so a test can see from the body
  // alone what reached the handler. The status also tells whether the handler could get at the
  // shared states: 200 if the authority is found, 503 if not.
  b.add_scheme("facet-thumbnail", [](dispatch::SchemeContext& cx, const dispatch::SchemeRequest& rq) {
    // This one URI throws, to show what the dispatcher makes of an exception from a handler.
    if (rq.uri == "facet-thumbnail://lease/throw") throw std::runtime_error("boom");
    dispatch::SchemeResponse r;
    r.status = cx.state<FacetVaultAuthorityState>() ? 200 : 503;
    r.headers = {{"Content-Type", "text/plain"}, {"Cache-Control", "immutable"}};
    // A missing header gives a null pointer, shown as "-" in the body.
    const std::string* range = rq.header("range");
    r.body = rq.method + " " + rq.uri + " " + (range ? *range : "-") + " " + rq.window_label;
    return r;
  });
  b.add_start_step([](dispatch::StateRegistry& s) -> Result<void, std::string> {
    auto auth = s.get<FacetVaultAuthorityState>();
    // The hooks are stored in the authority itself. A strong pointer inside them would make it own
    // itself and it would never be freed, so they hold a weak one.
    std::weak_ptr<FacetVaultAuthorityState> weak = auth;
    // Looks the session up at the moment the hook runs, which shows whether it ran before or after
    // the removal.
    auto live = [weak](const std::string& id) { return weak.lock()->root_of(id) ? "live" : "gone"; };
    // The first hook belongs to the step before the session is removed, the second to the step
    // after it.
    auth->add_revocation_hooks({[live](const std::string& id) { note("record " + id + " " + live(id)); },
                                [live](const std::string& id) { note("revoke " + id + " " + live(id)); }});
    return {};
  });
}

void add_failing_step(dispatch::Bodies& b) {
  b.add_start_step([](dispatch::StateRegistry&) -> Result<void, std::string> { return fail(std::string("no media")); });
}

// Sets served to say whether the dispatcher took the request. If it did not, the function returns
// at once with status 0, since waiting for a callback that will not come would block forever.
dispatch::SchemeResponse serve(lib::Core& core, std::string_view scheme, dispatch::SchemeRequest rq, bool& served) {
  std::promise<dispatch::SchemeResponse> p;
  auto f = p.get_future();
  served = core.dispatcher->serve_scheme(scheme, std::move(rq), [&p](dispatch::SchemeResponse r) { p.set_value(std::move(r)); });
  if (!served) return dispatch::SchemeResponse::empty(0);
  return f.get();
}

TEST(ModuleRegistration, SchemeRequestsReachTheirHandlerWithoutAWindow) {
  dispatch::App app;
  auto core = lib::start_core(app, platform::default_env(), &add_module_bodies).value();
  bool served = false;
  dispatch::SchemeRequest rq;
  rq.method = "HEAD";
  rq.uri = "facet-thumbnail://lease/abc";
  // Sent as "Range" and read by the handler as "range", so the echoed value also shows that header
  // names match in either case.
  rq.headers = {{"Range", "bytes=0-"}};
  rq.window_label = "editor-1";
  // The request is passed by value, so the test can change its URI and use it again for the next
  // call.
  auto r = serve(*core, "facet-thumbnail", rq, served);
  ASSERT_TRUE(served);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "HEAD facet-thumbnail://lease/abc bytes=0- editor-1");
  ASSERT_NE(r.header("cache-control"), nullptr);
  EXPECT_EQ(*r.header("cache-control"), "immutable");

  rq.uri = "facet-thumbnail://lease/throw";
  auto thrown = serve(*core, "facet-thumbnail", rq, served);
  EXPECT_TRUE(served);
  EXPECT_EQ(thrown.status, 500);
  // The exception turns into a plain 500 with an empty body; its text "boom" does not reach the
  // requester.
  EXPECT_EQ(thrown.body, "");

  // No module serves a scheme nobody registered, nor a name that differs in case.
  serve(*core, "facet-unknown", rq, served);
  // Scheme names, unlike header names, must match exactly, as the second of these two refusals
  // shows.
  EXPECT_FALSE(served);
  serve(*core, "Facet-Thumbnail", rq, served);
  EXPECT_FALSE(served);
}

TEST(ModuleRegistration, RevocationRunsEveryHookAroundTheSessionsRemoval) {
  dispatch::App app;
  auto core = lib::start_core(app, platform::default_env(), &add_module_bodies).value();
  const std::string id = "session-00000000000000001";
  // The session is put straight into the shared state, so there is something for the command to
  // revoke.
  core->states.get<FacetVaultAuthorityState>()->insert(id, "/");
  {
    // Removes events left by earlier tests in the same process, since the comparison below covers
    // the whole list.
    std::lock_guard<std::mutex> lk(g_events_mu);
    g_events.clear();
  }
  std::promise<dispatch::Reply> p;
  dispatch::Call c;
  c.name = "facet_vault_authority_revoke";
  c.payload.value = json::parse(R"({"authoritySessionId":")" + id + R"("})").value();
  c.responder = dispatch::Responder([&p](dispatch::Reply r) { p.set_value(std::move(r)); });
  core->dispatcher->handle(std::move(c));
  // Waiting for the reply comes before reading the events, because the hooks run while the command
  // is being handled.
  auto reply = p.get_future().get();
  EXPECT_EQ(reply.json, "true");
  std::lock_guard<std::mutex> lk(g_events_mu);
  // The order and the endings carry the meaning: the first hook still finds the session, the
  // second no longer does.
  EXPECT_EQ(g_events, (std::vector<std::string>{"record " + id + " live", "revoke " + id + " gone"}));
}

// The error of a failing step is returned unchanged and no core is handed out, so a caller cannot
// go on with a half-started application.
TEST(ModuleRegistration, AFailedStartStepEndsStartUp) {
  dispatch::App app;
  auto core = lib::start_core(app, platform::default_env(), &add_failing_step);
  ASSERT_FALSE(core.ok());
  EXPECT_EQ(core.error(), "no media");
}

}  // namespace
