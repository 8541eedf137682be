/*
 * Keeps folder listings of a Vault in memory so that repeated lookups can avoid reading a
 * directory again. A listing is found by device and inode and served on one of two grounds: watch
 * events have reported no change since it was established (its slot is clean), or the folder's
 * change time still matches and had settled. Draining the event queue raises counters that outdate
 * slots, child links and the name index; work done outside the mutex remembers a counter and
 * compares it when storing its result. The name index is built by begin_index, add_to_index and
 * install_index, in that order.
 */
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

// Uses the wall clock because the value is compared with file change times, which a steady clock
// could not be.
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

// Served while the folder is the same one with the same change time, and the
// listing was taken well after that change: a listing from the change's own
// clock tick cannot tell a later change in that tick.
bool servable(const FolderListing& l, const platform::FileStat& st) {
  if (l.dev != st.dev || l.ino != st.ino || l.ctime_ns != st.ctime_ns) return false;
  // For a whole-second change time of 5000000000 the wait is 2100000000, so a listing known at
  // 7100000000 is still refused and one known at 7100000001 is served.
  return l.ctime_ns + settle_ns(l.ctime_ns) < l.known_at_ns;
}

// Needs an entry with valid UTF-8 and a non-empty NFC form. Rebuild and add_file share it so that
// both count alike. Dot names take part in the NFC and portable lookups but are not counted;
// symlinks are counted but listed neither as subfolders nor as Markdown names.
void index_valid(FolderListing& l, const std::string& name, const FolderEntry& e) {
  l.by_nfc[e.nfc].push_back(name);
  // The first name to arrive keeps the portable key, and the first later name that clashes with it
  // is remembered as the collision.
  auto [slot, fresh] = l.portable.emplace(portable_key(e.nfc), name);
  (void)slot;
  if (!fresh && !l.portable_collision) l.portable_collision = name;
  if (e.nfc.front() == '.') return;
  ++l.counted;
  // Stops growing at the first undecodable name. Walking ".x", "a.md", an undecodable name and "b"
  // in that order gives counted 2 and counted_before_invalid 1.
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
  // The name is taken as valid UTF-8 without a check. Pure ASCII is already in NFC, which spares
  // the conversion.
  FolderEntry e{FileType::Regular, true, is_ascii(name) ? name : platform::to_nfc(name)};
  // Inserted before the order checks so that a rebuild below sees the new name too. A name already
  // present leaves the listing unchanged.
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

// Settles a listing in stages: drain events, identify the folder, serve a clean slot, otherwise
// make sure a watch is in place, try the change time, and read the directory last. The mutex is
// released around the fstat and the directory read, so each locked stage looks its slot up again
// instead of keeping an iterator.
platform::SysResult<std::shared_ptr<const FolderListing>> FolderCache::listing(Env& env, int fd) {
  uint64_t reports_before = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    open_queue_locked(env);
    drain_locked(env);
    reports_before = reports_;
  }
  // Taken before the fstat and the directory read, so known_at_ns errs on the early side and a
  // slow read cannot make a listing seem more settled than it is.
  int64_t before = now_ns();
  auto st = env.fstat(fd);
  if (!st) return fail(std::move(st).error());
  const Key key{st->dev, st->ino};
  // The folder's report count from a moment its watch was in place; the
  // content established after that moment is trusted while the count holds.
  std::optional<uint64_t> changes;
  bool again = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = folders_.find(key);
    // A clean slot is served without comparing change times, because the drain above would have
    // cleared the flag on a reported change.
    if (it != folders_.end() && it->second.clean) return std::shared_ptr<const FolderListing>(it->second.listing);
    auto w = watches_.find(key);
    if (w != watches_.end()) {
      changes = w->second.changes;
      // A report read since the fstat may be of a change the fstat predates.
      again = reports_ != reports_before;
    } else if (queue_.valid()) {
      if (auto wd = env.watch_add(queue_.get(), fd)) {
        // The returned watch number may still be mapped to another folder. That mapping is retired
        // and the old folder marked changed, or its events would be credited to the wrong key.
        if (auto stale = watched_.find(*wd); stale != watched_.end() && stale->second != key) {
          changed_locked(stale->second);
          watches_.erase(stale->second);
        }
        watched_[*wd] = key;
        watches_[key] = Watch{*wd, 0};
        changes = 0;
        again = true;  // what the folder held before its watch was in place proves nothing
      }
    }
  }
  if (again) {
    before = now_ns();
    st = env.fstat(fd);
    if (!st) return fail(std::move(st).error());
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = folders_.find(key);
    if (it != folders_.end()) {
      if (servable(*it->second.listing, *st)) {
        auto w = watches_.find(key);
        // The change time vouches for the listing and the unchanged count shows no report since
        // the watch was in place, so later calls can rely on events alone.
        if (changes && w != watches_.end() && w->second.changes == *changes) it->second.clean = true;
        return std::shared_ptr<const FolderListing>(it->second.listing);
      }
      entries_ -= it->second.listing->entries.size();
      folders_.erase(it);
    }
  }
  // Read without the mutex; a change reported meanwhile raises the folder's count, and store then
  // leaves the slot not clean.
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
        // One entry of unknown kind makes the listing incomplete: the caller still receives it,
        // with `complete` false, but it is not cached.
        inspected = false;
      }
    }
    fresh->entries.emplace(std::move(e.name), std::move(entry));
  }
  fresh->rebuild();
  fresh->complete = inspected;
  if (inspected) store(fresh, changes);
  return std::shared_ptr<const FolderListing>(std::move(fresh));
}

std::shared_ptr<const FolderListing> FolderCache::lookup(const platform::FileStat& st) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = folders_.find({st.dev, st.ino});
  if (it == folders_.end()) return nullptr;
  // An outdated listing is dropped at once and its entries taken off the budget, so the next call
  // to listing reads the folder afresh.
  if (!servable(*it->second.listing, st)) {
    entries_ -= it->second.listing->entries.size();
    folders_.erase(it);
    return nullptr;
  }
  return it->second.listing;
}

// Finds a subfolder's listing by name without a system call, provided both parent and child are
// clean. Even on a miss, `mark` keeps the parent's change count, which record_child needs once the
// child has been listed. It reads no events itself and goes by what the last drain found.
std::shared_ptr<const FolderListing> FolderCache::trusted_child(const FolderListing& parent, const std::string& name,
                                                                ChildMark& mark) {
  std::lock_guard<std::mutex> lock(mu_);
  mark = {};
  const Key pk{parent.dev, parent.ino};
  auto p = folders_.find(pk);
  auto w = watches_.find(pk);
  if (p == folders_.end() || !p->second.clean || w == watches_.end()) return nullptr;
  mark = {w->second.changes, true};
  auto c = p->second.children.find(name);
  if (c == p->second.children.end()) return nullptr;
  auto child = folders_.find(c->second);
  if (child == folders_.end() || !child->second.clean) return nullptr;
  return child->second.listing;
}

void FolderCache::record_child(const FolderListing& parent, const std::string& name, const FolderListing& child,
                               const ChildMark& mark) {
  if (!mark.valid) return;
  std::lock_guard<std::mutex> lock(mu_);
  const Key pk{parent.dev, parent.ino};
  auto p = folders_.find(pk);
  auto w = watches_.find(pk);
  // If the parent changed since the mark was taken, the name may now lead to a different folder,
  // so the link is not recorded.
  if (p == folders_.end() || !p->second.clean || w == watches_.end() || w->second.changes != mark.changes) return;
  p->second.children[name] = Key{child.dev, child.ino};
}

bool FolderCache::watching() {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.valid();
}

void FolderCache::open_queue_locked(Env& env) {
  // A failed open is not tried again by this cache, whereas a queue dropped by drop_watches_locked
  // is reopened on the next call.
  if (queue_.valid() || queue_failed_) return;
  auto q = env.watch_open();
  if (q) {
    queue_ = std::move(q).value();
  } else {
    queue_failed_ = true;  // this Vault's folders are checked by their change times
  }
}

// Like the other helpers ending in _locked, this expects mu_ to be held and must not take it. The
// overall count rises even for a folder with no slot, which is what outdates the name index. Child
// links go too, as a name may lead elsewhere after a change.
void FolderCache::changed_locked(const Key& key) {
  ++reports_;
  if (auto w = watches_.find(key); w != watches_.end()) ++w->second.changes;
  if (auto it = folders_.find(key); it != folders_.end()) {
    it->second.clean = false;
    it->second.children.clear();
  }
}

void FolderCache::drop_watches_locked() {
  ++reports_;
  queue_.reset();
  watches_.clear();
  watched_.clear();
  for (auto& [key, slot] : folders_) {
    slot.clean = false;
    slot.children.clear();
  }
}

void FolderCache::drain_locked(Env& env, const OwnFilter& own) {
  if (!queue_.valid()) return;
  auto events = env.watch_read(queue_.get());
  if (!events) {
    drop_watches_locked();  // nothing watched can be trusted; a new queue starts afresh
    return;
  }
  using platform::WatchEvent;
  for (const auto& e : *events) {
    // An overflow means events were lost for unknown folders, so every watched folder counts as
    // changed; the watches themselves stay in place.
    if (e.kinds & WatchEvent::kOverflow) {
      ++reports_;
      for (auto& [key, w] : watches_) ++w.changes;
      for (auto& [key, slot] : folders_) {
        slot.clean = false;
        slot.children.clear();
      }
      continue;
    }
    auto at = watched_.find(e.watch);
    if (at == watched_.end()) continue;
    const Key key = at->second;
    const bool entry_only = (e.kinds & (WatchEvent::kFolderGone | WatchEvent::kUnwatched)) == 0;
    // The filter is asked only about entry events: a folder that is gone or no longer watched
    // counts as changed whoever caused it.
    if (entry_only && own && own(key, e)) continue;
    changed_locked(key);
    if (e.kinds & WatchEvent::kUnwatched) {
      watches_.erase(key);
      watched_.erase(at);
    }
  }
}

void FolderCache::store(std::shared_ptr<FolderListing> listing, std::optional<uint64_t> watch_changes) {
  std::lock_guard<std::mutex> lock(mu_);
  const Key key{listing->dev, listing->ino};
  if (auto it = folders_.find(key); it != folders_.end()) {
    entries_ -= it->second.listing->entries.size();
    folders_.erase(it);
  }
  // With 149990 entries held, a listing of 20 would make 150010, so the rest is dropped and 20
  // remain. Dropping the watches also means the new slot starts not clean. A single listing above
  // the budget is still stored.
  if (entries_ + listing->entries.size() > kEntryBudget) {
    folders_.clear();
    entries_ = 0;
    drop_watches_locked();
  }
  entries_ += listing->entries.size();
  Slot& slot = folders_[key];
  slot.listing = std::move(listing);
  auto w = watches_.find(key);
  slot.clean = watch_changes && w != watches_.end() && w->second.changes == *watch_changes;
}

// Brings a cached listing forward over this process's own publication instead of discarding it.
// The caller must already have established from change times that nothing else touched the folder.
void FolderCache::record_own_change(Env& env, const std::shared_ptr<const FolderListing>& base, int64_t ctime_ns,
                                    const std::string& target, bool created, const std::string& staged) {
  if (!base) return;
  std::lock_guard<std::mutex> lock(mu_);
  const Key key{base->dev, base->ino};
  // The publication's own reports: anything of its staged file, and the target
  // appearing once (created, or moved in over the file it replaced).
  bool target_seen = false;
  const uint64_t reports_before = reports_;
  drain_locked(env, [&](const Key& k, const platform::WatchEvent& e) {
    using platform::WatchEvent;
    if (k != key) return false;
    if (!staged.empty() && e.name == staged) return true;
    const uint32_t arrivals = WatchEvent::kAdded | WatchEvent::kMovedIn;
    // A second arrival of the target, or one mixed with other kinds of event, is treated as
    // someone else's change.
    if (e.name == target && !target_seen && (e.kinds & arrivals) != 0 && (e.kinds & ~arrivals) == 0) {
      target_seen = true;
      return true;
    }
    return false;
  });
  // The name index stays current when nothing but this publication was reported.
  if (index_.valid && index_.reports == reports_before && reports_ == reports_before && created) {
    const std::string nfc = is_ascii(target) ? target : platform::to_nfc(target);
    if (!nfc.empty() && nfc.front() != '.') {
      ++index_.counted;
      if (auto md = markdown_name_key(nfc)) ++index_.markdown[*md];
    }
  }
  auto it = folders_.find(key);
  // The slot may have been refilled since the caller took `base`; a newer listing is left alone.
  if (it == folders_.end() || it->second.listing != base) return;
  // Nobody else can take a new reference while this lock is held: the
  // listing is changed in place when only the cache and the caller hold it.
  std::shared_ptr<FolderListing> changed = it->second.listing;
  // The three expected references are the caller's `base`, the slot and this local. A further one
  // belongs to another reader, who must not see the listing change, so a copy is edited instead.
  if (changed.use_count() > 3) changed = std::make_shared<FolderListing>(*base);
  entries_ -= changed->entries.size();
  if (created) changed->add_file(target);
  changed->ctime_ns = ctime_ns;
  changed->known_at_ns = now_ns();
  entries_ += changed->entries.size();
  it->second.listing = std::move(changed);
}

// An empty result means the index cannot answer and the caller has to look for itself, which is
// different from false, meaning the name is absent. The drain comes before the count comparison so
// that pending events are taken into account.
std::optional<bool> FolderCache::indexed_markdown_name(Env& env, int root_fd, const std::string& key,
                                                      uint64_t limit) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!index_.valid) return std::nullopt;
  drain_locked(env);
  if (index_.reports != reports_ || index_.counted > limit) return std::nullopt;
  auto st = env.fstat(root_fd);
  if (!st || Key{st->dev, st->ino} != index_.root) return std::nullopt;
  return index_.markdown.count(key) != 0;
}

FolderCache::IndexDraft FolderCache::begin_index(Env& env) {
  std::lock_guard<std::mutex> lock(mu_);
  open_queue_locked(env);
  drain_locked(env);
  IndexDraft draft;
  // Noted after the drain, so a change reported while the folders are being collected makes
  // install_index discard the draft.
  draft.reports = reports_;
  return draft;
}

void FolderCache::add_to_index(IndexDraft& draft, const FolderListing& folder) {
  // The Vault root has to be added first, because install_index takes the front folder as the
  // root. The draft belongs to the caller, so no lock is needed.
  draft.folders.emplace_back(folder.dev, folder.ino);
  draft.counted += folder.counted;
  for (const auto& [key, names] : folder.markdown) draft.markdown[key] += static_cast<uint32_t>(names.size());
}

void FolderCache::install_index(IndexDraft draft) {
  std::lock_guard<std::mutex> lock(mu_);
  if (draft.folders.empty() || draft.reports != reports_) return;
  // Only folders whose every change would be reported.
  for (const auto& key : draft.folders) {
    if (watches_.count(key) == 0) return;
  }
  index_.valid = true;
  index_.root = draft.folders.front();
  index_.reports = draft.reports;
  index_.counted = draft.counted;
  index_.markdown = std::move(draft.markdown);
}

void FolderCache::forget(const std::shared_ptr<const FolderListing>& base) {
  if (base) erase({base->dev, base->ino});
}

void FolderCache::forget_folder(Env& env, int fd) {
  if (auto st = env.fstat(fd)) erase({st->dev, st->ino});
}

// Removes the listing but leaves the folder's watch, which the next call to listing can use again.
void FolderCache::erase(const Key& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = folders_.find(key);
  if (it == folders_.end()) return;
  entries_ -= it->second.listing->entries.size();
  folders_.erase(it);
}

namespace {

std::mutex g_vaults_mu;
std::map<std::string, std::shared_ptr<FolderCache>>& vaults() {
  // Allocated once and not destroyed at exit, so it stays usable while other static objects are
  // torn down.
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
  // A fifth root path empties the map. Callers still holding one of the old caches keep it alive
  // through their shared pointer.
  if (map.size() >= kVaultBudget) map.clear();
  auto cache = std::make_shared<FolderCache>();
  map.emplace(root.path, cache);
  return cache;
}

// Switching off makes folder_cache_of return null but leaves the map filled, so the earlier caches
// come back when it is switched on again.
void folder_cache_enabled(bool on) { g_enabled.store(on, std::memory_order_relaxed); }

namespace detail {

// Null means that no complete listing could be had for the folder. The trusted child link is tried
// first, as it costs no system call.
std::shared_ptr<const FolderListing> scan_folder(Env& env, const VaultRoot& root, FolderCache& cache,
                                                 const std::string& relative,
                                                 const std::shared_ptr<const FolderListing>& parent,
                                                 const std::string& name) {
  if (relative.empty()) {
    auto listed = cache.listing(env, root.fd.get());
    return listed && (*listed)->complete ? std::move(listed).value() : nullptr;
  }
  FolderCache::ChildMark mark;
  if (parent) {
    if (auto hit = cache.trusted_child(*parent, name, mark)) return hit;
  }
  auto st = env.stat(root.fd.get(), relative, false);
  if (!st || st->type != FileType::Directory) return nullptr;
  // With a watch queue open this shortcut is skipped, so that listing can put a watch in place and
  // mark the slot clean.
  if (!cache.watching()) {
    if (auto hit = cache.lookup(*st)) return hit;
  }
  // Never through a link on the way, even one that appeared since the parent was listed.
  auto fd = platform::open_dir_beneath(env, root.fd.get(), relative);
  if (!fd) return nullptr;
  auto listed = cache.listing(env, fd->get());
  // The path may have come to name another folder between the stat and the open, so the listing
  // has to carry the same device and inode.
  if (!listed || !(*listed)->complete || (*listed)->dev != st->dev || (*listed)->ino != st->ino) return nullptr;
  if (parent) cache.record_child(*parent, name, **listed, mark);
  return std::move(listed).value();
}

}  // namespace detail

}  // namespace sv::vault_capabilities
