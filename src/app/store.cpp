#include "app/store.hpp"

#include <cerrno>

#include "platform/fs.hpp"

namespace sv::app {

namespace {
constexpr uint64_t kMaxStoreBytes = 64ull << 20;
}

Result<void, std::string> StoreDoc::reload() {
  auto text = platform::read_file(env_, path_, kMaxStoreBytes);
  std::map<std::string, json::Value> fresh;
  if (!text) {
    if (text.error().code != ENOENT) return fail("failed to read store " + path_ + ": " + text.error().message());
  } else if (!text->empty()) {
    auto v = json::parse(*text);
    if (!v) return fail("failed to parse store " + path_ + ": " + v.error().text());
    if (!v->is_object()) return fail("failed to parse store " + path_ + ": not an object");
    for (size_t i = 0; i < v->size(); ++i) fresh[v->keys()[i]] = v->items()[i];
  }
  std::lock_guard<std::mutex> lk(mu_);
  entries_ = std::move(fresh);
  return {};
}

Result<void, std::string> StoreDoc::save() const {
  json::Writer w;
  {
    std::lock_guard<std::mutex> lk(mu_);
    w.begin_object();
    for (const auto& [k, v] : entries_) {
      w.key(k);
      w.value(v);
    }
    w.end_object();
  }
  auto parent = platform::parent_path(path_);
  if (auto r = platform::mkdirs(env_, parent); !r) return fail("failed to save store " + path_ + ": " + r.error().message());
  auto r = platform::write_file_atomic(env_, path_, w.str(), true);
  if (!r) return fail("failed to save store " + path_ + ": " + r.error().message());
  return {};
}

std::optional<json::Value> StoreDoc::get(const std::string& key) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void StoreDoc::set(const std::string& key, json::Value v) {
  std::lock_guard<std::mutex> lk(mu_);
  entries_[key] = std::move(v);
}

bool StoreDoc::has(const std::string& key) const {
  std::lock_guard<std::mutex> lk(mu_);
  return entries_.count(key) > 0;
}

bool StoreDoc::remove(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  return entries_.erase(key) > 0;
}

void StoreDoc::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  entries_.clear();
}

std::vector<std::string> StoreDoc::keys() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) out.push_back(k);
  return out;
}

std::vector<json::Value> StoreDoc::values() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<json::Value> out;
  for (const auto& [k, v] : entries_) out.push_back(v);
  return out;
}

json::Value StoreDoc::entries() const {
  std::lock_guard<std::mutex> lk(mu_);
  auto out = json::Value::array();
  for (const auto& [k, v] : entries_) out.push(json::Value::array({json::Value::string(k), v}));
  return out;
}

size_t StoreDoc::length() const {
  std::lock_guard<std::mutex> lk(mu_);
  return entries_.size();
}

Result<std::shared_ptr<StoreDoc>, std::string> StoreRegistry::open(const std::string& path) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = docs_.find(path);
  if (it != docs_.end()) return it->second;
  auto doc = std::make_shared<StoreDoc>(env_, path);
  SV_TRY(doc->reload());
  docs_.emplace(path, doc);
  return doc;
}

}  // namespace sv::app
