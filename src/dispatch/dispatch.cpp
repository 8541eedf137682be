/*
 * Turns a named call into one reply: accept finds the row and picks a thread, run reads the
 * arguments in row order, calls the body and sends its answer through the call's Responder.
 * Arguments, vault roots and states are checked before the body is looked up, so a refused call
 * never reaches it. App's scope list decides which vault paths pass, through
 * authorized_vault_path. Synchronous bodies share sync_mu_ whichever thread runs them, while
 * asynchronous ones and scheme requests go to the runtime. Bodies::check is meant to run at
 * start-up, because run passes arguments by position and relies on rows and bodies agreeing.
 */
#include "dispatch/dispatch.hpp"

#include <exception>

#include "platform/dirs.hpp"
#include "platform/env.hpp"
#include "platform/log.hpp"

namespace sv::dispatch {

// ---- Responder ---------------------------------------------------------------

void Responder::reply(Reply r) const {
  // A default-constructed Responder has no state: replies to it vanish, and replied() reports true
  // because nothing is owed.
  if (!state_) return;
  Sink sink;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    if (state_->done) {
      platform::log_line("Dispatch", "second reply to " + state_->command + " ignored");
      return;
    }
    // Marking done under the lock decides between racing threads: the first one sends and the
    // others are logged and dropped.
    state_->done = true;
    sink = state_->sink;
  }
  // The sink runs after the lock is released, so a sink that asks replied() on this same call does
  // not deadlock.
  if (sink) sink(std::move(r));
}

bool Responder::replied() const {
  if (!state_) return true;
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->done;
}

// Runs when the last copy of the Responder goes, so a body that returned Reply::later() and then
// lost its continuation still gets an error to the caller. No lock is needed, since no other
// holder is left.
Responder::State::~State() {
  if (!done && sink) {
    platform::log_line("Dispatch", "call " + command + " ended without a reply");
    sink(Reply::error_text("command " + command + " ended without a reply"));
  }
}

// ---- App defaults ---------------------------------------------------------------

Result<std::string, std::string> App::app_data_dir() const { return platform::app_data_dir(); }
Result<std::string, std::string> App::local_data_dir() const { return platform::local_data_dir(); }
// Falls back to the current directory when the platform lookup fails, so callers get no error to
// handle.
std::string App::resource_dir() const {
  auto r = platform::resource_dir();
  return r ? *r : std::string(".");
}
void App::emit(std::string_view, std::string_view) {}
Result<void, std::string> App::open_external(const std::string&) {
  return fail(std::string("no system handler is available"));
}

// Roots are compared as plain text later on, so `path` must be in the same canonical form as the
// paths that will be asked about. Nothing is resolved or deduplicated here.
Result<void, std::string> App::allow_directory(const std::string& path, bool recursive) {
  std::lock_guard<std::mutex> lk(scope_mu_);
  scope_.emplace_back(path, recursive);
  return {};
}

bool App::scope_allows(const std::string& path) const {
  std::lock_guard<std::mutex> lk(scope_mu_);
  for (const auto& [root, recursive] : scope_) {
    if (path == root) return true;
    // The separator test stops a sibling with the same prefix: root "/vault" does not admit
    // "/vault2/a", because the character after the prefix is '2'. A root that already ends in '/',
    // such as "/", needs no further separator.
    if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
        (root.back() == '/' || path[root.size()] == '/')) {
      if (recursive) return true;
      // A non-recursive root admits direct children only: for "/v", "/v/a" has no later slash and
      // passes, while "/v/a/b" has one at index 4 and goes on to the next root.
      if (path.find('/', root.size() + 1) == std::string::npos) return true;
    }
  }
  return false;
}

std::optional<std::string> App::authorized_root_of(const std::string& path) const {
  std::lock_guard<std::mutex> lk(scope_mu_);
  const std::string* best = nullptr;
  for (const auto& [root, recursive] : scope_) {
    // Non-recursive grants are not vault roots; the emptiness test also protects root.back()
    // below.
    if (!recursive || root.empty()) continue;
    const bool inside = path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                                         (root.back() == '/' || path[root.size()] == '/'));
    // The longest match is the innermost root: with "/v" and "/v/sub" authorized, "/v/sub/a" gives
    // "/v/sub". `best` points into scope_, so the lock must be held until the copy is returned.
    if (inside && (!best || root.size() > best->size())) best = &root;
  }
  if (!best) return std::nullopt;
  return *best;
}

void App::record_save_choice(const std::string& path) {
  std::lock_guard<std::mutex> lk(scope_mu_);
  save_choices_.push_back(path);
}

// Exact text match only: another spelling of the same file, or a file beside it, is not a save
// choice.
bool App::is_save_choice(const std::string& path) const {
  std::lock_guard<std::mutex> lk(scope_mu_);
  for (const auto& p : save_choices_) {
    if (p == path) return true;
  }
  return false;
}

// ---- Invocation ------------------------------------------------------------------

static std::string replace_braces(std::string_view text, std::string_view fill) {
  // Only the first "{}" is filled, and text without one comes back unchanged. Braces inside `fill`
  // are not expanded again.
  std::string out(text);
  auto at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, fill);
  return out;
}

// The row chooses the form of the answer. A Text row with "read failed: {}" and the description
// "blocking work was cancelled" answers "read failed: blocking work was cancelled"; a row of kind
// None gets the generic sentence at the end.
static Reply worker_failure_reply(const CommandDescriptor& d, const runtime::JoinError& e) {
  platform::log_line("Dispatch", std::string(d.name) + ": blocking work ended without a result: " + e.description);
  switch (d.worker_failure.kind) {
    case WorkerFailure::Kind::Capability:
      return Reply::error(adapter_error(std::string(d.worker_failure.text)));
    case WorkerFailure::Kind::Text:
      return Reply::error_text(replace_braces(d.worker_failure.text, e.description));
    case WorkerFailure::Kind::None:
      break;
  }
  return Reply::error_text(std::string(d.name) + " worker failed: " + e.description);
}

// The answer of a body that threw.
static Reply body_failure_reply(const CommandDescriptor& d, const char* what) {
  // A null `what` means the thrown object was not a std::exception, so there is no text to pass on
  // and the row's worker-failure form is not used.
  if (what == nullptr) {
    platform::log_line("Dispatch", std::string(d.name) + " failed");
    return Reply::error_text(std::string(d.name) + " failed");
  }
  platform::log_line("Dispatch", std::string(d.name) + " failed: " + what);
  // An asynchronous row with its own failure form answers a throwing body in that form too, so its
  // callers handle one shape of error for both cases.
  if (d.mode == Mode::Async && d.worker_failure.kind != WorkerFailure::Kind::None) {
    return worker_failure_reply(d, runtime::JoinError{std::string("command panicked: ") + what});
  }
  return Reply::error_text(std::string(d.name) + " failed: " + what);
}

Reply Invocation::worker_failed(const runtime::JoinError& e) const { return worker_failure_reply(descriptor_, e); }

Reply Invocation::Resume::worker_failed(const runtime::JoinError& e) const {
  return worker_failure_reply(*descriptor_, e);
}

Reply Invocation::Resume::failed(const char* what) const { return body_failure_reply(*descriptor_, what); }

// ---- Vault roots -------------------------------------------------------------------

std::optional<std::string> authorized_vault_path(platform::Env& env, const App& app, const std::string& path) {
  if (path.empty()) return std::nullopt;
  // The scope is asked about the resolved path, not the one sent, so a symbolic link inside a root
  // that leads outside it is refused.
  if (auto real = env.realpath(path)) {
    if (!app.scope_allows(*real)) return std::nullopt;
    return std::move(real).value();
  }
  // Not there (yet): resolve the nearest ancestor that is, then add the rest.
  std::string head = path;
  // Each pass moves the last component of `head` into `rest`. With only "/v" existing,
  // "/v/new/./a.md" gives rest "a.md", then drops ".", then gives "new/a.md" with head "/v", and
  // the result is "/v/new/a.md".
  std::string rest;
  while (true) {
    const size_t slash = head.find_last_of('/');
    const std::string name = slash == std::string::npos ? head : head.substr(slash + 1);
    // Below a folder that does not exist, realpath cannot say where ".." leads, so it is refused
    // instead of being folded as text. A ".." still inside `head` when realpath succeeds is
    // resolved there.
    if (name == "..") return std::nullopt;
    if (!name.empty() && name != ".") rest = rest.empty() ? name : name + "/" + rest;
    if (slash == std::string::npos) {
      // A relative path with no slash left is anchored at the current directory; an absolute one
      // ends at "/". These two values also end the loop when even they cannot be resolved.
      head = ".";
    } else {
      head.resize(slash);
      if (head.empty()) head = "/";
    }
    auto real = env.realpath(head);
    if (real) {
      std::string out = std::move(real).value();
      if (!rest.empty()) out += (out.back() == '/' ? "" : "/") + rest;
      if (!app.scope_allows(out)) return std::nullopt;
      return out;
    }
    if (head == "/" || head == ".") return std::nullopt;
  }
}

// ---- Bodies -------------------------------------------------------------------------

namespace {

std::string_view kind_name(Source s) {
  switch (s) {
    case Source::Required: return "a required argument";
    case Source::Optional: return "an optional argument";
    case Source::VaultRoot: return "a Vault root";
    case Source::Bytes: return "the raw bytes";
    default: return "a filled parameter";
  }
}

}  // namespace

// Finds at start-up what would otherwise surface as a logic_error from body_arg during a call. It
// walks the bodies, not the rows, so a row without a body passes here and run answers that it is
// not available.
Result<void, std::string> Bodies::check(const std::vector<CommandDescriptor>& table) const {
  std::unordered_map<std::string_view, const CommandDescriptor*> rows;
  for (const auto& d : table) {
    if (!d.reply) return fail("the row of " + std::string(d.name) + " declares no reply type");
    rows.emplace(d.name, &d);
  }
  for (const auto& d : extra_) {
    if (!d->reply) return fail("the row of " + std::string(d->name) + " declares no reply type");
    // emplace keeps the first entry, so a table row wins over an extra command of the same name,
    // as it does in the Dispatcher constructor.
    rows.emplace(d->name, d.get());
  }
  for (const auto& [name, entry] : entries_) {
    auto row = rows.find(name);
    if (row == rows.end()) return fail("command body " + name + " has no row in the command table");
    // A body that takes only the Invocation has no typed parameters to compare, even if its row
    // sends arguments.
    if (!entry.typed) continue;
    std::vector<const Param*> sent;
    for (const Param& p : row->second->params) {
      // States, the application handle and the calling window take no position. A row of query,
      // state, limit is compared as two reads, query at 0 and limit at 1.
      if (is_read(p)) sent.push_back(&p);
    }
    if (sent.size() != entry.reads.size()) {
      return fail("the body of " + name + " takes " + std::to_string(entry.reads.size()) +
                  " arguments, but its row sends " + std::to_string(sent.size()));
    }
    for (size_t i = 0; i < sent.size(); ++i) {
      const BodyRead& read = entry.reads[i];
      const Param& declared = *sent[i];
      // Types are compared by the address of their arg_type instance. Raw bytes have a null type
      // on both sides, which is why `expected` below handles null.
      if (declared.source != read.source || declared.type != read.type) {
        auto expected = [](const ArgType* t) { return t ? t->expected() : std::string("bytes"); };
        return fail("the body of " + name + " reads `" + std::string(declared.key) + "` as " +
                    std::string(kind_name(read.source)) + " (" + expected(read.type) + "), but its row declares " +
                    std::string(kind_name(declared.source)) + " (" + expected(declared.type) + ")");
      }
    }
  }
  return {};
}

std::string reply_mismatch(const CommandDescriptor& descriptor, std::string_view value_json) {
  if (!descriptor.reply) return "its row declares no reply type";
  auto parsed = json::parse(value_json);
  if (!parsed) return "the reply is not JSON: " + parsed.error().text();
  std::string fault = descriptor.reply->mismatch(*parsed);
  if (!fault.empty()) platform::log_line("Dispatch", "the reply of " + std::string(descriptor.name) + " differs from its row: " + fault);
  return fault;
}

// ---- Dispatcher -------------------------------------------------------------------

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

Dispatcher::Dispatcher(const CommandTable& table, StateRegistry& states, App& app, runtime::Runtime& rt,
                       platform::Env& env, Bodies bodies)
    : states_(states), app_(app), rt_(rt), env_(env), bodies_(std::move(bodies)), serial_("commands", 1, false, 1) {
  for (const auto& descriptor : table) by_name_[descriptor.name] = &descriptor;
  // The keys are views into the descriptors' names and the values point at the descriptors. Extra
  // ones stay at a fixed address because bodies_ owns each through a unique_ptr.
  for (const auto& descriptor : bodies_.extra_commands()) by_name_.emplace(descriptor->name, descriptor.get());
}

// Queued closures capture `this`, so they must finish before the members go.
Dispatcher::~Dispatcher() { drain(); }

void Dispatcher::drain() {
  // A synchronous command can leave work on the runtime, so the command thread is drained first;
  // repeating the pair picks up work that one side handed to the other in the meantime.
  for (int i = 0; i < 3; ++i) {
    serial_.drain();
    rt_.drain();
  }
}

bool Dispatcher::invoke_handler(Call call) { return accept(std::move(call), false); }

// Returns false before anything is queued or answered when the name is unknown. `here` affects
// synchronous rows only; an asynchronous one goes to the runtime either way.
bool Dispatcher::accept(Call call, bool here) {
  auto it = by_name_.find(std::string_view(call.name));
  if (it == by_name_.end()) return false;
  const CommandDescriptor* descriptor = it->second;
  // Gives the Responder the name it uses in its messages about second or lost replies.
  if (call.responder.state_) call.responder.state_->command = call.name;
  if (descriptor->mode == Mode::Sync && here) {
    std::lock_guard<std::mutex> lk(sync_mu_);
    run(*descriptor, call);
    return true;
  }
  auto shared = std::make_shared<Call>(std::move(call));
  if (descriptor->mode == Mode::Sync) {
    serial_.post([this, descriptor, shared] {
      // The single command thread does not exclude handle_here or try_run_at_once, which run
      // bodies on their callers' threads; this lock does.
      std::lock_guard<std::mutex> lk(sync_mu_);
      run(*descriptor, *shared);
    });
  } else {
    rt_.spawn([this, descriptor, shared] { run(*descriptor, *shared); });
  }
  return true;
}

namespace {

// Answers once; a channel dropped unanswered answers 500.
struct SchemeOnce {
  explicit SchemeOnce(std::function<void(SchemeResponse)> d) : done(std::move(d)) {}
  ~SchemeOnce() {
    // Reached when the last closure holding the channel is destroyed, for example when a later
    // handler discards its callback.
    if (!answered && done) done(SchemeResponse::empty(500));
  }
  void answer(SchemeResponse r) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (answered) return;
      answered = true;
    }
    done(std::move(r));
  }
  std::function<void(SchemeResponse)> done;
  std::mutex mu;
  bool answered = false;
};

}  // namespace

bool Dispatcher::serve_scheme(std::string_view scheme, SchemeRequest request, std::function<void(SchemeResponse)> done) {
  const Bodies::SchemeEntry* handler = bodies_.find_scheme(scheme);
  if (!handler) return false;
  auto shared = std::make_shared<SchemeRequest>(std::move(request));
  auto once = std::make_shared<SchemeOnce>(std::move(done));
  // The closure owns the request and a copy of the scheme name, since the caller's string_view may
  // end before the task starts. `handler` points into bodies_, which lives as long as the
  // dispatcher.
  rt_.spawn([this, handler, shared, name = std::string(scheme), once] {
    SchemeContext context(states_, env_, rt_, app_);
    try {
      if (handler->later) {
        // The context and the request end with this task, so a handler that answers afterwards
        // must copy what it still needs from them. The callback keeps the channel open by holding
        // `once`.
        handler->later(context, *shared, [once](SchemeResponse r) { once->answer(std::move(r)); });
        return;
      }
      once->answer(handler->now(context, *shared));
      return;
    } catch (const std::exception& e) {
      platform::log_line("Dispatch", name + " request failed: " + e.what());
    } catch (...) {
      platform::log_line("Dispatch", name + " request failed");
    }
    // Reached only after an exception. If the handler had answered before it threw, SchemeOnce
    // drops this 500.
    once->answer(SchemeResponse::empty(500));
  });
  return true;
}

void Dispatcher::handle(Call call) {
  // The call is moved into accept and destroyed there when declined. This copy keeps the reply
  // channel alive, so the caller gets "not found" and not the lost-reply error.
  Responder responder = call.responder;
  std::string name = call.name;
  if (!accept(std::move(call), false)) responder.reply(Reply::error_text("Command " + name + " not found"));
}

void Dispatcher::handle_here(Call call) {
  Responder responder = call.responder;
  std::string name = call.name;
  if (!accept(std::move(call), true)) responder.reply(Reply::error_text("Command " + name + " not found"));
}

bool Dispatcher::try_run_at_once(Call& call, bool (*settled)()) {
  auto it = by_name_.find(std::string_view(call.name));
  if (it == by_name_.end()) return false;
  const CommandDescriptor* descriptor = it->second;
  if (descriptor->mode != Mode::Sync || !descriptor->at_once) return false;
  // Held, the lock keeps the command thread from starting a call meanwhile.
  std::unique_lock<std::mutex> lk(sync_mu_, std::try_to_lock);
  // The order matters: with the lock held and the queue idle, `settled` sees a state that no
  // synchronous call can change by starting. A failed try_lock returns at once, and `call` has not
  // been modified yet.
  if (!lk.owns_lock() || !serial_.idle() || !settled()) return false;
  if (call.responder.state_) call.responder.state_->command = call.name;
  run(*descriptor, call);
  return true;
}

void Dispatcher::run(const CommandDescriptor& descriptor, Call& call) {
  Invocation inv(descriptor, states_, app_, rt_, env_, call.window_label);
  if (check_replies_) {
    // A body that answers later answers through this, and is checked the same way.
    Responder checked([&descriptor, inner = call.responder](Reply r) {
      if (r.ok) {
        std::string fault = reply_mismatch(descriptor, r.json);
        if (!fault.empty()) r = Reply::error_text("the reply of " + std::string(descriptor.name) + " differs from its row: " + fault);
      }
      inner.reply(std::move(r));
    });
    // The wrapper is a channel of its own: if it is dropped unanswered, its error passes through
    // the lambda to the original Responder. Error replies are forwarded without a shape check.
    checked.state_->command = std::string(descriptor.name);
    inv.set_responder(std::move(checked));
  } else {
    inv.set_responder(call.responder);
  }
  // Beside raw bytes, only a row that takes them reads the call's arguments.
  const bool with_bytes = takes_bytes(descriptor);
  const json::Value* members =
      (!call.payload.is_bytes || with_bytes) && call.payload.value.is_object() ? &call.payload.value : nullptr;
  // Vault roots first: an unauthorized one is refused before anything else is read.
  std::vector<std::string> resolved;
  for (const Param& p : descriptor.params) {
    if (p.source != Source::VaultRoot) continue;
    const json::Value* v = members ? members->find(p.key) : nullptr;
    // A missing or non-string root is left to the second pass, which reports it as an argument
    // error.
    if (!v || !v->is_string()) continue;
    auto real = authorized_vault_path(env_, app_, v->as_string());
    if (!real) {
      std::string text(p.refusal);
      if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, v->as_string());
      inv.responder().reply(Reply::error_text(text));
      return;
    }
    resolved.push_back(std::move(*real));
  }
  // `resolved` holds the string roots in row order, and the second pass visits them in that same
  // order, so one index pairs each root with its canonical path.
  size_t next_root = 0;
  for (const Param& p : descriptor.params) {
    switch (p.source) {
      case Source::Required:
      case Source::Optional:
      case Source::VaultRoot: {
        const bool optional = p.source == Source::Optional;
        const json::Value* v = members ? members->find(p.key) : nullptr;
        // A bytes call to a row that takes no bytes fails at its first sent parameter, even an
        // optional one. In a row that does take them, only an absent required argument fails here.
        if (call.payload.is_bytes && (!with_bytes || (!v && !optional))) {
          std::string detail = "command " + std::string(descriptor.name) + " expected a value for key " + std::string(p.key) +
                               " but the IPC call used a bytes payload" + (with_bytes ? " without it" : "");
          inv.responder().reply(Reply::error_text(invalid_args(p.key, descriptor.name, detail)));
          return;
        }
        // Null counts as absent for an optional argument only; a required one hands null to its
        // reader. The absent value is still stored, so later arguments keep their positions.
        if (!v || (optional && v->is_null())) {
          if (optional) {
            inv.args().set(p.key, p.type->absent());
            break;
          }
          std::string detail = "command " + std::string(descriptor.name) + " missing required key " + std::string(p.key);
          inv.responder().reply(Reply::error_text(invalid_args(p.key, descriptor.name, detail)));
          return;
        }
        // read_optional wraps the value in std::optional<T>, the exact type the body's any_cast
        // asks for; a bare T would not match.
        auto r = optional ? p.type->read_optional(*v) : p.type->read(*v);
        if (!r) {
          inv.responder().reply(Reply::error_text(invalid_args(p.key, descriptor.name, r.error().message)));
          return;
        }
        if (p.source == Source::VaultRoot) {
          inv.args().set(p.key, VaultRoot{v->as_string(), std::move(resolved[next_root++])});
        } else {
          inv.args().set(p.key, std::move(r).value());
        }
        break;
      }
      case Source::State:
        // Only presence is checked. The body fetches the state by type through the Invocation, so
        // nothing is added to Args, where it would shift the arguments after it.
        if (!p.present(states_)) {
          inv.responder().reply(Reply::error_text("state not managed for field `" + std::string(p.key) +
                                                 "` on command `" + std::string(descriptor.name) +
                                                 "`; it must be registered before the command runs"));
          return;
        }
        break;
      case Source::Bytes:
        if (call.payload.is_bytes) {
          inv.args().set(p.key, std::optional<RawBytes>(RawBytes{std::move(call.payload.bytes)}));
        } else {
          // An empty optional is stored even without a payload, because the body finds its
          // parameters by index.
          inv.args().set(p.key, std::optional<RawBytes>());
        }
        break;
      case Source::AppHandle:
      case Source::CallingWindow:
        break;
    }
  }
  const Body* body = bodies_.find(descriptor.name);
  if (!body) {
    inv.responder().reply(Reply::error_text("Command " + std::string(descriptor.name) + " is not available in this build"));
    return;
  }
  try {
    Reply r = (*body)(inv);
    // A deferred reply is not sent: the body has passed the Responder to other work. If that work
    // loses it, the Responder's own error answers the call.
    if (!r.deferred) inv.responder().reply(std::move(r));
  } catch (const std::exception& e) {
    // If the body had already answered through its Responder before throwing, this second reply is
    // logged and ignored.
    inv.responder().reply(body_failure_reply(descriptor, e.what()));
  } catch (...) {
    inv.responder().reply(body_failure_reply(descriptor, nullptr));
  }
}

}  // namespace sv::dispatch
