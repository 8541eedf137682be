// A dispatcher over the thirteen real states with bodies supplied by the test,
// and a blocking call helper that returns the one reply of a call.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "lib/dispatch.hpp"
#include "lib/states.hpp"

namespace sv::testing_support {

struct Host {
  explicit Host(app::Bodies bodies, bool with_states = true) {
    if (with_states) {
      auto r = app::register_shared_states(states);
      EXPECT_TRUE(r.ok());
    }
    dispatcher = std::make_unique<app::Dispatcher>(states, app, runtime, std::move(bodies));
  }

  static app::Payload json_payload(const std::string& text) {
    app::Payload p;
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    if (v.ok()) {
      p.value = std::move(v).value();
      p.value.canonicalize();
    }
    return p;
  }

  static app::Payload bytes_payload(std::string bytes) {
    app::Payload p;
    p.is_bytes = true;
    p.bytes = std::move(bytes);
    return p;
  }

  app::Reply call(const std::string& name, app::Payload payload) {
    app::Call c;
    c.name = name;
    c.payload = std::move(payload);
    auto p = std::make_shared<std::promise<app::Reply>>();
    auto f = p->get_future();
    c.responder = app::Responder([p](app::Reply r) { p->set_value(std::move(r)); });
    dispatcher->handle(std::move(c));
    return f.get();
  }

  app::Reply call(const std::string& name, const std::string& args_json = "{}") {
    return call(name, json_payload(args_json));
  }

  app::StateRegistry states;
  app::App app;
  runtime::Runtime runtime{4};
  std::unique_ptr<app::Dispatcher> dispatcher;
};

// Bodies that answer the JSON string "ran" for every command of the table.
inline app::Bodies bodies_that_run() {
  app::Bodies b;
  for (const auto& descriptor : app::command_table()) {
    b.add(descriptor.name, [](app::Invocation&) { return app::Reply::value(R"("ran")"); });
  }
  return b;
}

inline std::string quoted(const std::string& s) { return json::quote(s); }

}  // namespace sv::testing_support
