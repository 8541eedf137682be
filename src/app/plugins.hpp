// The plug-in commands the interface calls ("plugin:<plug-in>|<command>"): file
// system, store, path, opener, process, event, window, dialog, app and the API-key
// credential store. The router checks the capability of the calling window and
// the file-system scope before anything runs; file work runs on the runtime's
// threads, window and dialog work on the host's main thread. call() is for the
// main thread; replies go through the call's responder from any thread.
// The watch table is guarded by its own mutex.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/scope.hpp"
#include "app/store.hpp"
#include "app/updater.hpp"
#include "dispatch/dispatch.hpp"
#include "platform/env.hpp"
#include "platform/watcher.hpp"
#include "runtime/runtime.hpp"

namespace sv::app {

// What only the windowing side can do; every member is called on the main thread
// except emit_to, which any thread may call.
class PluginHost {
 public:
  virtual ~PluginHost() = default;
  using Answer = std::function<void(Result<json::Value, std::string>)>;
  virtual void dialog(const std::string& cmd, const json::Value& args, const std::string& label, Answer done) = 0;
  virtual Result<json::Value, std::string> window(const std::string& cmd, const json::Value& args,
                                                  const std::string& label) = 0;
  virtual Result<void, std::string> launch(const std::string& uri) = 0;
  // Runs `program` in place of this process (the installed program file).
  virtual void restart(const std::string& program) = 0;
  virtual void exit(int code) = 0;
  // Sends an event to one window's listeners (empty label: every window).
  virtual void emit_to(const std::string& label, const std::string& event, const std::string& payload_json) = 0;
};

class PluginRouter {
 public:
  PluginRouter(dispatch::App& app, FsScope& scope, runtime::Runtime& rt, platform::Env& env, PluginHost& host);
  ~PluginRouter();

  // `bytes` is the raw payload of write calls (may be empty).
  void call(const std::string& name, const json::Value& args, std::string bytes, const std::string& label,
            dispatch::Responder responder);

 private:
  void fs(const std::string& cmd, const json::Value& args, std::string bytes, dispatch::Responder r);
  bool inside_vault(const std::string& path) const;
  void store(const std::string& cmd, const json::Value& args, dispatch::Responder r);
  void watch(const json::Value& args, const std::string& label, dispatch::Responder r);
  void updater(const std::string& cmd, const std::string& label, dispatch::Responder r);
  dispatch::Reply path(const std::string& cmd, const json::Value& args);

  dispatch::App& app_;
  FsScope& scope_;
  runtime::Runtime& rt_;
  platform::Env& env_;
  PluginHost& host_;
  StoreRegistry stores_;
  std::mutex watch_mu_;
  uint64_t next_rid_ = 1;
  std::map<uint64_t, std::unique_ptr<platform::Watcher>> watchers_;
  std::unique_ptr<Updater> updater_;
  // The API key of this session when the credential store refused it.
  struct SessionKey {
    std::mutex mu;
    std::optional<std::string> key;
    std::string reason;  // why the credential store is not used; empty while it is
  };
  std::shared_ptr<SessionKey> session_key_ = std::make_shared<SessionKey>();
};

std::string base64_encode(std::string_view bytes);
Result<std::string, std::string> base64_decode(std::string_view text);

}  // namespace sv::app
