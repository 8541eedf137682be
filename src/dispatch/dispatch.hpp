// Command dispatch: matches a call's name byte for byte among the command table,
// reads its parameters by key, fills the shared states and the application
// handle, runs the body and replies exactly once.
//
// Synchronous commands run one at a time, in delivery order, on one serial
// command thread (not on the window's event-loop thread, which therefore never
// freezes on a long body); their replies go back through the call's responder,
// which the shell posts to its own thread. Asynchronous commands run as tasks on
// the runtime's scheduler and put blocking work on its blocking pool. The
// dispatch itself takes no lock: each state guards its own data.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/state_registry.hpp"
#include "json/json.hpp"
#include "records/record.hpp"
#include "records/shared.hpp"
#include "runtime/runtime.hpp"

namespace sv::dispatch {

// A command's answer: the JSON text of its value, or of its error (a JSON string
// or an error object).
struct Reply {
  bool ok = true;
  std::string json = "null";

  static Reply null() { return {true, "null"}; }
  static Reply value(std::string json_text) { return {true, std::move(json_text)}; }
  template <class T>
  static Reply of(const T& record) { return {true, records::to_json(record)}; }
  static Reply error_text(std::string_view text) { return {false, json::quote(text)}; }
  static Reply error_json(std::string json_text) { return {false, std::move(json_text)}; }
  // The reply form of a capability error: members in ascending key order.
  static Reply error(const CapabilityError& e) { return {false, json::to_string(e.to_value())}; }
};

// One-shot reply channel of a call. Dropping it unanswered replies an error.
class Responder {
 public:
  using Sink = std::function<void(Reply)>;
  Responder() = default;
  explicit Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}
  // Sends the reply; later calls are ignored. Safe from any thread.
  void reply(Reply r) const;
  bool replied() const;

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    ~State();
    Sink sink;
    std::mutex mu;
    bool done = false;
    std::string command;
  };
  std::shared_ptr<State> state_;
  friend class Dispatcher;
};

struct Payload {
  bool is_bytes = false;
  json::Value value;  // the arguments object (when !is_bytes)
  std::string bytes;  // raw bytes payload (when is_bytes)
};

// What commands need of the running application (the desktop shell, or the
// headless host). Every member has a working default on Linux.
class App {
 public:
  virtual ~App() = default;
  // $XDG_DATA_HOME/<identifier>; "Failed to resolve Application Support directory: {}" is the caller's wrapper.
  virtual Result<std::string, std::string> app_data_dir() const;
  // The per-user local (cache) folder.
  virtual Result<std::string, std::string> local_data_dir() const;
  // The folder holding the application's resources.
  virtual std::string resource_dir() const;
  // Sends an event to every listener of the interface. The default drops it.
  virtual void emit(std::string_view event, std::string_view payload_json);
  // Opens a URL or path with the system's handler, as one argument.
  virtual Result<void, std::string> open_external(const std::string& target);
  // The file-system scope of the interface's file plug-in.
  virtual Result<void, std::string> allow_directory(const std::string& path, bool recursive);
  virtual bool scope_allows(const std::string& path) const;

 private:
  mutable std::mutex scope_mu_;
  std::vector<std::pair<std::string, bool>> scope_;
};

struct Call {
  std::string name;
  Payload payload;
  std::string window_label = "main";
  Responder responder;
};

// ---- the command table ---------------------------------------------------------

enum class Mode { Sync, Async };
enum class Source { Required, Optional, State, AppHandle, CallingWindow };

using ArgReader = records::ReadResult<std::any> (*)(const json::Value&);
using StatePresent = bool (*)(const StateRegistry&);

struct Param {
  std::string_view key;
  Source source = Source::Required;
  ArgReader read = nullptr;         // arguments
  StatePresent present = nullptr;   // shared states
};

template <class T>
records::ReadResult<std::any> read_any(const json::Value& v) {
  auto r = records::Reader<T>::read(v);
  if (!r) return fail(std::move(r).error());
  return std::any(std::move(r).value());
}

template <class S>
bool state_present(const StateRegistry& reg) {
  return reg.has<S>();
}

// A required argument of type T (read by records::Reader<T>).
template <class T>
Param arg(std::string_view key) {
  return {key, Source::Required, &read_any<T>, nullptr};
}
// An optional argument: absent when missing or null.
template <class T>
Param opt_arg(std::string_view key) {
  return {key, Source::Optional, &read_any<T>, nullptr};
}
template <class S>
Param state(std::string_view key) {
  return {key, Source::State, nullptr, &state_present<S>};
}
inline Param app_handle(std::string_view key = "appHandle") { return {key, Source::AppHandle, nullptr, nullptr}; }
inline Param calling_window() { return {"window", Source::CallingWindow, nullptr, nullptr}; }

// What an asynchronous command answers when its blocking work ends without a result.
struct WorkerFailure {
  enum class Kind { None, Text, Capability };
  Kind kind = Kind::None;
  // Text: the error string, "{}" replaced by the runtime's description.
  // Capability: the message of an AdapterError capability error.
  std::string_view text;

  static WorkerFailure none() { return {}; }
  static WorkerFailure message(std::string_view t) { return {Kind::Text, t}; }
  static WorkerFailure capability(std::string_view t) { return {Kind::Capability, t}; }
};

struct CommandDescriptor {
  std::string_view name;
  Mode mode = Mode::Sync;
  std::vector<Param> params;
  WorkerFailure worker_failure;
};

// The read parameters of one call, by key.
class Args {
 public:
  template <class T>
  const T& get(std::string_view key) const {
    const std::any* a = find(key);
    return *std::any_cast<T>(a);
  }
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    const std::any* a = find(key);
    if (!a || !a->has_value()) return std::nullopt;
    return *std::any_cast<T>(a);
  }
  const std::string& str(std::string_view key) const { return get<std::string>(key); }
  void set(std::string_view key, std::any v) { values_.emplace_back(key, std::move(v)); }

 private:
  const std::any* find(std::string_view key) const {
    for (const auto& [k, v] : values_) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  std::vector<std::pair<std::string_view, std::any>> values_;
};

class Invocation {
 public:
  Invocation(const CommandDescriptor& descriptor, StateRegistry& states, App& app, runtime::Runtime& rt, std::string window)
      : descriptor_(descriptor), states_(states), app_(app), rt_(rt), window_(std::move(window)) {}

  const CommandDescriptor& descriptor() const { return descriptor_; }
  std::string_view name() const { return descriptor_.name; }
  Args& args() { return args_; }
  const Args& args() const { return args_; }
  App& app() { return app_; }
  runtime::Runtime& runtime() { return rt_; }
  StateRegistry& states() { return states_; }
  const std::string& window_label() const { return window_; }
  template <class S>
  std::shared_ptr<S> state() const { return states_.get<S>(); }

  // The command's own answer for blocking work that ended without a result.
  Reply worker_failed(const runtime::JoinError& e) const;

  // Runs `job` on the blocking pool; a lost job becomes the worker-failure reply.
  template <class F>
  auto blocking(F&& job) -> Result<std::invoke_result_t<F>, Reply> {
    auto r = rt_.run_blocking(std::forward<F>(job));
    if (!r) return fail(worker_failed(r.error()));
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) return {};
    else return std::move(r).value();
  }

 private:
  const CommandDescriptor& descriptor_;
  StateRegistry& states_;
  App& app_;
  runtime::Runtime& rt_;
  std::string window_;
  Args args_;
};

using Body = std::function<Reply(Invocation&)>;

// Bodies by command name; subsystems add theirs at start-up.
class Bodies {
 public:
  void add(std::string_view name, Body body) { bodies_[std::string(name)] = std::move(body); }
  // A command outside the table of the interface's 131 (its descriptor is kept here).
  void add_command(CommandDescriptor descriptor, Body body) {
    extra_.push_back(std::make_unique<CommandDescriptor>(std::move(descriptor)));
    add(extra_.back()->name, std::move(body));
  }
  const std::vector<std::unique_ptr<CommandDescriptor>>& extra_commands() const { return extra_; }
  const Body* find(std::string_view name) const {
    auto it = bodies_.find(std::string(name));
    return it == bodies_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Body> bodies_;
  std::vector<std::unique_ptr<CommandDescriptor>> extra_;
};

// A command table: every command's descriptor, in table order. The table of the
// program is bound by sv_lib; it must outlive every dispatcher built on it.
using CommandTable = std::vector<CommandDescriptor>;

class Dispatcher {
 public:
  Dispatcher(const CommandTable& table, StateRegistry& states, App& app, runtime::Runtime& rt, Bodies bodies);
  ~Dispatcher();

  // True when `call.name` is a command: its reply has been or will be sent.
  // False otherwise: nothing is sent and the call is dropped.
  bool invoke_handler(Call call);
  // The shell's entry: invoke_handler, answering "Command {} not found" when declined.
  void handle(Call call);
  // Waits for every accepted call to finish (tools and tests).
  void drain();

 private:
  void run(const CommandDescriptor& descriptor, Call& call);
  StateRegistry& states_;
  App& app_;
  runtime::Runtime& rt_;
  Bodies bodies_;
  std::unordered_map<std::string_view, const CommandDescriptor*> by_name_;
  runtime::ThreadPool serial_;  // the one thread of synchronous commands
};

// "invalid args `{key}` for command `{name}`: {detail}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);

}  // namespace sv::dispatch
