/*
 * Answers the page's plug-in commands. PluginRouter::call checks the grant for the window, splits
 * the name into plug-in and command, and hands over to a branch or method that replies through the
 * Responder. File, store, updater and key work is queued on the runtime and replies from there;
 * path questions are answered in place, and windows, dialogs and launches go to the PluginHost.
 * File paths are checked against the scope before work is queued. Queued jobs hold plain pointers
 * to the updater and the stores, so the router has to outlive them.
 */
#include "app/plugins.hpp"

#include <glib.h>

#include <cerrno>
#include <chrono>

#include "app/capability.hpp"
#include "app/credentials.hpp"
#include "app/opener.hpp"
#include "platform/dirs.hpp"
#include "platform/fs.hpp"
#include "platform/lexical_path.hpp"

namespace sv::app {

namespace {

using dispatch::Reply;
using platform::Env;
using platform::FileType;

// 512 × 2^20 = 536,870,912 bytes, the limit handed to read_file for whole-file reads and for
// copies.
constexpr uint64_t kMaxReadBytes = 512ull << 20;

// Null covers both a missing key and arguments that are not an object, so callers need one test
// for "not given".
const json::Value* member(const json::Value& args, std::string_view key) {
  return args.is_object() ? args.find(key) : nullptr;
}

// A value of the wrong type gives the same error as a missing one; an empty string counts as
// present.
Result<std::string, std::string> str_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = member(args, key);
  if (!v || !v->is_string()) return fail("missing string argument `" + std::string(key) + "`");
  return v->as_string();
}

// Anything but a JSON true is false, including the number 1 and the string "true", so a wrongly
// typed flag is not an error.
bool bool_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = member(args, key);
  return v && v->is_bool() && v->as_bool();
}

Reply err(const std::string& text) { return Reply::error_text(text); }
Reply ok_json(const json::Value& v) { return Reply::value(json::to_string(v)); }

json::Value stat_value(const platform::FileStat& st) {
  auto o = json::Value::object();
  o.add("isDirectory", json::Value::boolean(st.type == FileType::Directory));
  o.add("isFile", json::Value::boolean(st.type == FileType::Regular));
  o.add("isSymlink", json::Value::boolean(st.type == FileType::Symlink));
  o.add("size", json::Value::uinteger(st.size));
  o.add("mtime", json::Value::integer(st.mtime_ms()));
  o.add("mode", json::Value::uinteger(st.mode));
  o.add("nlink", json::Value::uinteger(st.nlink));
  return o;
}

Result<std::vector<platform::DirEntry>, std::string> list(Env& env, const std::string& dir) {
  platform::OpenFlags df;
  // The flag makes the open itself fail on something that is not a folder. The handle d lives to
  // the end of the function, which keeps the descriptor valid while it is listed.
  df.directory = true;
  auto d = env.open(platform::kCwd, dir, df);
  if (!d) return fail(d.error().describe());
  auto l = env.list_dir(d->get());
  if (!l) return fail(l.error().describe());
  return std::move(l).value();
}

// The whole source is in memory before the target is touched, so a failed read leaves the target
// as it was.
Result<void, std::string> copy_file(Env& env, const std::string& from, const std::string& to) {
  auto bytes = platform::read_file(env, from, kMaxReadBytes);
  if (!bytes) return fail(bytes.error().describe());
  auto w = platform::write_file_atomic(env, to, *bytes, true);
  if (!w) return fail(w.error().describe());
  return {};
}

std::string user_dir(GUserDirectory which, const char* fallback) {
  // GLib returns null when the user's folder configuration has no such entry; the fallback name is
  // then put below the home folder. The returned string belongs to GLib and must not be freed.
  const char* d = g_get_user_special_dir(which);
  if (d) return d;
  return platform::join_path(g_get_home_dir(), fallback);
}

// Names match exactly, case included. AppData and AppConfig share one folder, and so do
// AppLocalData and AppCache, which add the application's identifier to the local data folder.
Result<std::string, std::string> resolve_directory(const dispatch::App& app, const std::string& which) {
  if (which == "AppData" || which == "AppConfig") return app.app_data_dir();
  if (which == "AppLocalData" || which == "AppCache") {
    auto base = app.local_data_dir();
    if (!base) return base;
    return platform::join_path(*base, platform::app_identifier());
  }
  if (which == "Home") return std::string(g_get_home_dir());
  if (which == "Desktop") return user_dir(G_USER_DIRECTORY_DESKTOP, "Desktop");
  if (which == "Document") return user_dir(G_USER_DIRECTORY_DOCUMENTS, "Documents");
  if (which == "Download") return user_dir(G_USER_DIRECTORY_DOWNLOAD, "Downloads");
  if (which == "Picture") return user_dir(G_USER_DIRECTORY_PICTURES, "Pictures");
  if (which == "Audio") return user_dir(G_USER_DIRECTORY_MUSIC, "Music");
  if (which == "Video") return user_dir(G_USER_DIRECTORY_VIDEOS, "Videos");
  if (which == "Temp") return std::string(g_get_tmp_dir());
  if (which == "Cache") return std::string(g_get_user_cache_dir());
  if (which == "Config") return std::string(g_get_user_config_dir());
  if (which == "Data") return std::string(g_get_user_data_dir());
  if (which == "Resource") return app.resource_dir();
  return fail("unknown base directory " + which);
}


}  // namespace

std::string base64_encode(std::string_view bytes) {
  // The length is passed, so zero bytes in the data survive. The result is GLib's allocation and
  // needs g_free.
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(encoded);
  g_free(encoded);
  return out;
}

// Gathers 6 bits per character and emits a byte once 8 are there. "TQ==": T is 19 and Q is 16, so
// acc = 19 × 64 + 16 = 1232 with 12 bits; shifting right by 4 gives 77, "M". The 4 bits left over
// are dropped.
Result<std::string, std::string> base64_decode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      // Padding may be followed by more padding and nothing else, so "TQ=A" fails. The number of
      // signs is not checked, and "TQ" decodes like "TQ==".
      if (text.substr(i).find_first_not_of('=') != std::string_view::npos) return fail(std::string("invalid base64"));
      break;
    }
    int v = val(c);
    // Line breaks and spaces are invalid too; wrapped base64 has to be joined before it comes
    // here.
    if (v < 0) return fail(std::string("invalid base64"));
    // Used bits are not cleared; they move out at the top of the unsigned value. At most 12 bits
    // are pending at a time, so 32 are plenty.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

PluginRouter::PluginRouter(dispatch::App& app, FsScope& scope, runtime::Runtime& rt, platform::Env& env,
                           PluginHost& host)
    : app_(app), scope_(scope), rt_(rt), env_(env), host_(host), stores_(env) {
  // Downloads go to private folders below the machine-local cache of the application.
  auto cache = app_.local_data_dir();
  // The local data folder, then the identifier, then "updates"; without a local data folder, the
  // system's temporary folder. A failure to create the folder does not stop construction.
  std::string work = cache ? platform::join_path(platform::join_path(*cache, platform::app_identifier()), "updates")
                           : std::string(g_get_tmp_dir());
  (void)platform::mkdirs(env_, work, 0700);
  updater_ = std::make_unique<Updater>(env_, updater_config(work));
}

void PluginRouter::updater(const std::string& cmd, const std::string& label, dispatch::Responder r) {
  // The jobs below take this plain pointer instead of the router itself. updater_ owns the object,
  // so it must not be replaced or destroyed while a job runs.
  Updater* u = updater_.get();
  PluginHost* host = &host_;
  // Three outcomes: an error text when the check failed, null when there is no update, or an
  // object describing the one found. Empty notes or an empty date are sent as null.
  if (cmd == "check") {
    rt_.spawn([u, r] {
      auto found = u->check();
      if (!found) return r.reply(err(found.error()));
      if (!*found) return r.reply(Reply::null());
      const UpdateManifest& m = **found;
      auto o = json::Value::object();
      o.add("version", json::Value::string(m.version));
      o.add("currentVersion", json::Value::string(u->config().current_version));
      o.add("notes", m.notes.empty() ? json::Value::null() : json::Value::string(m.notes));
      o.add("date", m.pub_date.empty() ? json::Value::null() : json::Value::string(m.pub_date));
      r.reply(ok_json(o));
    });
    return;
  }
  // The three names lead to the same job, which downloads and installs in one go.
  if (cmd == "download_and_install" || cmd == "download" || cmd == "install") {
    rt_.spawn([u, host, label, r] {
      // Progress goes to the asking window, coalesced to one event per 100 ms.
      auto last = std::chrono::steady_clock::now();
      uint64_t pending = 0;
      auto send = [&](const std::string& payload) { host->emit_to(label, "updater://download", payload); };
      // Does nothing when no bytes are pending, so no empty Progress event goes out. Otherwise it
      // sends the sum and restarts the 100 ms clock.
      auto flush = [&] {
        if (pending == 0) return;
        send(R"({"event":"Progress","data":{"chunkLength":)" + std::to_string(pending) + "}}");
        pending = 0;
        last = std::chrono::steady_clock::now();
      };
      auto done = u->download_and_install([&](const DownloadProgress& p) {
        if (p.kind == DownloadProgress::Started) {
          // A length of 0 stands for an unknown size and is sent as null.
          send(R"({"event":"Started","data":{"contentLength":)" + (p.value ? std::to_string(p.value) : "null") + "}}");
        } else if (p.kind == DownloadProgress::Progress) {
          pending += p.value;
          // Time is looked at only when a chunk arrives. Chunks of 1000 bytes at 40, 80 and 120 ms
          // after the last event give one event of 3000, at 120 ms.
          if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(100)) flush();
        } else {
          // The remainder has to go out before Finished; without this flush the page's sum of
          // chunks would fall short by what came after the last event.
          flush();
          send(R"({"event":"Finished"})");
        }
      });
      r.reply(done ? Reply::null() : err(done.error()));
    });
    return;
  }
  r.reply(err("updater " + cmd + " is not available"));
}

PluginRouter::~PluginRouter() {
  // The body runs before the members are destroyed, so the watches end while the rest of the
  // router still exists.
  std::lock_guard<std::mutex> lk(watch_mu_);
  watchers_.clear();
}

void PluginRouter::call(const std::string& name, const json::Value& args, std::string bytes, const std::string& label,
                        dispatch::Responder r) {
  // Has to stay ahead of everything else: the branches below do not check the grant again.
  if (!plugin_command_allowed(label, name)) {
    r.reply(err(name + " not allowed. Command not found or not granted to window " + label));
    return;
  }
  // A granted name is known to start with the 7 characters "plugin:" and to hold a bar, so neither
  // substr nor find needs a check here.
  std::string rest = name.substr(7);
  auto bar = rest.find('|');
  std::string plugin = rest.substr(0, bar), cmd = rest.substr(bar + 1);

  if (plugin == "fs") {
    if (cmd == "watch") return watch(args, label, std::move(r));
    return fs(cmd, args, std::move(bytes), std::move(r));
  }
  if (plugin == "store") return store(cmd, args, std::move(r));
  if (plugin == "path") return r.reply(path(cmd, args));
  if (plugin == "resources" && cmd == "close") {
    const json::Value* rid = member(args, "rid");
    if (!rid || !rid->is_integer()) return r.reply(err("missing resource id `rid`"));
    // The watcher leaves the map under the lock but is destroyed when `gone` goes out of scope,
    // after the lock is released; a slow teardown does not hold up other watch calls. An unknown
    // or already closed id still gets a null reply.
    std::unique_ptr<platform::Watcher> gone;
    {
      std::lock_guard<std::mutex> lk(watch_mu_);
      auto it = watchers_.find(rid->as_uint());
      if (it != watchers_.end()) {
        gone = std::move(it->second);
        watchers_.erase(it);
      }
    }
    return r.reply(Reply::null());
  }
  if (plugin == "opener") {
    // open_url carries its target in "url"; open_path and reveal_item_in_dir carry theirs in
    // "path".
    std::string key = cmd == "open_url" ? "url" : "path";
    auto target = str_arg(args, key);
    if (!target) return r.reply(err(target.error()));
    std::string t = *target;
    // Revealing opens the folder that holds the item: "/v/a.md" becomes "/v". The folder then
    // passes through the same opener_target check.
    if (cmd == "reveal_item_in_dir") t = platform::parent_path(t);
    auto uri = opener_target(app_, env_, t);
    if (!uri) return r.reply(err(uri.error()));
    auto launched = host_.launch(*uri);
    return r.reply(launched ? Reply::null() : err(launched.error()));
  }
  if (plugin == "updater") return updater(cmd, label, std::move(r));
  if (plugin == "process") {
    if (cmd == "restart") host_.restart(updater_->config().install_path);
    return r.reply(Reply::null());
  }
  if (plugin == "event") {
    if (cmd == "emit" || cmd == "emit_to") {
      auto event = str_arg(args, "event");
      if (!event) return r.reply(err(event.error()));
      const json::Value* payload = member(args, "payload");
      std::string target;
      // The target is either a plain label or an object with a "label" string. Any other form
      // leaves it empty, which is what a plain emit passes.
      if (cmd == "emit_to") {
        const json::Value* t = member(args, "target");
        if (t && t->is_string()) target = t->as_string();
        else if (t && t->is_object() && t->find("label") && t->find("label")->is_string())
          target = t->find("label")->as_string();
      }
      // The payload is written back to JSON text; a missing one is sent as null.
      host_.emit_to(target, *event, payload ? json::to_string(*payload) : "null");
    }
    return r.reply(Reply::null());  // listen/unlisten live in the page's bridge
  }
  if (plugin == "app") {
    if (cmd == "name") return r.reply(Reply::of(std::string("SARVOKETRA")));
    if (cmd == "version") return r.reply(Reply::of(std::string("1.0.1")));
    if (cmd == "identifier") return r.reply(Reply::of(platform::app_identifier()));
    // The other granted app commands, such as register_listener and tauri_version, get null and
    // not an error.
    return r.reply(Reply::null());
  }
  // Both plug-ins share one set of command names in the host, which also receives the asking
  // window's label.
  if (plugin == "window" || plugin == "webview") {
    auto v = host_.window(cmd, args, label);
    return r.reply(v ? ok_json(*v) : err(v.error()));
  }
  if (plugin == "dialog") {
    bool directory = bool_arg(args, "directory");
    FsScope* scope = &scope_;
    dispatch::App* app = &app_;
    // The answer comes through a callback, so it captures copies and pointers, not references to
    // this call's locals. The directory flag is the one from the request.
    host_.dialog(cmd, args, label, [r, scope, app, directory, cmd](Result<json::Value, std::string> v) {
      if (!v) return r.reply(err(v.error()));
      // A file the user picked becomes reachable for the rest of this run; a save
      // answer may also receive an exported PDF. A picked folder is only noted:
      // it becomes reachable when it is authorized as a Vault, and a folder
      // picked as the place of a new Vault never does (only the new Vault).
      if (cmd == "open" || cmd == "save") {
        auto allow = [&](const json::Value& p) {
          if (!p.is_string()) return;
          // Leaves before allow_chosen, so picking a folder opens nothing by itself.
          if (directory && cmd == "open") return scope->record_picked(p.as_string());
          scope->allow_chosen(p.as_string(), directory);
          if (cmd == "save") {
            app->record_save_choice(p.as_string());
            // The lock files that office programs keep beside a document they
            // have open: an export looks for them to tell the file is in use.
            std::string dir = platform::parent_path(p.as_string()), name = platform::file_name(p.as_string());
            // For "report.docx" the two names are ".~lock.report.docx#" and "~$report.docx", both
            // in the chosen file's folder.
            scope->allow_chosen(platform::join_path(dir, ".~lock." + name + "#"), false);
            scope->allow_chosen(platform::join_path(dir, "~$" + name), false);
          }
        };
        // A multiple choice comes as an array, a single one as a bare string. Values that are not
        // strings, such as null, grant nothing.
        if (v->is_array()) {
          for (const auto& p : v->items()) allow(p);
        } else {
          allow(*v);
        }
      }
      r.reply(ok_json(*v));
    });
    return;
  }
  if (plugin == "secrets") {
    std::string key;
    if (cmd == "set_api_key") {
      auto k = str_arg(args, "key");
      if (!k) return r.reply(err(k.error()));
      key = *k;
    }
    // Without a credential store the key lives in memory for this session only;
    // "key_storage" tells the settings where it is kept and why.
    auto mem = session_key_;
    rt_.spawn([cmd, key, r, mem] {
      // Held for the whole job, the blocking store calls included, so the key, the reason and the
      // store change together and a get cannot see a set half done.
      std::lock_guard<std::mutex> lk(mem->mu);
      if (cmd == "key_storage") {
        auto o = json::Value::object();
        // The reason doubles as the state: empty means the credential store is in use, and a text
        // says why it is not.
        o.add("storage", json::Value::string(mem->reason.empty() ? "credential-store" : "memory"));
        o.add("reason", mem->reason.empty() ? json::Value::null() : json::Value::string(mem->reason));
        return r.reply(ok_json(o));
      }
      if (cmd == "set_api_key") {
        auto s = store_api_key(key);
        // Success drops the copy in memory and clears the reason, so later reads go to the store.
        // This is the one place where a reason is cleared.
        if (s) {
          mem->key.reset();
          mem->reason.clear();
        } else {
          mem->key = key;
          mem->reason = s.error();
        }
        // Null even when the store refused, because the key is then usable from memory; the page
        // learns the difference from key_storage.
        return r.reply(Reply::null());
      }
      if (cmd == "delete_api_key") {
        mem->key.reset();
        auto s = delete_api_key();
        // An earlier reason is kept; a failed delete fills it in only when there was none.
        if (!s && mem->reason.empty()) mem->reason = s.error();
        return r.reply(Reply::null());
      }
      // What remains is get_api_key. A copy in memory exists only after a failed store, so it is
      // newer than anything the store may hold and goes first.
      if (mem->key) return r.reply(Reply::of(*mem->key));
      auto v = load_api_key();
      if (!v) {
        // A failed read replies null just as a missing key does; the reason kept here lets
        // key_storage tell them apart.
        mem->reason = v.error();
        return r.reply(Reply::null());
      }
      r.reply(*v ? Reply::of(**v) : Reply::null());
    });
    return;
  }
  // Reached by plug-ins that are granted but have no branch above: image, menu and tray.
  r.reply(err(name + " is not available on this platform"));
}

// A path the file plug-in leaves to the Vault file rows: inside an authorized
// Vault, and not in the application's own data folder (a Vault may hold it, e.g.
// one authorized on the home folder).
bool PluginRouter::inside_vault(const std::string& path) const {
  // A path that does not resolve into an authorized Vault is left to the file plug-in.
  auto resolved = dispatch::authorized_vault_path(env_, app_, path);
  if (!resolved) return false;
  auto under = [&](const Result<std::string, std::string>& dir) {
    if (!dir) return false;
    // The path being compared is already resolved, so the folder must be too, or a symbolic link
    // on the way would hide the match. If it cannot be resolved, its plain text is used.
    auto real = env_.realpath(*dir);
    const std::string base = real ? *real : *dir;
    // The character after the base must be a slash: "/d/app" covers "/d/app/x" but not "/d/apple".
    return *resolved == base || (resolved->size() > base.size() && resolved->compare(0, base.size(), base) == 0 &&
                                 (*resolved)[base.size()] == '/');
  };
  return !under(app_.app_data_dir());
}

void PluginRouter::fs(const std::string& cmd, const json::Value& args, std::string bytes, dispatch::Responder r) {
  // Every path argument is checked against the scope before the work is queued.
  std::vector<std::string> paths;
  // The order of this list, not that of the JSON, fixes the order of `paths`: the source comes
  // first and the destination second. rename and copy_file rely on it.
  for (const char* key : {"path", "oldPath", "newPath", "fromPath", "toPath"}) {
    const json::Value* v = member(args, key);
    if (!v) continue;
    if (!v->is_string()) return r.reply(err(std::string("invalid argument `") + key + "`"));
    auto ok = scope_.check(v->as_string());
    if (!ok) return r.reply(err(ok.error()));
    if (inside_vault(*ok)) {
      return r.reply(err("Vault files are read and written through the Vault file rows: " + v->as_string()));
    }
    // Keeps the path the scope check returned, not the text the page sent; the job works on these
    // alone.
    paths.push_back(*ok);
  }
  if (paths.empty()) return r.reply(err("missing path argument for fs " + cmd));
  bool recursive = bool_arg(args, "recursive");
  bool append = bool_arg(args, "append");
  bool create_new = bool_arg(args, "createNew");
  std::string contents;
  if (const json::Value* c = member(args, "contents"); c && c->is_string()) contents = c->as_string();
  // Base64 in "data" replaces the raw request body, so write_file accepts its contents either way.
  if (const json::Value* d = member(args, "data"); d && d->is_string()) {
    auto decoded = base64_decode(d->as_string());
    if (!decoded) return r.reply(err(decoded.error()));
    bytes = std::move(decoded).value();
  }
  // The job owns copies of what it needs and takes the environment by reference through its own
  // capture, so it does not hold `this`.
  rt_.spawn([=, &env = env_, bytes = std::move(bytes)]() {
    const std::string& p = paths[0];
    auto sys = [&](const platform::SysError& e) { r.reply(err(e.describe())); };
    if (cmd == "read_file" || cmd == "read_text_file") {
      auto b = platform::read_file(env, p, kMaxReadBytes);
      if (!b) return sys(b.error());
      // Raw bytes are not always valid in a JSON string, so read_file answers in base64; the text
      // command returns the contents as they are.
      return r.reply(cmd == "read_file" ? Reply::of(base64_encode(*b)) : Reply::of(*b));
    }
    if (cmd == "write_file" || cmd == "write_text_file") {
      const std::string& data = cmd == "write_file" ? bytes : contents;
      // append is tested first, so it wins over createNew. The fsync comes before the reply: null
      // means the data was flushed, not merely handed to the kernel.
      if (append) {
        platform::OpenFlags f;
        f.mode = platform::OpenMode::WriteOnly;
        f.create = true;
        f.append = true;
        auto fd = env.open(platform::kCwd, p, f);
        if (!fd) return sys(fd.error());
        if (auto w = env.write_all(fd->get(), data.data(), data.size()); !w) return sys(w.error());
        if (auto s = env.fsync(fd->get()); !s) return sys(s.error());
        return r.reply(Reply::null());
      }
      // With createNew the write goes through write_file_once; otherwise through
      // write_file_atomic.
      auto w = create_new ? platform::write_file_once(env, p, data) : platform::write_file_atomic(env, p, data, true);
      return w ? r.reply(Reply::null()) : sys(w.error());
    }
    // The link itself is looked at, so a dangling symbolic link exists. A failed stat of whatever
    // cause answers false.
    if (cmd == "exists") return r.reply(Reply::value(env.stat(platform::kCwd, p, false) ? "true" : "false"));
    if (cmd == "stat" || cmd == "lstat" || cmd == "size") {
      // Only lstat describes the link; stat and size follow it to the file.
      auto st = env.stat(platform::kCwd, p, cmd != "lstat");
      if (!st) return sys(st.error());
      return r.reply(cmd == "size" ? Reply::value(std::to_string(st->size)) : ok_json(stat_value(*st)));
    }
    if (cmd == "read_dir") {
      auto l = list(env, p);
      if (!l) return r.reply(err(l.error()));
      auto out = json::Value::array();
      for (const auto& e : *l) {
        auto o = json::Value::object();
        o.add("name", json::Value::string(e.name));
        o.add("isDirectory", json::Value::boolean(e.type == FileType::Directory));
        o.add("isFile", json::Value::boolean(e.type == FileType::Regular));
        o.add("isSymlink", json::Value::boolean(e.type == FileType::Symlink));
        out.push(std::move(o));
      }
      return r.reply(ok_json(out));
    }
    if (cmd == "mkdir") {
      auto m = recursive ? platform::mkdirs(env, p) : env.mkdir(platform::kCwd, p);
      return m ? r.reply(Reply::null()) : sys(m.error());
    }
    if (cmd == "remove") {
      // Links are not followed, so a symbolic link to a folder counts as a link and is unlinked,
      // even with recursive set; the folder it points to stays.
      auto st = env.stat(platform::kCwd, p, false);
      if (!st) return sys(st.error());
      bool dir = st->type == FileType::Directory;
      auto m = dir && recursive ? platform::remove_tree(env, p) : env.unlink(platform::kCwd, p, dir);
      return m ? r.reply(Reply::null()) : sys(m.error());
    }
    if (cmd == "rename") {
      // Counts the paths found above; a call that leaves out one of the two names ends here.
      if (paths.size() != 2) return r.reply(err(std::string("rename needs oldPath and newPath")));
      auto m = env.rename(platform::kCwd, paths[0], platform::kCwd, paths[1], platform::RenameMode::Replace);
      return m ? r.reply(Reply::null()) : sys(m.error());
    }
    if (cmd == "copy_file") {
      if (paths.size() != 2) return r.reply(err(std::string("copy_file needs fromPath and toPath")));
      auto c = copy_file(env, paths[0], paths[1]);
      return c ? r.reply(Reply::null()) : r.reply(err(c.error()));
    }
    // Granted commands without a branch end here, among them open, read, write and truncate.
    r.reply(err("fs " + cmd + " is not available on this platform"));
  });
}

// Checks all paths before anything starts, so one refused path refuses the whole call. Unlike fs,
// it does not turn Vault paths away.
void PluginRouter::watch(const json::Value& args, const std::string& label, dispatch::Responder r) {
  std::vector<std::string> paths;
  const json::Value* list = member(args, "paths");
  if (!list || !list->is_array() || list->size() == 0) return r.reply(err(std::string("missing argument `paths`")));
  for (const auto& p : list->items()) {
    if (!p.is_string()) return r.reply(err(std::string("invalid argument `paths`")));
    auto ok = scope_.check(p.as_string());
    if (!ok) return r.reply(err(ok.error()));
    paths.push_back(*ok);
  }
  int delay = 100;
  if (const json::Value* d = member(args, "delayMs"); d && d->is_integer()) delay = static_cast<int>(d->as_uint());
  uint64_t rid;
  {
    // The id is drawn before the start because the event's name contains it and the callback
    // carries that name. The lock is not held while the watcher starts; if the start fails, the
    // number is simply used up.
    std::lock_guard<std::mutex> lk(watch_mu_);
    rid = next_rid_++;
  }
  std::string event = "fs-watch:" + std::to_string(rid);
  PluginHost* host = &host_;
  FsScope* scope = &scope_;
  auto w = platform::Watcher::start(env_, paths, bool_arg(args, "recursive"), std::chrono::milliseconds(delay),
                                    [host, scope, label, event](const platform::WatchBatch& b) {
                                      json::Writer out;
                                      out.begin_object();
                                      out.key("rescan");
                                      out.boolean(b.rescan);
                                      out.key("paths");
                                      out.begin_array();
                                      for (const auto& p : b.paths) {
                                        // The scope is asked again for each changed path at the
                                        // time of the event. A batch whose paths are all filtered
                                        // out is still sent, so its rescan flag arrives.
                                        if (scope->allows(p)) out.string(p);
                                      }
                                      out.end_array();
                                      out.end_object();
                                      host->emit_to(label, event, out.str());
                                    });
  if (!w) return r.reply(err(w.error()));
  {
    // Stored before the reply goes out, so the page can close the id as soon as it knows it.
    std::lock_guard<std::mutex> lk(watch_mu_);
    watchers_[rid] = std::move(w).value();
  }
  r.reply(Reply::value(std::to_string(rid)));
}

void PluginRouter::store(const std::string& cmd, const json::Value& args, dispatch::Responder r) {
  auto name = str_arg(args, "path");
  if (!name) return r.reply(err(name.error()));
  const std::string n = *name;
  // The name must stay below the application's data folder. The test looks for two dots anywhere,
  // so a harmless "a..b" is refused as well.
  if (n.empty() || n[0] == '/' || n.find("..") != std::string::npos) return r.reply(err("invalid store path " + n));
  auto base = app_.app_data_dir();
  if (!base) return r.reply(err(base.error()));
  std::string file = platform::join_path(*base, n);
  std::string key;
  // A missing key becomes the empty string, and a missing value a default JSON value; commands
  // that need neither ignore them.
  if (const json::Value* k = member(args, "key"); k && k->is_string()) key = k->as_string();
  json::Value value;
  if (const json::Value* v = member(args, "value")) value = *v;
  StoreRegistry* stores = &stores_;
  // Captures copies and the pointer to the registry, which is a member of the router. set, delete
  // and clear do not call save, which is a command of its own.
  rt_.spawn([=] {
    auto doc = stores->open(file);
    if (!doc) return r.reply(err(doc.error()));
    StoreDoc& d = **doc;
    // The name is the page's handle: it comes back as "path" in each later call, which opens the
    // document through the registry again.
    if (cmd == "load" || cmd == "get_store") return r.reply(Reply::of(n));
    if (cmd == "get") {
      auto v = d.get(key);
      // A pair of value and found flag, because null is a legal value: [null, true] is a stored
      // null, [null, false] a missing key.
      return r.reply(ok_json(json::Value::array({v ? *v : json::Value::null(), json::Value::boolean(v.has_value())})));
    }
    if (cmd == "set") {
      d.set(key, value);
      return r.reply(Reply::null());
    }
    if (cmd == "has") return r.reply(Reply::value(d.has(key) ? "true" : "false"));
    if (cmd == "delete") return r.reply(Reply::value(d.remove(key) ? "true" : "false"));
    if (cmd == "clear" || cmd == "reset") {
      d.clear();
      return r.reply(Reply::null());
    }
    if (cmd == "keys") {
      auto out = json::Value::array();
      for (auto& k : d.keys()) out.push(json::Value::string(k));
      return r.reply(ok_json(out));
    }
    if (cmd == "values") return r.reply(ok_json(json::Value::array(d.values())));
    if (cmd == "entries") return r.reply(ok_json(d.entries()));
    if (cmd == "length") return r.reply(Reply::value(std::to_string(d.length())));
    if (cmd == "reload") {
      auto s = d.reload();
      return r.reply(s ? Reply::null() : err(s.error()));
    }
    if (cmd == "set_aside") {
      auto aside = d.set_aside();
      return r.reply(ok_json(aside ? json::Value::string(*aside) : json::Value::null()));
    }
    if (cmd == "save") {
      auto s = d.save();
      return r.reply(s ? Reply::null() : err(s.error()));
    }
    r.reply(err("store " + cmd + " is not available"));
  });
}

Reply PluginRouter::path(const std::string& cmd, const json::Value& args) {
  if (cmd == "resolve_directory") {
    auto which = str_arg(args, "directory");
    if (!which) return err(which.error());
    auto base = resolve_directory(app_, *which);
    if (!base) return err(base.error());
    std::string out = *base;
    // An empty or missing "path" returns the base folder as it is, without normalizing.
    if (const json::Value* p = member(args, "path"); p && p->is_string() && !p->as_string().empty()) {
      out = platform::normalize_for_joining(platform::join_path(out, p->as_string()));
    }
    return Reply::of(out);
  }
  if (cmd == "join" || cmd == "resolve") {
    const json::Value* list = member(args, "paths");
    if (!list || !list->is_array()) return err("missing argument `paths`");
    std::string out;
    // resolve starts from the current folder, join from nothing, so a join of relative parts stays
    // relative.
    if (cmd == "resolve") {
      gchar* cwd = g_get_current_dir();
      out = cwd;
      g_free(cwd);
    }
    for (const auto& p : list->items()) {
      if (!p.is_string()) return err("invalid argument `paths`");
      const std::string& s = p.as_string();
      // An absolute part makes resolve start over: with the current folder "/w", the parts "a",
      // "/b", "c" give "/b/c".
      if (!s.empty() && s[0] == '/' && cmd == "resolve") out = s;
      else out = out.empty() ? s : platform::join_path(out, s);
    }
    return Reply::of(platform::normalize_for_joining(out));
  }
  // The commands from here on take a single "path" and work on its text, without looking at the
  // disk.
  auto p = str_arg(args, "path");
  if (!p) return err(p.error());
  if (cmd == "normalize") return Reply::of(platform::normalize_for_joining(*p));
  if (cmd == "is_absolute") return Reply::value(!p->empty() && (*p)[0] == '/' ? "true" : "false");
  if (cmd == "dirname") return Reply::of(platform::parent_path(*p));
  std::string base = platform::file_name(*p);
  if (cmd == "basename") {
    const json::Value* ext = member(args, "ext");
    if (ext && ext->is_string()) {
      const std::string& e = ext->as_string();
      // The name must be longer than the extension, so ".md" with ".md" stays whole. "a.md" with
      // ".md" gives "a"; with "md" it gives "a.", since the dot counts only when it is passed.
      if (base.size() > e.size() && base.compare(base.size() - e.size(), std::string::npos, e) == 0) {
        base.resize(base.size() - e.size());
      }
    }
    return Reply::of(base);
  }
  if (cmd == "extname") {
    auto dot = base.rfind('.');
    // A leading dot marks a hidden file, not an extension, so ".profile" is an error. "a.tar.gz"
    // gives "gz", without the dot.
    if (dot == std::string::npos || dot == 0) return err("no extension in " + *p);
    return Reply::of(base.substr(dot + 1));
  }
  return err("path " + cmd + " is not available");
}

}  // namespace sv::app
