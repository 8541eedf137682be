/*
 * Loads a JSON object file into an in-memory map, serves reads and edits from that map, and writes
 * it back when save() is called. The registry hands out one shared document per path string and
 * loads it with reload() before another caller can get it. In reload() a missing or empty file
 * gives an empty map, a passing failure returns an error, and an unusable file is renamed by
 * set_aside_file() so that a later save() cannot overwrite it. A document does its disk work
 * outside its mutex, which covers only the map and the set-aside name.
 */
#include "app/store.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>

#include "platform/fs.hpp"

namespace sv::app {

namespace {
constexpr uint64_t kMaxStoreBytes = 64ull << 20;

// "<path>.corrupt-YYYYMMDDTHHMMSSZ", with "-N" when that name is taken.
std::string aside_name(const std::string& path, int attempt) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string name = path + ".corrupt-" + stamp;
  if (attempt > 0) name += "-" + std::to_string(attempt);
  return name;
}
bool is_file_fault(int code) {
  return code == EACCES || code == EPERM || code == EISDIR || code == EINVAL || code == EFBIG || code == ELOOP;
}
}  // namespace

// Builds the new map in a local and installs it at the end, so an error return leaves the current
// entries as they were. On success, edits that were not saved are replaced by what the file holds.
Result<void, std::string> StoreDoc::reload() {
  auto text = platform::read_file(env_, path_, kMaxStoreBytes);
  std::map<std::string, json::Value> fresh;
  std::string problem;
  if (!text) {
    const int code = text.error().code;
    // ENOENT leaves problem empty, so control falls through and installs an empty map.
    if (code != ENOENT) {
      std::string why = "failed to read store " + path_ + ": " + text.error().message();
      // Only what is wrong with the file itself is a reason to move it; a passing
      // failure (no descriptors left, an I/O error) leaves it where it is.
      if (!is_file_fault(code)) return fail(why);
      problem = std::move(why);
    }
  } else if (!text->empty()) {
    auto v = json::parse(*text);
    if (!v) {
      problem = "failed to parse store " + path_ + ": " + v.error().text();
    } else if (!v->is_object()) {
      problem = "failed to parse store " + path_ + ": not an object";
    } else {
      for (size_t i = 0; i < v->size(); ++i) fresh[v->keys()[i]] = v->items()[i];
    }
  }
  std::optional<std::string> aside;
  if (!problem.empty()) {
    // A file that cannot be read as a store is moved aside, never overwritten; if it
    // cannot be moved, the store stays refused.
    auto moved = set_aside_file();
    if (!moved) return fail(problem + " (and it could not be kept aside: " + moved.error() + ")");
    aside = std::move(moved).value();
  }
  std::lock_guard<std::mutex> lk(mu_);
  entries_ = std::move(fresh);
  // A reload that moved nothing keeps the earlier name, so set_aside() still reports the last kept
  // file.
  if (aside) set_aside_ = std::move(aside);
  return {};
}

// Tries the bare timestamp first, then the suffixes -1 to -99, moving on only when the name is
// taken (EEXIST). Another rename error ends the loop at once.
Result<std::string, std::string> StoreDoc::set_aside_file() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string target = aside_name(path_, attempt);
    auto r = platform::durable_rename(env_, path_, target, false);
    if (r) return target;
    if (r.error().code == EEXIST) continue;
    // A file this process may not open cannot be synced first; it is still moved.
    auto plain = env_.rename(platform::kCwd, path_, platform::kCwd, target, platform::RenameMode::NoReplace);
    if (!plain) {
      if (plain.error().code == EEXIST) continue;
      return fail(plain.error().message());
    }
    (void)platform::fsync_dir(env_, platform::parent_path(path_));
    return target;
  }
  return fail(std::string("no free name beside ") + path_);
}

std::optional<std::string> StoreDoc::set_aside() const {
  std::lock_guard<std::mutex> lk(mu_);
  return set_aside_;
}

// Serialises under the lock, then releases it before touching the disk, so readers and writers of
// the map do not wait for the write. Keys come out in map order.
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

// Uses the same map order as values(), but each call locks separately; entries() returns the pairs
// from a single lock.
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

// The registry lock is held across the load, so two first opens of one path cannot create two
// documents. A failed load is not stored, and the next open tries again.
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
