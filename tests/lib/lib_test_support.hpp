// A dispatcher over the thirteen real states with bodies supplied by the test,
// and a blocking call helper that returns the one reply of a call. Every path
// counts as inside an authorized Vault root here: the guard has its own tests.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "dispatch/dispatch.hpp"
#include "lib/command_table.hpp"
#include "lib/states.hpp"

namespace sv::testing_support {

struct OpenApp : dispatch::App {
  bool scope_allows(const std::string&) const override { return true; }
};

struct Host {
  // Bodies made up by a test answer what they like; the program's own are held
  // against their rows' reply types.
  explicit Host(dispatch::Bodies bodies, bool with_states = true, platform::Env& env = platform::default_env(),
                bool check_replies = false) {
    if (with_states) {
      auto r = lib::register_shared_states(states);
      EXPECT_TRUE(r.ok());
      for (const auto& step : bodies.start_steps()) EXPECT_TRUE(step(states).ok());
    }
    dispatcher = std::make_unique<dispatch::Dispatcher>(lib::command_table(), states, app, runtime,
                                                           env, std::move(bodies));
    dispatcher->check_replies(check_replies);
  }

  static dispatch::Payload json_payload(const std::string& text) {
    dispatch::Payload p;
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    if (v.ok()) {
      p.value = std::move(v).value();
      p.value.canonicalize();
    }
    return p;
  }

  static dispatch::Payload bytes_payload(std::string bytes) {
    dispatch::Payload p;
    p.is_bytes = true;
    p.bytes = std::move(bytes);
    return p;
  }

  dispatch::Reply call(const std::string& name, dispatch::Payload payload) {
    dispatch::Call c;
    c.name = name;
    c.payload = std::move(payload);
    auto p = std::make_shared<std::promise<dispatch::Reply>>();
    auto f = p->get_future();
    c.responder = dispatch::Responder([p](dispatch::Reply r) { p->set_value(std::move(r)); });
    dispatcher->handle(std::move(c));
    return f.get();
  }

  dispatch::Reply call(const std::string& name, const std::string& args_json = "{}") {
    return call(name, json_payload(args_json));
  }

  dispatch::StateRegistry states;
  OpenApp app;
  runtime::Runtime runtime{4};
  std::unique_ptr<dispatch::Dispatcher> dispatcher;
};

// Bodies that answer the JSON string "ran" for every command of the table.
inline dispatch::Bodies bodies_that_run() {
  dispatch::Bodies b;
  for (const auto& descriptor : lib::command_table()) {
    b.add(descriptor.name, [](dispatch::Invocation&) { return dispatch::Reply::value(R"("ran")"); });
  }
  return b;
}

inline std::string quoted(const std::string& s) { return json::quote(s); }

}  // namespace sv::testing_support
