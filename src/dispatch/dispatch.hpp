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
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/reply_type.hpp"
#include "dispatch/scheme.hpp"
#include "dispatch/state_registry.hpp"
#include "dispatch/ts_type.hpp"
#include "json/json.hpp"
#include "records/record.hpp"
#include "platform/env.hpp"
#include "records/shared.hpp"
#include "runtime/runtime.hpp"

namespace sv::dispatch {

// A command's answer: the JSON text of its value, or of its error (a JSON string
// or an error object).
struct Reply {
  bool ok = true;
  std::string json = "null";
  // Set by later(): the body handed the call's responder (Invocation::responder)
  // to work that answers afterwards, so the dispatch sends nothing now.
  bool deferred = false;

  static Reply null() { return {true, "null"}; }
  static Reply later() { return {true, "null", true}; }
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
  // The arguments object. Beside a raw-bytes payload it is read only by rows that
  // take raw bytes (raw_bytes()); every other row refuses such a call.
  json::Value value;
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
  // The authorized Vault root (recursive, as authorized) that holds the
  // canonical `path`, the innermost one when roots nest; none outside them all.
  std::optional<std::string> authorized_root_of(const std::string& path) const;
  // Paths the user answered a save dialog with in this run, recorded natively.
  void record_save_choice(const std::string& path);
  bool is_save_choice(const std::string& path) const;

 private:
  mutable std::mutex scope_mu_;
  std::vector<std::pair<std::string, bool>> scope_;
  std::vector<std::string> save_choices_;
};

struct Call {
  std::string name;
  Payload payload;
  std::string window_label = "main";
  Responder responder;
};

// ---- the command table ---------------------------------------------------------

enum class Mode { Sync, Async };
// VaultRoot: a string argument that names a Vault root or a folder inside one. The
// dispatch resolves it and checks it against the roots authorized in this process
// (App::scope_allows) before it reads anything else of the call; outside them the
// call is answered "Path is outside the authorized Vault roots: {}".
// Bytes: the call's raw-bytes payload, beside its JSON arguments; a body takes it
// as std::optional<RawBytes> (empty for a call without one).
enum class Source { Required, Optional, VaultRoot, State, AppHandle, CallingWindow, Bytes };

using StatePresent = bool (*)(const StateRegistry&);

// How the dispatch reads one argument type, and how the interface's contract spells it.
struct ArgType {
  records::ReadResult<std::any> (*read)(const json::Value&);           // a T
  records::ReadResult<std::any> (*read_optional)(const json::Value&);  // a std::optional<T> holding one
  std::any (*absent)();                                                // an empty std::optional<T>
  std::string (*ts)(TsDeclarations&);
  std::string (*expected)();  // the reader's name of the type, for start-up messages
};

template <class T>
records::ReadResult<std::any> read_any(const json::Value& v) {
  auto r = records::Reader<T>::read(v);
  if (!r) return fail(std::move(r).error());
  return std::any(std::move(r).value());
}
template <class T>
records::ReadResult<std::any> read_any_optional(const json::Value& v) {
  auto r = records::Reader<T>::read(v);
  if (!r) return fail(std::move(r).error());
  return std::any(std::optional<T>(std::move(r).value()));
}
template <class T>
std::any absent_any() {
  return std::any(std::optional<T>());
}

// One per argument type; rows and bodies compare types by its address.
template <class T>
inline const ArgType arg_type{&read_any<T>, &read_any_optional<T>, &absent_any<T>, &TsType<T>::describe,
                              &records::Reader<T>::expected};

struct Param {
  std::string_view key;
  Source source = Source::Required;
  const ArgType* type = nullptr;   // arguments and Vault roots
  StatePresent present = nullptr;  // shared states
  std::string_view refusal;        // Vault roots: the answer outside the authorized roots ("{}": the path)
};

inline constexpr std::string_view kOutsideVaultRoots = "Path is outside the authorized Vault roots: {}";

// A call's raw-bytes payload as a body takes it.
struct RawBytes {
  std::string data;
};

// A Vault root as a body takes it, checked at the boundary.
struct VaultRoot {
  std::string path;      // as the page sent it
  std::string resolved;  // its canonical form, inside an authorized root
};

template <class S>
bool state_present(const StateRegistry& reg) {
  return reg.has<S>();
}

// A required argument of type T (read by records::Reader<T>).
template <class T>
Param arg(std::string_view key) {
  return {key, Source::Required, &arg_type<T>, nullptr, {}};
}
// An optional argument: absent when missing or null.
template <class T>
Param opt_arg(std::string_view key) {
  return {key, Source::Optional, &arg_type<T>, nullptr, {}};
}
// A required string that names a Vault root or a folder in one; a body takes it as
// VaultRoot. `refusal` answers a root outside the authorized ones, for commands
// whose own error form says so in other words.
inline Param vault_root(std::string_view key, std::string_view refusal = kOutsideVaultRoots) {
  return {key, Source::VaultRoot, &arg_type<std::string>, nullptr, refusal};
}
template <class S>
Param state(std::string_view key) {
  return {key, Source::State, nullptr, &state_present<S>, {}};
}
// The raw bytes a call may carry beside its arguments (no base64 on the way).
inline Param raw_bytes(std::string_view key = "bytes") { return {key, Source::Bytes, nullptr, nullptr, {}}; }
inline Param app_handle(std::string_view key = "appHandle") { return {key, Source::AppHandle, nullptr, nullptr, {}}; }
inline Param calling_window() { return {"window", Source::CallingWindow, nullptr, nullptr, {}}; }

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
  // What the command answers on success (returns<T>); every row declares one.
  const ReplyType* reply = nullptr;
  // A synchronous command whose body answers at once from its arguments alone
  // (no file, lock, wait or service): a caller on an event loop may run it there
  // (Dispatcher::try_run_at_once) instead of handing it to the command thread.
  bool at_once = false;
};

// Whether the page sends parameter `p` (an argument or a Vault root), as opposed
// to one the dispatch fills.
inline bool is_sent(const Param& p) {
  return p.source == Source::Required || p.source == Source::Optional || p.source == Source::VaultRoot;
}
// Whether a body takes parameter `p`: the sent ones and the raw bytes.
inline bool is_read(const Param& p) { return is_sent(p) || p.source == Source::Bytes; }
// Whether a row takes a raw-bytes payload beside its arguments.
inline bool takes_bytes(const CommandDescriptor& d) {
  for (const Param& p : d.params) {
    if (p.source == Source::Bytes) return true;
  }
  return false;
}

// The read parameters of one call, in the row's order of sent parameters, with
// their keys: a required argument holds its T, an optional one a
// std::optional<T>, a Vault root its VaultRoot.
class Args {
 public:
  // The value of the i-th sent parameter; an empty value when the call has none.
  const std::any& at(size_t i) const {
    static const std::any none;
    return i < values_.size() ? values_[i].second : none;
  }
  // The value under `key`; an empty value when the call has none.
  const std::any& value(std::string_view key) const {
    static const std::any none;
    for (const auto& [k, v] : values_) {
      if (k == key) return v;
    }
    return none;
  }
  void set(std::string_view key, std::any v) { values_.emplace_back(key, std::move(v)); }

 private:
  std::vector<std::pair<std::string_view, std::any>> values_;
};

class Invocation {
 public:
  Invocation(const CommandDescriptor& descriptor, StateRegistry& states, App& app, runtime::Runtime& rt,
             platform::Env& env, std::string window)
      : descriptor_(descriptor), states_(states), app_(app), rt_(rt), env_(env), window_(std::move(window)) {}

  const CommandDescriptor& descriptor() const { return descriptor_; }
  std::string_view name() const { return descriptor_.name; }
  Args& args() { return args_; }
  const Args& args() const { return args_; }
  App& app() { return app_; }
  runtime::Runtime& runtime() { return rt_; }
  // The operating system as the process was started with it.
  platform::Env& env() { return env_; }
  StateRegistry& states() { return states_; }
  const std::string& window_label() const { return window_; }
  template <class S>
  std::shared_ptr<S> state() const { return states_.get<S>(); }

  // The call's reply channel, for a body that answers later from another thread
  // (it then returns Reply::later()).
  const Responder& responder() const { return responder_; }
  void set_responder(Responder r) { responder_ = std::move(r); }

  // The command's own answer for blocking work that ended without a result.
  Reply worker_failed(const runtime::JoinError& e) const;

  // Runs `job` on the blocking pool and gives the runtime thread back: the body
  // returns what this returns (Reply::later()), and `then` runs as a new task
  // when the job is done, with the job's value or the worker-failure reply; the
  // Reply it returns answers the call. `job` and `then` must own what they use
  // (the Invocation is gone by then); an exception thrown by `then` answers as
  // a throwing body does.
  template <class F, class K>
  Reply blocking_then(F&& job, K&& then) {
    using R = std::invoke_result_t<F>;
    Resume resume = resumer();
    rt_.run_blocking_then(std::forward<F>(job),
                          [resume, then = std::decay_t<K>(std::forward<K>(then))](runtime::Joined<R> r) mutable {
                            resume.answer([&]() -> Reply {
                              if (!r) return resume.worker_failed(r.error());
                              if constexpr (std::is_void_v<R>) {
                                return then(Result<void, Reply>());
                              } else {
                                return then(Result<R, Reply>(std::move(r).value()));
                              }
                            });
                          });
    return Reply::later();
  }

  // Runs `job` on the blocking pool and gives the runtime thread back: the Reply
  // `job` returns answers the call from the job's own thread (no further task),
  // and the body returns what this returns (Reply::later()). `job` must own what
  // it uses; an exception it throws answers as a throwing body does.
  template <class F>
  Reply blocking_reply(F&& job) {
    Resume resume = resumer();
    auto hold = rt_.hold_open();
    const bool posted = rt_.blocking().post([resume, hold, job = std::decay_t<F>(std::forward<F>(job))]() mutable {
      resume.answer([&]() -> Reply { return job(); });
    });
    if (!posted) return worker_failed(runtime::JoinError{"blocking work was cancelled"});
    return Reply::later();
  }

  // What a continuation needs to answer the call after the body returned.
  class Resume {
   public:
    // Runs `make` and sends its Reply; an exception answers as a throwing body does.
    template <class M>
    void answer(M&& make) const {
      try {
        Reply r = make();
        if (!r.deferred) responder_.reply(std::move(r));
      } catch (const std::exception& e) {
        responder_.reply(failed(e.what()));
      } catch (...) {
        responder_.reply(failed(nullptr));
      }
    }
    Reply worker_failed(const runtime::JoinError& e) const;
    const Responder& responder() const { return responder_; }

   private:
    friend class Invocation;
    Resume(const CommandDescriptor* d, Responder r) : descriptor_(d), responder_(std::move(r)) {}
    Reply failed(const char* what) const;
    const CommandDescriptor* descriptor_;
    Responder responder_;
  };
  Resume resumer() const { return Resume(&descriptor_, responder_); }

  // Runs `job` on the blocking pool and waits for it: for blocking work that
  // is itself short; a long wait uses blocking_then. A lost job becomes the
  // worker-failure reply.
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
  platform::Env& env_;
  std::string window_;
  Args args_;
  Responder responder_;
};

using Body = std::function<Reply(Invocation&)>;

// A start-up step of a module: wiring between shared states (hooks of one state
// that another calls). Runs once, after the states are registered and before the
// first call; an error ends start-up.
using StartStep = std::function<Result<void, std::string>(StateRegistry&)>;

// What a body reads: one entry per argument, in its parameter order.
struct BodyRead {
  Source source;
  const ArgType* type;
};

namespace detail {

template <class F>
struct BodySignature : BodySignature<decltype(&F::operator())> {};
template <class C, class... A>
struct BodySignature<Reply (C::*)(Invocation&, A...) const> {
  using Params = std::tuple<A...>;
};
template <class... A>
struct BodySignature<Reply (*)(Invocation&, A...)> {
  using Params = std::tuple<A...>;
};
template <class... A>
struct BodySignature<Reply(Invocation&, A...)> {
  using Params = std::tuple<A...>;
};

template <class T>
struct BodyArg {
  static constexpr Source source = Source::Required;
  static const ArgType* type() { return &arg_type<T>; }
  static const T* get(const std::any& a) { return std::any_cast<T>(&a); }
};
template <class T>
struct BodyArg<std::optional<T>> {
  static constexpr Source source = Source::Optional;
  static const ArgType* type() { return &arg_type<T>; }
  static const std::optional<T>* get(const std::any& a) { return std::any_cast<std::optional<T>>(&a); }
};
template <>
struct BodyArg<std::optional<RawBytes>> {
  static constexpr Source source = Source::Bytes;
  static const ArgType* type() { return nullptr; }
  static const std::optional<RawBytes>* get(const std::any& a) { return std::any_cast<std::optional<RawBytes>>(&a); }
};
template <>
struct BodyArg<VaultRoot> {
  static constexpr Source source = Source::VaultRoot;
  static const ArgType* type() { return &arg_type<std::string>; }
  static const VaultRoot* get(const std::any& a) { return std::any_cast<VaultRoot>(&a); }
};
template <class P>
using BodyArgOf = BodyArg<std::remove_cv_t<std::remove_reference_t<P>>>;

// The i-th sent argument. Start-up refuses a body whose reads its row does not
// declare (Bodies::check), so the throw only guards a dispatcher built without that check.
template <class P>
const auto& body_arg(const Args& args, size_t i) {
  const auto* v = BodyArgOf<P>::get(args.at(i));
  if (!v) throw std::logic_error("argument " + std::to_string(i + 1) + " is not read as its row declares it");
  return *v;
}

template <class Params, class F, size_t... I>
Reply call_body(const F& fn, Invocation& inv, std::index_sequence<I...>) {
  return fn(inv, body_arg<std::tuple_element_t<I, Params>>(inv.args(), I)...);
}

template <class Params, size_t... I>
std::vector<BodyRead> reads_of(std::index_sequence<I...>) {
  return {BodyRead{BodyArgOf<std::tuple_element_t<I, Params>>::source,
                   BodyArgOf<std::tuple_element_t<I, Params>>::type()}...};
}

}  // namespace detail

// Bodies by command name, handlers by URI scheme and start-up steps; subsystems
// add theirs at start-up. A body takes the arguments its row sends as typed
// parameters, in the row's order; their keys are the row's:
//
//   row:  {"search_query", kSync, {text("query"), opt_arg<uint64_t>("limit"), state<SearchState>("state")}, ...}
//   body: b.add("search_query", [](Invocation& inv, const std::string& query, std::optional<uint64_t> limit) { ... });
//
// A parameter T reads a required argument of type T, std::optional<T> an optional
// one, VaultRoot a Vault root. A body that takes only the Invocation reads no
// argument. check() holds every body against its row at start-up.
class Bodies {
 public:
  template <class F>
  void add(std::string_view name, F fn) {
    using Params = typename detail::BodySignature<F>::Params;
    constexpr size_t n = std::tuple_size_v<Params>;
    Entry e;
    e.typed = n > 0;
    e.reads = detail::reads_of<Params>(std::make_index_sequence<n>{});
    e.body = [fn = std::move(fn)](Invocation& inv) {
      return detail::call_body<Params>(fn, inv, std::make_index_sequence<n>{});
    };
    entries_[std::string(name)] = std::move(e);
  }
  // A command outside the table of the interface's 131 (its descriptor is kept here).
  template <class F>
  void add_command(CommandDescriptor descriptor, F fn) {
    extra_.push_back(std::make_unique<CommandDescriptor>(std::move(descriptor)));
    add(extra_.back()->name, std::move(fn));
  }
  const std::vector<std::unique_ptr<CommandDescriptor>>& extra_commands() const { return extra_; }
  const Body* find(std::string_view name) const {
    auto it = entries_.find(std::string(name));
    return it == entries_.end() ? nullptr : &it->second.body;
  }
  // The handler of the web view's URI scheme `scheme` (e.g. "facet-thumbnail").
  void add_scheme(std::string_view scheme, SchemeHandler handler) {
    schemes_[std::string(scheme)] = SchemeEntry{std::move(handler), nullptr};
  }
  // A handler that answers through its `done` after the task returned.
  void add_scheme_later(std::string_view scheme, SchemeHandlerLater handler) {
    schemes_[std::string(scheme)] = SchemeEntry{nullptr, std::move(handler)};
  }
  struct SchemeEntry {
    SchemeHandler now;
    SchemeHandlerLater later;
  };
  const SchemeEntry* find_scheme(std::string_view scheme) const {
    auto it = schemes_.find(std::string(scheme));
    return it == schemes_.end() ? nullptr : &it->second;
  }
  void add_start_step(StartStep step) { start_steps_.push_back(std::move(step)); }
  const std::vector<StartStep>& start_steps() const { return start_steps_; }

  // Every body against its row of `table` (or its own descriptor): fails naming the
  // first body that has no row, takes another number of arguments than its row
  // sends, or takes one with another type or kind than its row declares; and
  // the first row of the table without a reply type.
  Result<void, std::string> check(const std::vector<CommandDescriptor>& table) const;

 private:
  struct Entry {
    Body body;
    std::vector<BodyRead> reads;
    bool typed = false;  // takes the row's arguments (else reads none)
  };
  std::map<std::string, Entry> entries_;
  std::vector<std::unique_ptr<CommandDescriptor>> extra_;
  std::map<std::string, SchemeEntry> schemes_;
  std::vector<StartStep> start_steps_;
};

// A command table: every command's descriptor, in table order. The table of the
// program is bound by sv_lib; it must outlive every dispatcher built on it.
using CommandTable = std::vector<CommandDescriptor>;

class Dispatcher {
 public:
  Dispatcher(const CommandTable& table, StateRegistry& states, App& app, runtime::Runtime& rt, platform::Env& env,
             Bodies bodies);
  ~Dispatcher();

  // True when `call.name` is a command: its reply has been or will be sent.
  // False otherwise: nothing is sent and the call is dropped.
  bool invoke_handler(Call call);
  // The shell's entry: invoke_handler, answering "Command {} not found" when declined.
  void handle(Call call);
  // As handle(), for a caller that waits for each answer before it sends the
  // next call (the headless host): a synchronous command runs on the calling
  // thread, sparing the hand-over to the command thread and back, and still one
  // at a time with every other synchronous command.
  void handle_here(Call call);
  // For a caller on an event loop that must not block (the shell's main loop): a
  // call of a synchronous row marked at_once runs here, on the calling thread, and
  // is answered before this returns, but only while no synchronous call is queued
  // or running (it never waits for one) and `settled()` holds, asked while the
  // command thread is kept from starting another: the caller's check that nothing
  // an earlier call sent (a reply, an event) still waits on its way to the page.
  // So a call run here overtakes no earlier one. False, with `call` untouched,
  // when it did not run: the caller then sends it with handle().
  bool try_run_at_once(Call& call, bool (*settled)());
  // Serves a request of the web view's URI scheme `scheme`: false when no module
  // handles that scheme (`done` is never called); otherwise the handler runs as a
  // task on the runtime and `done` gets its response, from that task. A handler
  // that throws answers 500 with no body.
  bool serve_scheme(std::string_view scheme, SchemeRequest request, std::function<void(SchemeResponse)> done);
  // Waits for every accepted call and scheme request to finish (tools and tests).
  void drain();
  // With checking on, every value a body answers is held against its row's reply
  // type; one that differs is answered instead with an error naming the command
  // and the first difference (tests and tools turn it on; start_core does when
  // SV_CHECK_REPLIES is set).
  void check_replies(bool on) { check_replies_ = on; }

 private:
  bool accept(Call call, bool here);
  void run(const CommandDescriptor& descriptor, Call& call);
  StateRegistry& states_;
  App& app_;
  runtime::Runtime& rt_;
  platform::Env& env_;
  Bodies bodies_;
  std::unordered_map<std::string_view, const CommandDescriptor*> by_name_;
  runtime::ThreadPool serial_;  // the one thread of synchronous commands
  std::mutex sync_mu_;          // held by each synchronous command while it runs
  bool check_replies_ = false;
};

// The first difference between a value that `descriptor`'s body answered and the
// row's reply type ("" when the value has its shape).
std::string reply_mismatch(const CommandDescriptor& descriptor, std::string_view value_json);

// The resolved form of `path` when it lies inside a root authorized in `app`. A
// path that does not exist yet resolves through its nearest existing ancestor; a
// ".." below that ancestor is refused.
std::optional<std::string> authorized_vault_path(platform::Env& env, const App& app, const std::string& path);

// "invalid args `{key}` for command `{name}`: {detail}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);

}  // namespace sv::dispatch
