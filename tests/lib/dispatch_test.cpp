// Dispatch behaviour through the real table: name matching, payload forms,
// optional arguments, reply order of synchronous calls and the one-reply rule.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib_test_support.hpp"
#include "vault_capabilities/args.hpp"

namespace {

using namespace sv;
using testing_support::Host;
using testing_support::quoted;

// One body takes an argument and the other takes none. Host pairs them by name with the rows of
// the real command table.
dispatch::Bodies greet_and_ping() {
  dispatch::Bodies b;
  b.add("greet", [](dispatch::Invocation&, const std::string& name) { return dispatch::Reply::of("Hello, " + name + "!"); });
  b.add("test_ping", [](dispatch::Invocation&) { return dispatch::Reply::of(std::string("pong")); });
  return b;
}

TEST(Dispatch, NamesMatchByteForByte) {
  Host host(greet_and_ping());
  // The names differ from greet by case, a trailing or leading space, a missing or an added
  // character, or are empty. A lookup that trimmed, folded case or matched prefixes would accept
  // at least one of them.
  const char* declined[] = {"Greet", "greet ", " greet", "gree", "greet_", ""};
  for (const char* name : declined) {
    auto reply = host.call(name, R"({"name":"x"})");
    EXPECT_FALSE(reply.ok) << name;
    EXPECT_EQ(reply.json, quoted("Command " + std::string(name) + " not found")) << "[" << name << "]";
  }
  EXPECT_EQ(host.call("greet", R"({"name":"x"})").json, R"("Hello, x!")");
}

// invoke_handler reports an unknown name by returning false, while handle, used by Host::call,
// turns the same case into a "not found" reply.
TEST(Dispatch, InvokeHandlerDeclinesWithoutReplying) {
  Host host(greet_and_ping());
  std::atomic<int> replies{0};
  dispatch::Call c;
  c.name = "Greet";
  c.responder = dispatch::Responder([&](dispatch::Reply) { replies++; });
  // This copy must live past the checks. A responder whose last copy goes away unanswered sends an
  // error by itself, which would raise the count although the dispatcher had not replied.
  dispatch::Responder kept = c.responder;
  EXPECT_FALSE(host.dispatcher->invoke_handler(std::move(c)));
  // Draining first gives a reply sent late from another thread the chance to be counted.
  host.dispatcher->drain();
  EXPECT_EQ(replies.load(), 0);
  EXPECT_FALSE(kept.replied());
}

TEST(Dispatch, PayloadForms) {
  Host host(greet_and_ping());
  struct Case {
    const char* name;
    dispatch::Payload payload;
    bool ok;
    std::string reply;
  };
  // invalid_args takes the key, the command and the detail, in that order. Building the expected
  // text with it leaves the detail as the part that each case really pins down.
  const std::string greet_bytes =
      dispatch::invalid_args("name", "greet",
                        "command greet expected a value for key name but the IPC call used a bytes payload");
  // No body is added for vault_write_for_ai in this test, so these errors have to come from its
  // row alone, ahead of the answer for a command without a body.
  const std::string write_missing_vault =
      dispatch::invalid_args("vaultPath", "vault_write_for_ai", "command vault_write_for_ai missing required key vaultPath");
  const std::string write_missing_request =
      dispatch::invalid_args("request", "vault_write_for_ai", "command vault_write_for_ai missing required key request");
  // An array or a bare string counts as an object without the key, while an explicit null is a
  // type error for a required string. Unknown keys are ignored, and a command without arguments
  // accepts any of the forms, bytes included. When request and vaultPath are both missing, the
  // error names request.
  Case cases[] = {
      {"greet", Host::bytes_payload("\x01\x02"), false, quoted(greet_bytes)},
      {"greet", Host::json_payload(R"(["x"])"), false,
       quoted(dispatch::invalid_args("name", "greet", "command greet missing required key name"))},
      {"greet", Host::json_payload(R"("x")"), false,
       quoted(dispatch::invalid_args("name", "greet", "command greet missing required key name"))},
      {"greet", Host::json_payload(R"({"name":null})"), false,
       quoted(dispatch::invalid_args("name", "greet", "invalid type: null, expected a string"))},
      {"greet", Host::json_payload(R"({"name":"x","extra":[1,2]})"), true, R"("Hello, x!")"},
      {"test_ping", Host::json_payload(R"({"extra":1,"more":{"a":null}})"), true, R"("pong")"},
      {"test_ping", Host::bytes_payload("raw"), true, R"("pong")"},
      {"test_ping", Host::json_payload("[1,2,3]"), true, R"("pong")"},
      {"vault_write_for_ai", Host::json_payload(R"([{"path":"a.md"}])"), false, quoted(write_missing_request)},
      {"vault_write_for_ai",
       Host::json_payload(
           R"({"request":{"path":"a.md","content":"x","operation":"create_new","vault_context":{"namespace":"master"}}})"),
       false, quoted(write_missing_vault)},
      {"vault_write_for_ai", Host::bytes_payload("x"), false,
       quoted(dispatch::invalid_args("request", "vault_write_for_ai",
                                "command vault_write_for_ai expected a value for key request but the IPC call used a "
                                "bytes payload"))},
  };
  // The loop variable is a mutable reference because each payload is moved into its call. Only
  // name, ok and reply are read afterwards.
  for (auto& c : cases) {
    auto reply = host.call(c.name, std::move(c.payload));
    EXPECT_EQ(reply.ok, c.ok) << c.name << " " << c.reply;
    EXPECT_EQ(reply.json, c.reply) << c.name;
  }
}

// A row that takes raw bytes reads its arguments beside them; without bytes its
// body gets none, and a required key missing beside the bytes is refused.
TEST(Dispatch, RawBytesRideBesideTheArguments) {
  dispatch::Bodies b;
  // add_command brings the row together with the body, so label_bytes can be called through the
  // Host built from these bodies. The optional RawBytes parameter stands for raw_bytes() in the
  // row.
  b.add_command({"label_bytes", dispatch::Mode::Sync, {dispatch::arg<std::string>("name"), dispatch::raw_bytes()},
                 dispatch::WorkerFailure::none(), dispatch::returns<std::string>},
                [](dispatch::Invocation&, const std::string& name, const std::optional<dispatch::RawBytes>& raw) {
                  // The reply holds both the byte count and the bytes, so a payload cut at its
                  // zero byte would show up in either.
                  return dispatch::Reply::of(name + ":" + (raw ? std::to_string(raw->data.size()) + "=" + raw->data : "none"));
                });
  ASSERT_TRUE(b.check(lib::command_table()).ok());
  Host host(std::move(b));
  // The explicit length of 3 keeps the zero byte and what follows it; built from the literal
  // alone, the string would end after "a".
  dispatch::Payload both = Host::bytes_payload(std::string("a\0\xff", 3));
  // Only the JSON value is taken over, so is_bytes stays set and the payload carries the bytes and
  // the arguments at once.
  both.value = Host::json_payload(R"({"name":"x"})").value;
  auto reply = host.call("label_bytes", std::move(both));
  // The expected text is 7 bytes long: the four characters x:3= and the three payload bytes.
  EXPECT_EQ(reply.json, quoted(std::string("x:3=a\0\xff", 7)));
  EXPECT_EQ(host.call("label_bytes", R"({"name":"y"})").json, R"("y:none")");
  // The bytes come with no JSON beside them. The message ends in "without it", unlike the one for
  // greet, because this row does accept bytes and only the key is lacking.
  auto missing = host.call("label_bytes", Host::bytes_payload("z"));
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.json, quoted(dispatch::invalid_args("name", "label_bytes",
                                                        "command label_bytes expected a value for key name but the IPC "
                                                        "call used a bytes payload without it")));

  // A body that leaves the bytes out does not match its row.
  dispatch::Bodies wrong;
  // The row is the same as before but the body lacks the RawBytes parameter. The mismatch is found
  // by check, before any call is made.
  wrong.add_command({"label_bytes", dispatch::Mode::Sync, {dispatch::arg<std::string>("name"), dispatch::raw_bytes()},
                     dispatch::WorkerFailure::none(), dispatch::returns<std::string>},
                    [](dispatch::Invocation&, const std::string& name) { return dispatch::Reply::of(name); });
  EXPECT_FALSE(wrong.check(lib::command_table()).ok());
}

TEST(Dispatch, OptionalArgumentsAreAbsentWhenMissingOrNull) {
  dispatch::Bodies b;
  // Reply::value takes text that is already JSON, hence the escaped quotes around absent and the
  // bare number. Reply::of would encode its argument instead.
  b.add("haptic_feedback", [](dispatch::Invocation&, std::optional<int32_t> style) {
    return dispatch::Reply::value(style ? std::to_string(*style) : "\"absent\"");
  });
  b.add("search_query", [](dispatch::Invocation&, const std::string&, std::optional<uint64_t> limit) {
    return dispatch::Reply::value(limit ? std::to_string(*limit) : "\"absent\"");
  });
  Host host(std::move(b));
  struct Case {
    const char* name;
    const char* args;
    bool ok;
    std::string reply;
  };
  // A missing key and a null both arrive as an empty optional, but a present value of the wrong
  // kind is still refused rather than treated as absent. The signed style accepts -3, while the
  // unsigned limit refuses -1. prism_lock_landscape has no body here, so its error comes from the
  // row.
  const Case cases[] = {
      {"haptic_feedback", "{}", true, R"("absent")"},
      {"haptic_feedback", R"({"style":null})", true, R"("absent")"},
      {"haptic_feedback", R"({"style":-3})", true, "-3"},
      {"haptic_feedback", R"({"style":2.5})", false,
       quoted(dispatch::invalid_args("style", "haptic_feedback", "invalid type: floating point `2.5`, expected i32"))},
      {"search_query", R"({"query":"q"})", true, R"("absent")"},
      {"search_query", R"({"query":"q","limit":null})", true, R"("absent")"},
      {"search_query", R"({"query":"q","limit":7})", true, "7"},
      {"search_query", R"({"query":"q","limit":-1})", false,
       quoted(dispatch::invalid_args("limit", "search_query", "invalid value: integer `-1`, expected u64"))},
      {"prism_lock_landscape", R"({"landscape":"yes"})", false,
       quoted(dispatch::invalid_args("landscape", "prism_lock_landscape",
                                "invalid type: string \"yes\", expected a boolean"))},
  };
  for (const auto& c : cases) {
    auto reply = host.call(c.name, c.args);
    EXPECT_EQ(reply.ok, c.ok) << c.name << " " << c.args;
    EXPECT_EQ(reply.json, c.reply) << c.name << " " << c.args;
  }
}

TEST(Dispatch, SynchronousCallsAreAnsweredInTheOrderMade) {
  dispatch::Bodies b;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  b.add("greet", [&](dispatch::Invocation&, const std::string& name) {
    // fetch_add returns the count before the increment, so anything but 0 means that another call
    // is inside the body at this moment.
    if (running.fetch_add(1) != 0) overlapped = true;
    // Uneven work so that a concurrent run would reorder the replies.
    volatile uint64_t spin = 0;
    // The work depends on the name's length: "0" spins 20000 times, "x1" 40000 times and "xx2" not
    // at all. The volatile counter keeps the loop from being optimized away.
    for (uint64_t i = 0; i < (name.size() % 3) * 20000; ++i) spin = spin + i;
    running.fetch_sub(1);
    return dispatch::Reply::of(name);
  });
  Host host(std::move(b));
  std::mutex mu;
  std::vector<std::string> order;
  const int n = 60;
  for (int i = 0; i < n; ++i) {
    dispatch::Call c;
    c.name = "greet";
    // The number makes each name unique and the run of x varies its length; call 7 sends "xx7".
    // The expected order below is rebuilt by the same rule.
    c.payload = Host::json_payload("{\"name\":\"" + std::string(static_cast<size_t>(i % 5), 'x') +
                                   std::to_string(i) + "\"}");
    // The callback refers to mu and order, which are destroyed before host. The drain below must
    // therefore finish before the test leaves this scope.
    c.responder = dispatch::Responder([&](dispatch::Reply r) {
      std::lock_guard<std::mutex> lk(mu);
      order.push_back(r.json);
    });
    ASSERT_TRUE(host.dispatcher->invoke_handler(std::move(c)));
  }
  host.dispatcher->drain();
  // This has to be an ASSERT, as the loop below indexes order up to n - 1.
  ASSERT_EQ(order.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(order[static_cast<size_t>(i)],
              "\"" + std::string(static_cast<size_t>(i % 5), 'x') + std::to_string(i) + "\"");
  }
  EXPECT_FALSE(overlapped.load());
}

// The headless host's entry: a synchronous call runs on the calling thread and
// is answered before handle_here returns, yet never beside one that runs on the
// command thread; other calls still go to the runtime.
TEST(Dispatch, CallsHandledHereRunOnTheCallerOneAtATimeWithTheCommandThread) {
  dispatch::Bodies b;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::mutex mu;
  std::vector<std::thread::id> ran_on;
  b.add("greet", [&](dispatch::Invocation&, const std::string& name) {
    // Both the command thread and the calling thread enter this body, so the counter catches a
    // call run here beside a queued one.
    if (running.fetch_add(1) != 0) overlapped = true;
    volatile uint64_t spin = 0;
    for (uint64_t i = 0; i < 20000; ++i) spin = spin + i;
    {
      std::lock_guard<std::mutex> lk(mu);
      // rfind with position 0 is a prefix test. Only the calls made through handle_here are
      // recorded; the queued ones run on another thread and would spoil the thread check at the
      // end.
      if (name.rfind("here", 0) == 0) ran_on.push_back(std::this_thread::get_id());
    }
    running.fetch_sub(1);
    return dispatch::Reply::of(name);
  });
  b.add("sanctum_resolve_roots", [&](dispatch::Invocation&, const dispatch::VaultRoot&) {
    std::lock_guard<std::mutex> lk(mu);
    ran_on.push_back(std::this_thread::get_id());
    return dispatch::Reply::value("[]");
  });
  Host host(std::move(b));
  std::atomic<int> queued_replies{0};
  for (int i = 0; i < 30; ++i) {
    dispatch::Call queued;
    queued.name = "greet";
    queued.payload = Host::json_payload("{\"name\":\"queued\"}");
    queued.responder = dispatch::Responder([&](dispatch::Reply) { queued_replies++; });
    // Queueing a call just before each handle_here gives the command thread work at the moment the
    // calling thread wants to run its own.
    host.dispatcher->handle(std::move(queued));
    dispatch::Call here;
    here.name = "greet";
    here.payload = Host::json_payload("{\"name\":\"here" + std::to_string(i) + "\"}");
    std::string got;
    here.responder = dispatch::Responder([&](dispatch::Reply r) { got = r.json; });
    // got is read on the next line without lock or wait. That holds only because the reply is
    // delivered on this thread before handle_here returns.
    host.dispatcher->handle_here(std::move(here));
    EXPECT_EQ(got, "\"here" + std::to_string(i) + "\"");
  }
  // The asynchronous call may be answered after handle_here returns, so the test waits on a
  // promise. Its body records its thread before replying, which makes it entry 30, after the
  // thirty synchronous ones.
  std::promise<void> answered;
  dispatch::Call async;
  async.name = "sanctum_resolve_roots";
  async.payload = Host::json_payload(R"({"vaultPath":"/v"})");
  async.responder = dispatch::Responder([&](dispatch::Reply) { answered.set_value(); });
  host.dispatcher->handle_here(std::move(async));
  answered.get_future().wait();
  std::string missing;
  dispatch::Call unknown;
  unknown.name = "Greet";
  unknown.responder = dispatch::Responder([&](dispatch::Reply r) { missing = r.json; });
  // An unknown name is also answered before the return, since missing is checked right away.
  host.dispatcher->handle_here(std::move(unknown));
  EXPECT_EQ(missing, quoted("Command Greet not found"));
  host.dispatcher->drain();
  EXPECT_EQ(queued_replies.load(), 30);
  EXPECT_FALSE(overlapped.load());
  // There are thirty calls run here and one asynchronous call. The drain above lets the test read
  // ran_on without the lock.
  ASSERT_EQ(ran_on.size(), 31u);
  for (size_t i = 0; i < 30; ++i) EXPECT_EQ(ran_on[i], std::this_thread::get_id());
  EXPECT_NE(ran_on[30], std::this_thread::get_id());
}

// The shell's main loop runs a call whose row answers at once itself, and only
// when that overtakes nothing: no synchronous call queued or running, and the
// caller's own check settled. Otherwise the call is left as it was, for handle().
TEST(Dispatch, CallsAnsweredAtOnceRunHereOnlyWhenTheyOvertakeNothing) {
  // The gate lets the test hold a synchronous call in its body for as long as it needs. entered
  // tells the test that the body is running, open lets the body finish, and gate_mu guards both
  // once calls are under way.
  dispatch::Bodies b = greet_and_ping();
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool entered = false, open = false;
  // Only the path "/wait" stops at the gate; other paths answer null at once, so the same command
  // serves the table of cases and the last loop.
  b.add("sanctum_marker_read", [&](dispatch::Invocation&, const dispatch::VaultRoot& dir) {
    if (dir.path == "/wait") {
      std::unique_lock<std::mutex> lk(gate_mu);
      entered = true;
      gate_cv.notify_all();
      gate_cv.wait(lk, [&] { return open; });
    }
    return dispatch::Reply::null();
  });
  b.add("sanctum_resolve_roots", [](dispatch::Invocation&, const dispatch::VaultRoot&) { return dispatch::Reply::value("[]"); });
  Host host(std::move(b));
  // settled is static because the check is passed as a plain function pointer: the unary plus
  // converts the lambda, which works only without captures, and a static needs none.
  static bool settled = true;
  auto is_settled = +[] { return settled; };

  // A null reply means that an error is expected, whatever its text.
  struct Case {
    const char* name;
    const char* args;
    bool settled;
    bool runs_here;
    const char* reply;
  };
  const Case cases[] = {
      {"test_ping", "{}", true, true, R"("pong")"},
      {"greet", R"({"name":"x"})", true, true, R"("Hello, x!")"},
      // an argument error of such a row is answered here too
      {"greet", "{}", true, true, nullptr},
      {"test_ping", "{}", false, false, R"("pong")"},
      {"sanctum_marker_read", R"({"dirPath":"/v"})", true, false, "null"},  // synchronous, not marked
      {"sanctum_resolve_roots", R"({"vaultPath":"/v"})", true, false, "[]"},  // asynchronous
      {"Test_ping", "{}", true, false, R"("Command Test_ping not found")"},
  };
  for (const Case& c : cases) {
    settled = c.settled;
    dispatch::Call call;
    call.name = c.name;
    call.payload = Host::json_payload(c.args);
    // Each reply is stored with the thread that delivered it, to tell a run on the caller from one
    // on the command thread.
    std::vector<std::pair<dispatch::Reply, std::thread::id>> got;
    std::mutex mu;
    call.responder = dispatch::Responder([&](dispatch::Reply r) {
      std::lock_guard<std::mutex> lk(mu);
      got.emplace_back(std::move(r), std::this_thread::get_id());
    });
    // The copy shares its state with the call's responder, so it can tell afterwards whether a
    // declined call was answered.
    dispatch::Responder kept = call.responder;
    // The call is passed without a move: when it is declined, the test must still own it complete,
    // to hand it to handle.
    const bool ran = host.dispatcher->try_run_at_once(call, is_settled);
    EXPECT_EQ(ran, c.runs_here) << c.name << " " << c.args;
    // A call that ran has already replied, so got is read without waiting. A declined one must be
    // unanswered with its name intact, and then gets its single reply by the normal route.
    if (ran) {
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(got[0].second, std::this_thread::get_id()) << c.name;
    } else {
      EXPECT_FALSE(kept.replied()) << c.name;
      EXPECT_EQ(call.name, c.name);
      host.dispatcher->handle(std::move(call));
      host.dispatcher->drain();
      ASSERT_EQ(got.size(), 1u) << c.name;
    }
    if (c.reply) EXPECT_EQ(got[0].first.json, c.reply) << c.name;
    else EXPECT_FALSE(got[0].first.ok) << c.name;
  }
  settled = true;

  // Behind a synchronous call still running on the command thread, and behind one
  // queued after it, test_ping is not run here; sent after them, it is answered after them.
  std::mutex mu;
  std::vector<std::string> order;
  // Builds a call whose reply appends the tag to order. The tag is captured by value because the
  // parameter is gone when the reply arrives; mu and order are captured by reference.
  auto send = [&](const char* name, const char* args, const char* tag) {
    dispatch::Call call;
    call.name = name;
    call.payload = Host::json_payload(args);
    call.responder = dispatch::Responder([&, tag](dispatch::Reply) {
      std::lock_guard<std::mutex> lk(mu);
      order.push_back(tag);
    });
    return call;
  };
  host.dispatcher->handle(send("sanctum_marker_read", R"({"dirPath":"/wait"})", "running"));
  {
    std::unique_lock<std::mutex> lk(gate_mu);
    // Waiting for entered makes sure the body is running on the command thread, so the refusals
    // below do not depend on timing.
    gate_cv.wait(lk, [&] { return entered; });
  }
  dispatch::Call ping = send("test_ping", "{}", "ping 1");
  EXPECT_FALSE(host.dispatcher->try_run_at_once(ping, is_settled));
  host.dispatcher->handle(std::move(ping));
  dispatch::Call again = send("test_ping", "{}", "ping 2");
  // Now ping 1 is queued behind the running call, so ping 2 would overtake two calls. The refusal
  // does not require that the command in the way be a slow one.
  EXPECT_FALSE(host.dispatcher->try_run_at_once(again, is_settled));
  host.dispatcher->handle(std::move(again));
  {
    std::lock_guard<std::mutex> lk(gate_mu);
    // The flag is changed under gate_mu, so the body cannot miss it between testing its condition
    // and going to sleep.
    open = true;
  }
  gate_cv.notify_all();
  host.dispatcher->drain();
  EXPECT_EQ(order, (std::vector<std::string>{"running", "ping 1", "ping 2"}));

  // Nor beside a synchronous call that another thread runs on itself (handle_here).
  entered = open = false;
  // handle_here returns only after the body has finished, and the body waits for the gate. Called
  // on the test's own thread it would never come back, so it gets a thread of its own. The flags
  // are reset just before, while no body is running.
  std::thread caller([&] { host.dispatcher->handle_here(send("sanctum_marker_read", R"({"dirPath":"/wait"})", "here")); });
  {
    std::unique_lock<std::mutex> lk(gate_mu);
    gate_cv.wait(lk, [&] { return entered; });
  }
  dispatch::Call beside = send("test_ping", "{}", "beside");
  EXPECT_FALSE(host.dispatcher->try_run_at_once(beside, is_settled));
  // The command thread is idle here, yet this call must also wait for the one running on the other
  // thread. Its tag has to end up last.
  host.dispatcher->handle(std::move(beside));
  {
    std::lock_guard<std::mutex> lk(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  caller.join();
  host.dispatcher->drain();
  EXPECT_EQ(order.back(), "beside");

  // Right after a synchronous call is sent the command thread may not have taken
  // it yet: test_ping still answers after it, whichever way it runs.
  for (int i = 0; i < 200; ++i) {
    order.clear();
    host.dispatcher->handle(send("sanctum_marker_read", R"({"dirPath":"/v"})", "sent"));
    dispatch::Call next = send("test_ping", "{}", "ping");
    // Either outcome is allowed, as it depends on how far the command thread has got. Only the
    // order of the two replies is checked, over many rounds to meet different timings.
    if (!host.dispatcher->try_run_at_once(next, is_settled)) host.dispatcher->handle(std::move(next));
    host.dispatcher->drain();
    ASSERT_EQ(order, (std::vector<std::string>{"sent", "ping"})) << "round " << i;
  }
}

TEST(Dispatch, EveryAcceptedCallGetsExactlyOneReply) {
  dispatch::Bodies b;
  b.add("greet", [](dispatch::Invocation&, const std::string& name) -> dispatch::Reply {
    // This covers an exception in a synchronous body, which must become an error reply instead of
    // ending the command thread.
    if (name == "throw") throw std::runtime_error("body failed");
    return dispatch::Reply::of(name);
  });
  b.add("sanctum_resolve_roots", [](dispatch::Invocation& inv, const dispatch::VaultRoot& vault) -> dispatch::Reply {
    // Thrown in the asynchronous body itself, outside the blocking work, so no code of the body is
    // left to form a reply.
    if (vault.path == "throw") throw std::runtime_error("task failed");
    // An exception inside blocking does not pass through this body. It comes back as a failed
    // result, whose error is already a reply and is returned as it is.
    auto r = inv.blocking([&]() -> int {
      if (vault.path == "lost") throw std::runtime_error("worker died");
      return 1;
    });
    if (!r) return std::move(r).error();
    return dispatch::Reply::value("[]");
  });
  Host host(std::move(b));

  struct Sent {
    const char* name;
    const char* args;
  };
  // The position in this array is the index into last, which the checks at the end use by number.
  // It mixes successes, argument errors, exceptions at three places and a command without a body.
  const Sent calls[] = {
      {"greet", R"({"name":"a"})"},
      {"greet", R"({"name":"throw"})"},
      {"greet", "{}"},
      {"sanctum_resolve_roots", R"({"vaultPath":"/v"})"},
      {"sanctum_resolve_roots", R"({"vaultPath":"lost"})"},
      {"sanctum_resolve_roots", R"({"vaultPath":"throw"})"},
      {"sanctum_resolve_roots", R"({"vaultPath":3})"},
      {"embedding_clear_stat", "{}"},  // no body in this build
  };
  const int rounds = 20;
  // Each call of each round has a counter of its own, 8 times 20 in all. Call 3 of round 2 uses
  // slot 19, and 19 % 8 leads back to its name for the message.
  std::vector<std::atomic<int>> counts(std::size(calls) * rounds);
  std::vector<dispatch::Reply> last(std::size(calls));
  std::mutex mu;
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < std::size(calls); ++i) {
      dispatch::Call c;
      c.name = calls[i].name;
      c.payload = Host::json_payload(calls[i].args);
      size_t slot = static_cast<size_t>(round) * std::size(calls) + i;
      // slot and i change with the loop, so they are captured by value. last keeps the reply that
      // arrived last for a call, from whichever round.
      c.responder = dispatch::Responder([&, slot, i](dispatch::Reply r) {
        counts[slot]++;
        std::lock_guard<std::mutex> lk(mu);
        last[i] = std::move(r);
      });
      // Accepted means that the name has a row. Calls with bad arguments or without a body return
      // true as well, and their errors come as replies.
      ASSERT_TRUE(host.dispatcher->invoke_handler(std::move(c)));
    }
  }
  host.dispatcher->drain();
  // A count of 0 would be a lost reply and 2 a repeated one; after the drain neither can still
  // change.
  for (size_t slot = 0; slot < counts.size(); ++slot) {
    EXPECT_EQ(counts[slot].load(), 1) << calls[slot % std::size(calls)].name << " "
                                      << calls[slot % std::size(calls)].args;
  }
  EXPECT_EQ(last[0].json, R"("a")");
  EXPECT_FALSE(last[1].ok);
  EXPECT_EQ(last[1].json, R"("greet failed: body failed")");
  EXPECT_FALSE(last[2].ok);
  EXPECT_EQ(last[3].json, "[]");
  EXPECT_FALSE(last[4].ok);
  // Finding the text at position 0 tests for a prefix. The reply is a JSON string, so the prefix
  // starts with the quote.
  EXPECT_EQ(last[4].json.rfind("\"Spawn error: task ", 0), 0u) << last[4].json;
  EXPECT_NE(last[4].json.find("worker died"), std::string::npos) << last[4].json;
  EXPECT_FALSE(last[5].ok);
  EXPECT_EQ(last[5].json.rfind("\"Spawn error: ", 0), 0u) << last[5].json;
  EXPECT_EQ(last[6].json, quoted(dispatch::invalid_args("vaultPath", "sanctum_resolve_roots",
                                                   "invalid type: integer `3`, expected a string")));
  EXPECT_EQ(last[7].json, R"("Command embedding_clear_stat is not available in this build")");
}

TEST(Responder, RepliesOnceAndAnswersAnErrorWhenDropped) {
  std::vector<dispatch::Reply> got;
  {
    dispatch::Responder r([&](dispatch::Reply reply) { got.push_back(std::move(reply)); });
    // Copies share one answered state: the reply through copy comes first and counts, and the
    // later one through r is dropped without an error.
    dispatch::Responder copy = r;
    EXPECT_FALSE(r.replied());
    copy.reply(dispatch::Reply::null());
    r.reply(dispatch::Reply::value("1"));
    // r reports the reply although it was made through the copy.
    EXPECT_TRUE(r.replied());
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ok);
  EXPECT_EQ(got[0].json, "null");

  got.clear();
  {
    dispatch::Responder r([&](dispatch::Reply reply) { got.push_back(std::move(reply)); });
    dispatch::Responder copy = r;
  }
  // Two copies went out of scope unanswered, yet one error is sent, not one for each copy.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].ok);
  // The opening quote shows that the error is a JSON string; its wording is left open.
  EXPECT_EQ(got[0].json.front(), '"');
}

}  // namespace
