// The interface's key-value store: one JSON object document per file path, shared
// by every handle on that path within the process, saved atomically (synced
// temporary sibling renamed over the file), so a crash during a save leaves the
// old file or the new one. The registry's mutex guards the path table; each
// document's mutex guards its entries. Any thread may call.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "platform/result.hpp"
#include "json/json.hpp"

namespace sv::app {

class StoreDoc {
 public:
  StoreDoc(platform::Env& env, std::string path) : env_(env), path_(std::move(path)) {}

  const std::string& path() const { return path_; }
  // Reads the file; a missing file is an empty document. A file that cannot be
  // read or parsed as an object is renamed to "<path>.corrupt-<UTC timestamp>"
  // and the document starts empty (set_aside() names the copy); only when that
  // rename fails is the error returned (naming the path), and the file is left.
  Result<void, std::string> reload();
  // Where the last unreadable file was kept, if any was.
  std::optional<std::string> set_aside() const;
  Result<void, std::string> save() const;

  std::optional<json::Value> get(const std::string& key) const;
  void set(const std::string& key, json::Value v);
  bool has(const std::string& key) const;
  bool remove(const std::string& key);
  void clear();
  std::vector<std::string> keys() const;
  std::vector<json::Value> values() const;
  // [[key, value], ...] in key order.
  json::Value entries() const;
  size_t length() const;

 private:
  platform::Env& env_;
  const std::string path_;
  mutable std::mutex mu_;
  Result<std::string, std::string> set_aside_file();

  std::map<std::string, json::Value> entries_;
  std::optional<std::string> set_aside_;
};

class StoreRegistry {
 public:
  explicit StoreRegistry(platform::Env& env) : env_(env) {}
  // The one document for `path`, loaded from disk on first use.
  Result<std::shared_ptr<StoreDoc>, std::string> open(const std::string& path);

 private:
  platform::Env& env_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<StoreDoc>> docs_;
};

}  // namespace sv::app
