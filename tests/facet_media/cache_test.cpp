// The thumbnail cache on real folders: the key, the walk (entry names, links,
// old temporary files, the 16,384 limit), eviction within both byte budgets and
// the entry count, protection of files in use, and restart after a full cache.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include "facet_media/cache.hpp"
#include "facet_media/observe.hpp"
#include "facet_media/thumbnail.hpp"
#include "images.hpp"
#include "support.hpp"

namespace sv::facet_media {
namespace {

using namespace testing_support;
platform::Env& env() { return platform::default_env(); }
const std::atomic<bool> kNoCancel{false};
// The form the key function accepts: the lower-case prefix and exactly 64 lower-case hex digits.
const std::string kPrint = "sha256:" + std::string(64, 'a');

// A file of `size` bytes that takes no room on disk.
void sparse(const std::string& path, uint64_t size) {
  // The length set below leaves a hole in the file, so stat reports the full size and tests can
  // exceed budgets of hundreds of megabytes cheaply.
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// Sets access and modification time alike, with zero nanoseconds, so files aged one second apart
// have a definite order.
void age(const std::string& path, time_t seconds_ago) {
  timespec t[2];
  t[0].tv_sec = t[1].tv_sec = time(nullptr) - seconds_ago;
  t[0].tv_nsec = t[1].tv_nsec = 0;
  utimensat(AT_FDCWD, path.c_str(), t, 0);
}

// Checks in the constructor use EXPECT because ASSERT returns from the function, which a
// constructor does not allow.
struct CacheFixture {
  Scratch s;
  ThumbnailCacheFolders g;
  CacheFixture() {
    g.vault_id = "11111111-2222-4333-8444-555555555555";
    g.cache_root = s / "facet-media";
    g.vault_folder = g.cache_root + "/vaults/" + g.vault_id;
    EXPECT_TRUE(platform::mkdirs(env(), g.vault_folder).ok());
  }
  // Adds another vault's folder under the same cache_root, so both share one inventory and one
  // root budget.
  ThumbnailCacheFolders other(const std::string& id) const {
    ThumbnailCacheFolders o = g;
    o.vault_id = id;
    o.vault_folder = g.cache_root + "/vaults/" + id;
    EXPECT_TRUE(platform::mkdirs(env(), o.vault_folder).ok());
    return o;
  }
};

TEST(MediaCache, KeyIsStableAndNamesEveryPart) {
  auto k = thumbnail_cache_key("vault", kPrint, 256);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->size(), 64u);
  EXPECT_EQ(*k, *thumbnail_cache_key("vault", kPrint, 256));
  EXPECT_NE(*k, *thumbnail_cache_key("vault", kPrint, 512));
  EXPECT_NE(*k, *thumbnail_cache_key("vault2", kPrint, 256));
  EXPECT_NE(*k, *thumbnail_cache_key("vault", "sha256:" + std::string(64, 'b'), 256));
  // One digit too few, one too many, an upper-case prefix and an upper-case digit are all refused,
  // so one fingerprint cannot yield several keys through its spelling.
  for (const std::string& bad : {std::string("sha256:") + std::string(63, 'a'), "sha256:" + std::string(65, 'a'),
                                 "SHA256:" + std::string(64, 'a'), "sha256:" + std::string(63, 'a') + "A"}) {
    auto r = thumbnail_cache_key("vault", bad, 256);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), kInvalidFingerprint);
  }
}

TEST(MediaCache, WalkCountsOnlyEntryFilesAndNeverFollowsLinks) {
  CacheFixture f;
  FacetMediaState state;
  // The only file that should count, with 5 bytes. The names below differ by case, by an empty
  // stem or by a further suffix.
  write_bytes(f.g.vault_folder + "/a.entry", "12345");
  write_bytes(f.g.vault_folder + "/b.ENTRY", "x");
  write_bytes(f.g.vault_folder + "/.entry", "x");
  write_bytes(f.g.vault_folder + "/c.entry.tmp", "x");
  // Temporary names are a dot, 64 characters, a dot, 32 characters and .tmp. Both files here fit
  // that shape and differ only in age, so age alone decides which is removed; the fresh one could
  // belong to a write still running.
  std::string old_tmp = f.g.vault_folder + "/." + std::string(64, 'c') + "." + std::string(32, 'd') + ".tmp";
  std::string new_tmp = f.g.vault_folder + "/." + std::string(64, 'c') + "." + std::string(32, 'e') + ".tmp";
  write_bytes(old_tmp, "x");
  write_bytes(new_tmp, "x");
  age(old_tmp, 2 * 86400);
  // A link to a folder full of entries outside the cache, and a loop back to the root.
  Scratch outside;
  write_bytes(outside / "z.entry", "zzzz");
  // Following this link would add z.entry and give 2 entries and 9 bytes instead of 1 and 5.
  // Following the next one could go round without end.
  ASSERT_EQ(symlink(outside.path().c_str(), (f.g.vault_folder + "/elsewhere").c_str()), 0);
  ASSERT_EQ(symlink(f.g.cache_root.c_str(), (f.g.vault_folder + "/loop").c_str()), 0);
  ASSERT_TRUE(scan_thumbnail_cache(env(), state, f.g, kNoCancel).ok());
  // The inventory is stored under the cache root, not under the vault's own folder.
  const CacheInventory& inv = state.cache_inventory.at(f.g.cache_root);
  EXPECT_EQ(inv.entries.size(), 1u);
  EXPECT_EQ(inv.total_bytes, 5u);
  EXPECT_EQ(access(old_tmp.c_str(), F_OK), -1) << "a day-old temporary file is removed";
  EXPECT_EQ(access(new_tmp.c_str(), F_OK), 0);
}

// 16,384 entries are accepted and the next one is refused, so the limit itself is still allowed.
TEST(MediaCache, WalkAcceptsAFullCacheAndRefusesOneMore) {
  CacheFixture f;
  for (int i = 0; i < 16384; ++i) write_bytes(f.g.vault_folder + "/" + std::to_string(i) + ".entry", "j");
  {
    FacetMediaState state;
    EXPECT_TRUE(scan_thumbnail_cache(env(), state, f.g, kNoCancel).ok());
  }
  write_bytes(f.g.vault_folder + "/extra.entry", "j");
  // A new state makes sure that the missing inventory checked below is the result of this scan and
  // not something left by the first.
  FacetMediaState state;
  auto r = scan_thumbnail_cache(env(), state, f.g, kNoCancel);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kCacheInventoryLimit);
  EXPECT_EQ(state.cache_inventory.count(f.g.cache_root), 0u);
}

// Stores a flushed temporary file of `size` bytes as the entry `name`.
MediaResult<void> store(FacetMediaState& state, const ThumbnailCacheFolders& g, const SourcePath& src,
                        const FacetMediaObservation& obs, const std::string& name, uint64_t size,
                        const std::atomic<bool>& cancel = kNoCancel) {
  // The temporary file sits in the same folder as the entry, and its real length equals the size
  // passed on.
  std::string tmp = g.vault_folder + "/." + name + ".tmp";
  sparse(tmp, size);
  return store_thumbnail_in_cache(env(), state, g, src, obs, tmp, g.vault_folder + "/" + name + ".entry", size,
                                  cancel);
}

TEST(MediaCache, StoreEvictsTheFolderWithinItsBudgetLeastRecentlyUsedFirst) {
  CacheFixture f;
  auto other = f.other("other-vault");
  write_bytes(f.s / "src.png", "source");
  auto obs = observe_source_file(env(), f.s.source("src.png")).value();
  // 267,000,000 bytes in 267 entries of 1,000,000, oldest first; another Vault's folder too.
  for (int i = 0; i < 267; ++i) {
    // Numbering from 1000 keeps the names equally long, and 1000.entry is made the oldest, so it
    // would be evicted first if it were not used again below.
    std::string p = f.g.vault_folder + "/" + std::to_string(1000 + i) + ".entry";
    sparse(p, 1000000);
    age(p, 100000 - i);
  }
  // The root total stays far below its own budget, so this folder must not lose anything to pay
  // for the other.
  sparse(other.vault_folder + "/x.entry", 1000000);
  FacetMediaState state;
  ASSERT_TRUE(scan_thumbnail_cache(env(), state, f.g, kNoCancel).ok());
  // Must come after the scan, which builds the inventory this use is recorded in.
  record_cache_use(state, f.g, f.g.vault_folder + "/1000.entry", 1000000);  // the oldest, used again
  ASSERT_TRUE(store(state, f.g, f.s.source("src.png"), obs, "new", 2097152).ok());
  const CacheInventory& inv = state.cache_inventory.at(f.g.cache_root);
  // The folder may hold 268,435,456 bytes, so 266,338,304 may remain before 2,097,152 are added.
  // Evicting one entry brings 267,000,000 down to 266,000,000, and the store ends at 268,097,152.
  EXPECT_LE(inv.folder_bytes.at(f.g.vault_folder), 268435456u);
  // The lower bound shows that eviction stops once the new file fits, overshooting by less than
  // one entry of 1,000,000 bytes.
  EXPECT_GE(inv.folder_bytes.at(f.g.vault_folder), 266338304u - 1000000 + 2097152);
  EXPECT_EQ(access((f.g.vault_folder + "/1000.entry").c_str(), F_OK), 0) << "recently used entry kept";
  EXPECT_NE(access((f.g.vault_folder + "/1001.entry").c_str(), F_OK), 0) << "least recently used went first";
  EXPECT_EQ(access((other.vault_folder + "/x.entry").c_str(), F_OK), 0);
  EXPECT_EQ(access((f.g.vault_folder + "/new.entry").c_str(), F_OK), 0);
  struct stat st;
  ASSERT_EQ(::stat(f.g.vault_folder.c_str(), &st), 0);
}

TEST(MediaCache, StoreEvictsAcrossFoldersForTheRootBudgetAndSparesFilesInUse) {
  CacheFixture f;
  auto a = f.other("vault-a");
  auto b = f.other("vault-b");
  write_bytes(f.s / "src.png", "source");
  auto obs = observe_source_file(env(), f.s.source("src.png")).value();
  // Two folders of 134 entries with 2,000,000 bytes each make 536,000,000. Adding 2,097,152 would
  // pass the root budget of 536,870,912, and since the target folder is empty, the room has to
  // come from the other vaults.
  for (int i = 0; i < 134; ++i) {
    sparse(a.vault_folder + "/" + std::to_string(i) + ".entry", 2000000);
    sparse(b.vault_folder + "/" + std::to_string(i) + ".entry", 2000000);
  }
  FacetMediaState state;
  // The file of a live lease is protected.
  MediaLease lease;
  lease.file = SourcePath{a.vault_folder, "0.entry"};
  state.registry.leases.emplace("lease", lease);
  // No scan was run on this state, so the store also has to build the inventory read next.
  ASSERT_TRUE(store(state, f.g, f.s.source("src.png"), obs, "new", 2097152).ok());
  const CacheInventory& inv = state.cache_inventory.at(f.g.cache_root);
  EXPECT_LE(inv.total_bytes, 536870912u);
  EXPECT_EQ(access((a.vault_folder + "/0.entry").c_str(), F_OK), 0);
  // Only protected entries above the budget: the store refuses and publishes nothing.
  FacetMediaState tight;
  for (int i = 0; i < 3; ++i) tight.registry.path_handles[f.g.vault_folder + "/new.entry"] = 1;
  // Leases every known entry, so eviction finds nothing it may delete.
  for (const auto& [path, rec] : inv.entries) {
    MediaLease l;
    // A lease names its file as folder and file name, so the full path is split at the last slash.
    auto slash = path.rfind('/');
    l.file = SourcePath{path.substr(0, slash), path.substr(slash + 1)};
    tight.registry.leases.emplace(path, l);
  }
  ASSERT_TRUE(scan_thumbnail_cache(env(), tight, f.g, kNoCancel).ok());
  // The root already holds 536,097,152 bytes, and 8,388,608 more cannot fit without evicting
  // something.
  auto r = store(tight, f.g, f.s.source("src.png"), obs, "big", 8388608);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kCacheBudget);
  EXPECT_NE(access((f.g.vault_folder + "/big.entry").c_str(), F_OK), 0);
}

TEST(MediaCache, RecordKeepsTheFirstLengthAndCancellationStopsEviction) {
  CacheFixture f;
  FacetMediaState state;
  ASSERT_TRUE(scan_thumbnail_cache(env(), state, f.g, kNoCancel).ok());
  record_cache_use(state, f.g, f.g.vault_folder + "/a.entry", 10);
  // The entry is already known, so the 99 is ignored and the total stays 10, but its use counter
  // moves from 1 to 2.
  record_cache_use(state, f.g, f.g.vault_folder + "/a.entry", 99);
  const CacheInventory& inv = state.cache_inventory.at(f.g.cache_root);
  EXPECT_EQ(inv.total_bytes, 10u);
  EXPECT_EQ(inv.entries.at(f.g.vault_folder + "/a.entry").last_use, 2u);
  std::atomic<bool> cancel{true};
  // Eviction gets a copy so that the state's inventory is unchanged for the forget check below.
  CacheInventory copy = inv;
  auto r = evict_thumbnail_cache(env(), copy, std::nullopt, 100, 50, {}, cancel);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kCancelled);
  forget_cache_entry(state, f.g, f.g.vault_folder + "/a.entry");
  EXPECT_EQ(state.cache_inventory.at(f.g.cache_root).total_bytes, 0u);
  // A folder whose bytes drop to zero is removed from the map instead of staying with a 0.
  EXPECT_TRUE(state.cache_inventory.at(f.g.cache_root).folder_bytes.empty());
}

// With a full cache the store makes room by count as well, so the next start's
// walk still succeeds and thumbnails keep working.
TEST(MediaCache, AFullCacheStillWorksAfterARestart) {
  CacheFixture f;
  // The entries take 16,384 bytes in all, so the byte budgets play no part and only the entry
  // count can force an eviction.
  for (int i = 0; i < 16384; ++i) write_bytes(f.g.vault_folder + "/" + std::to_string(i) + ".entry", "j");
  write_png(f.s / "src.png", 64, 64, 3);
  auto obs = observe_source_file(env(), f.s.source("src.png")).value();
  ThumbnailJobInput in{f.s.source("src.png"), f.s.path(), "image/png", kPrint, 128, obs, "", ""};
  {
    FacetMediaState state;
    ASSERT_TRUE(scan_thumbnail_cache(env(), state, f.g, kNoCancel).ok());
    // The size of 128 must match the one in the job input and the one used for the entry budget.
    auto key = thumbnail_cache_key(f.g.vault_id, kPrint, 128).value();
    auto art = decode_thumbnail_source(env(), state, f.g, entry_path_for(f.g, key), in, kNoCancel,
                                       temp_path_for(f.g, key), entry_budget_for(128));
    ASSERT_TRUE(art.ok()) << art.error();
    // One entry was evicted for the one published. Without that there would be 16,385 files, and
    // the scan below would fail.
    EXPECT_EQ(state.cache_inventory.at(f.g.cache_root).entries.size(), 16384u);
  }
  // Starts with no inventory, as a new process would, so this scan depends only on what is on
  // disk.
  FacetMediaState restarted;
  EXPECT_TRUE(scan_thumbnail_cache(env(), restarted, f.g, kNoCancel).ok());
}

TEST(MediaCache, FoldersArePrivate) {
  Scratch s;
  write_bytes(s / "vault-marker", "");
  ASSERT_TRUE(platform::mkdirs(env(), s / "vault").ok());
  auto g = thumbnail_cache_dir(env(), s / "vault", s / "data", s / "cache");
  ASSERT_TRUE(g.ok()) << g.error();
  // Checks every level, because the folders in between are created along the way and must not be
  // left with wider permissions.
  for (const std::string& d : {g->cache_root, g->cache_root + "/vaults", g->vault_folder}) {
    struct stat st;
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    // The mask strips the file type bits and leaves the permissions, which must give access to the
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  EXPECT_EQ(g->cache_root, s / "cache/facet-media");
}

}  // namespace
}  // namespace sv::facet_media
