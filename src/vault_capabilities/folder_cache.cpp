#include "vault_capabilities/folder_cache.hpp"

#include <algorithm>
#include <atomic>

#include "platform/unicode.hpp"

namespace sv::vault_capabilities {

namespace {

using platform::Env;
using platform::FileType;

// Bounds of what the caches hold: past them a cache starts afresh.
constexpr size_t kEntryBudget = 150000;
constexpr size_t kVaultBudget = 4;

std::atomic<bool> g_enabled{true};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A change time with no fraction of a second comes from a file system that
// keeps whole seconds (or two): a listing settles only well after it.
int64_t settle_ns(int64_t ctime_ns) {
  if (ctime_ns % 1000000000 == 0) return 2100000000;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(kFolderSettle).count();
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Served while the folder is the same one with the same change time, and
// either the listing was taken well after that change or the change is recent
// enough that the listing is still being trusted for the burst it belongs to.
bool servable(const FolderListing& l, const platform::FileStat& st, int64_t now) {
  if (l.dev != st.dev || l.ino != st.ino || l.ctime_ns != st.ctime_ns) return false;
  const int64_t settle = settle_ns(l.ctime_ns);
  return l.ctime_ns + settle < l.known_at_ns || now < l.ctime_ns + settle;
}

void index_valid(FolderListing& l, const std::string& name, const FolderEntry& e) {
  l.by_nfc[e.nfc].push_back(name);
  auto [slot, fresh] = l.portable.emplace(portable_key(e.nfc), name);
  (void)slot;
  if (!fresh && !l.portable_collision) l.portable_collision = name;
  if (e.nfc.front() == '.') return;
  ++l.counted;
  if (!l.first_invalid) ++l.counted_before_invalid;
  if (e.type == FileType::Directory) {
    l.subfolders.push_back(name);
  } else if (e.type != FileType::Symlink) {
    if (auto key = markdown_name_key(e.nfc)) l.markdown[*key].push_back(name);
  }
}

}  // namespace

void FolderListing::rebuild() {
  first_invalid.reset();
  by_nfc.clear();
  portable.clear();
  portable_collision.reset();
  counted = 0;
  counted_before_invalid = 0;
  markdown.clear();
  subfolders.clear();
  for (const auto& [name, e] : entries) {
    if (!e.valid_utf8) {
      if (!first_invalid) first_invalid = name;
      continue;
    }
    index_valid(*this, name, e);
  }
}

void FolderListing::add_file(const std::string& name) {
  FolderEntry e{FileType::Regular, true, is_ascii(name) ? name : platform::to_nfc(name)};
  auto [slot, inserted] = entries.emplace(name, e);
  if (!inserted) return;
  // In place only where order cannot matter: no undecodable name, no earlier
  // collision, and the new name sorts after every name it shares a key with.
  auto last_of = [&](const auto& map, const std::string& key) -> const std::string* {
    auto it = map.find(key);
    return it == map.end() || it->second.empty() ? nullptr : &it->second.back();
  };
  const std::string key = portable_key(e.nfc);
  const std::string* same_nfc = last_of(by_nfc, e.nfc);
  auto md = markdown_name_key(e.nfc);
  const std::string* same_md = md ? last_of(markdown, *md) : nullptr;
  if (first_invalid || portable_collision || portable.count(key) != 0 || (same_nfc && *same_nfc > name) ||
      (same_md && *same_md > name)) {
    rebuild();
    return;
  }
  index_valid(*this, name, slot->second);
}

std::vector<platform::DirEntry> FolderListing::as_dir_entries() const {
  std::vector<platform::DirEntry> out;
  out.reserve(entries.size());
  for (const auto& [name, e] : entries) out.push_back({name, e.type});
  return out;
}

platform::SysResult<std::shared_ptr<const FolderListing>> FolderCache::listing(Env& env, int fd) {
  const int64_t before = now_ns();
  auto st = env.fstat(fd);
  if (!st) return fail(std::move(st).error());
  if (auto hit = lookup(*st)) return hit;
  auto listed = env.list_dir(fd);
  if (!listed) return fail(std::move(listed).error());
  auto fresh = std::make_shared<FolderListing>();
  fresh->dev = st->dev;
  fresh->ino = st->ino;
  fresh->ctime_ns = st->ctime_ns;
  fresh->known_at_ns = before;
  bool inspected = true;
  for (auto& e : *listed) {
    FolderEntry entry;
    entry.type = e.type;
    entry.valid_utf8 = platform::is_valid_utf8(e.name);
    if (entry.valid_utf8) entry.nfc = is_ascii(e.name) ? e.name : platform::to_nfc(e.name);
    if (entry.type == FileType::Other) {
      // A kind the listing could not tell (or a special file): asked once here.
      auto kind = env.stat(fd, e.name, false);
      if (kind) {
        entry.type = kind->type;
      } else {
        inspected = false;
      }
    }
    fresh->entries.emplace(std::move(e.name), std::move(entry));
  }
  fresh->rebuild();
  fresh->complete = inspected;
  if (inspected) store(fresh);
  return std::shared_ptr<const FolderListing>(std::move(fresh));
}

std::shared_ptr<const FolderListing> FolderCache::lookup(const platform::FileStat& st) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = folders_.find({st.dev, st.ino});
  if (it == folders_.end()) return nullptr;
  if (!servable(*it->second, st, now_ns())) {
    entries_ -= it->second->entries.size();
    folders_.erase(it);
    return nullptr;
  }
  return it->second;
}

void FolderCache::store(std::shared_ptr<FolderListing> listing) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& slot = folders_[{listing->dev, listing->ino}];
  if (slot) entries_ -= slot->entries.size();
  if (entries_ + listing->entries.size() > kEntryBudget) {
    folders_.clear();
    entries_ = 0;
  }
  entries_ += listing->entries.size();
  folders_[{listing->dev, listing->ino}] = std::move(listing);
}

void FolderCache::record_own_change(const std::shared_ptr<const FolderListing>& base, int64_t ctime_ns,
                                    const std::optional<std::string>& added) {
  if (!base) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = folders_.find({base->dev, base->ino});
  if (it == folders_.end() || it->second != base) return;
  // Nobody else can take a new reference while this lock is held: the
  // listing is changed in place when only the cache and the caller hold it.
  std::shared_ptr<FolderListing> target = it->second;
  if (target.use_count() > 3) target = std::make_shared<FolderListing>(*base);
  entries_ -= target->entries.size();
  if (added) target->add_file(*added);
  target->ctime_ns = ctime_ns;
  target->known_at_ns = now_ns();
  entries_ += target->entries.size();
  it->second = std::move(target);
}

void FolderCache::forget(const std::shared_ptr<const FolderListing>& base) {
  if (base) erase({base->dev, base->ino});
}

void FolderCache::forget_folder(Env& env, int fd) {
  if (auto st = env.fstat(fd)) erase({st->dev, st->ino});
}

void FolderCache::erase(const Key& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = folders_.find(key);
  if (it == folders_.end()) return;
  entries_ -= it->second->entries.size();
  folders_.erase(it);
}

namespace {

std::mutex g_vaults_mu;
std::map<std::string, std::shared_ptr<FolderCache>>& vaults() {
  static auto* map = new std::map<std::string, std::shared_ptr<FolderCache>>();
  return *map;
}

}  // namespace

std::shared_ptr<FolderCache> folder_cache_of(const VaultRoot& root) {
  if (!g_enabled.load(std::memory_order_relaxed)) return nullptr;
  std::lock_guard<std::mutex> lock(g_vaults_mu);
  auto& map = vaults();
  auto it = map.find(root.path);
  if (it != map.end()) return it->second;
  if (map.size() >= kVaultBudget) map.clear();
  auto cache = std::make_shared<FolderCache>();
  map.emplace(root.path, cache);
  return cache;
}

void folder_cache_enabled(bool on) { g_enabled.store(on, std::memory_order_relaxed); }

namespace detail {

std::shared_ptr<const FolderListing> scan_folder(Env& env, const VaultRoot& root, FolderCache& cache,
                                                 const std::string& relative) {
  if (relative.empty()) {
    auto listed = cache.listing(env, root.fd.get());
    return listed && (*listed)->complete ? std::move(listed).value() : nullptr;
  }
  auto st = env.stat(root.fd.get(), relative, false);
  if (!st || st->type != FileType::Directory) return nullptr;
  if (auto hit = cache.lookup(*st)) return hit;
  // Never through a link on the way, even one that appeared since the parent was listed.
  auto fd = platform::open_dir_beneath(env, root.fd.get(), relative);
  if (!fd) return nullptr;
  auto listed = cache.listing(env, fd->get());
  if (!listed || !(*listed)->complete || (*listed)->dev != st->dev || (*listed)->ino != st->ino) return nullptr;
  return std::move(listed).value();
}

}  // namespace detail

}  // namespace sv::vault_capabilities
