// Custom URI schemes of the web view, served by the core. A module registers a
// handler for its scheme beside its command bodies (Bodies::add_scheme); the
// window only turns the web view's request into a SchemeRequest, hands it to
// Dispatcher::serve_scheme and turns the SchemeResponse back. A handler runs as
// a task on the runtime (never on the window's thread), hands blocking work to
// the blocking pool (a handler that waits on it answers later, through a
// continuation) and always answers a complete response: its refusals are
// responses with an error status.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dispatch/state_registry.hpp"
#include "platform/env.hpp"
#include "runtime/runtime.hpp"

namespace sv::dispatch {

class App;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
  std::string method = "GET";  // as the web view sent it ("GET", "HEAD", ...)
  std::string uri;             // the whole request URI
  Headers headers;             // request headers in arrival order
  std::string window_label;    // the web view that asked

  // The first header named `name` (ASCII case-insensitive), or null.
  const std::string* header(std::string_view name) const;
};

struct SchemeResponse {
  int status = 200;
  Headers headers;  // sent as given (Content-Type, Cache-Control, Content-Range, ...)
  std::string body;

  // A response with `status`, no headers and no body.
  static SchemeResponse empty(int status) { return SchemeResponse{status, {}, {}}; }
  // The first header named `name` (ASCII case-insensitive), or null.
  const std::string* header(std::string_view name) const;
};

// What a handler reaches: the shared states, the process's Env, the runtime and
// the application.
class SchemeContext {
 public:
  SchemeContext(StateRegistry& states, platform::Env& env, runtime::Runtime& rt, App& app)
      : states_(states), env_(env), rt_(rt), app_(app) {}
  StateRegistry& states() { return states_; }
  platform::Env& env() { return env_; }
  runtime::Runtime& runtime() { return rt_; }
  App& app() { return app_; }
  template <class S>
  std::shared_ptr<S> state() const { return states_.get<S>(); }

 private:
  StateRegistry& states_;
  platform::Env& env_;
  runtime::Runtime& rt_;
  App& app_;
};

using SchemeHandler = std::function<SchemeResponse(SchemeContext&, const SchemeRequest&)>;

// The response channel of a request answered later; call it exactly once, from
// any thread (a second call is ignored).
using SchemeDone = std::function<void(SchemeResponse)>;
// A handler that answers later: it hands its blocking work to the runtime with
// a continuation (Runtime::run_blocking_then) that calls `done`, and returns
// without waiting. Dropping `done` unanswered answers 500.
using SchemeHandlerLater = std::function<void(SchemeContext&, const SchemeRequest&, SchemeDone done)>;

}  // namespace sv::dispatch
