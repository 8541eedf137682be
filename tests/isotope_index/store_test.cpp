/*
 * Exercises the index store against real files and a real SQLite database in a temporary folder.
 * The first group opens stores and checks migration, the discard of a corrupt database and the
 * captured log lines. The second group starts from an opened store and two files with fixed times,
 * runs seeds and scans over them, then reads the resulting rows through a second connection. Both
 * groups share one state object whose lock guards the store, and a fault-injecting Env stands in
 * where a system call has to fail.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <regex>

#include "fixture.hpp"
#include "isotope_index/paths.hpp"
#include "platform/fault_env.hpp"
#include "platform/log.hpp"
#include "platform/sha256.hpp"

namespace sv::isotope_index::testing {
namespace {

// Sets a file's modification time (seconds and nanoseconds since 1970).
void set_mtime(const std::string& path, time_t sec, long nsec) {
  // The first entry is the access time, which UTIME_OMIT leaves alone; only the second, the
  // modification time, is set. A failed ASSERT here ends this helper, not the test that called it.
  struct timespec ts[2] = {{0, UTIME_OMIT}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// Collects each log line so that tests can assert the exact number and wording of messages,
// including that there were none.
class OpenTest : public IsotopeTest {
 protected:
  std::vector<std::string> lines_;
  void SetUp() override {
    IsotopeTest::SetUp();
    platform::set_log_sink([this](std::string_view l) { lines_.emplace_back(l); });
  }
  void TearDown() override {
    // The sink captures this, so it has to be replaced before the fixture goes away; a later log
    // line would otherwise write into a destroyed vector.
    platform::set_log_sink({});
    IsotopeTest::TearDown();
  }
};

TEST_F(OpenTest, NewDatabaseTakesTheKeySchemaMigration) {
  auto s = open_isotope_index(env, vault_, dir_);
  ASSERT_TRUE(s.ok()) << s.error();
  auto r = isotope_open_result(**s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->db_path, db_path_);
  EXPECT_EQ(r->count, 0u);
  EXPECT_FALSE(r->integrity_seal.has_value());
  EXPECT_EQ(sql("SELECT value FROM meta WHERE key = 'isotope_index.key_schema'"), "rel_v2");
  // WAL mode is stored in the database file, which is why a separate connection can see it.
  EXPECT_EQ(sql("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(records::to_json(*r), "{\"bootstrapped\":true,\"db_path\":\"" + db_path_ + "\",\"count\":0,\"integrity_seal\":null}");
}

// Rows are kept only under the rel_v2 marker. With an older marker, or no marker row, the open
// drops rows and seal together and then writes rel_v2, because keys in another form would not
// match the relative ones looked up now.
TEST_F(OpenTest, OlderKeyFormsLoseRowsAndSealWhileRelV2KeepsThem) {
  for (const char* marker : {"", "abs_v1", "rel_v2"}) {
    SCOPED_TRACE(marker);
    {
      // The inner scope lets go of the first store before the tables are altered, so the second
      // open meets the planted state afresh.
      auto s = open_isotope_index(env, vault_, dir_);
      ASSERT_TRUE(s.ok());
    }
    // OR REPLACE matters because all three passes use the same database, where an earlier pass may
    // have left the same key.
    sql("INSERT OR REPLACE INTO isotope_seen VALUES ('a.md', 1, 2, 'h')");
    sql("INSERT OR REPLACE INTO meta VALUES ('isotope_index.integrity_seal_v1', 'seal')");
    if (*marker) sql(std::string("UPDATE meta SET value = '") + marker + "' WHERE key = 'isotope_index.key_schema'");
    else sql("DELETE FROM meta WHERE key = 'isotope_index.key_schema'");
    auto s = open_isotope_index(env, vault_, dir_);
    ASSERT_TRUE(s.ok());
    auto r = isotope_open_result(**s);
    ASSERT_TRUE(r.ok());
    bool kept = std::string(marker) == "rel_v2";
    EXPECT_EQ(r->count, kept ? 1u : 0u);
    EXPECT_EQ(r->integrity_seal, kept ? std::optional<std::string>("seal") : std::nullopt);
    EXPECT_EQ(sql("SELECT value FROM meta WHERE key = 'isotope_index.key_schema'"), "rel_v2");
  }
}

TEST_F(OpenTest, CorruptDatabaseIsDiscardedAndRebuiltExactlyOnce) {
  ASSERT_TRUE(platform::mkdirs(env, dir_).ok());
  // 8192 bytes of x carry no SQLite header, so the open fails at its first real access, the switch
  // to WAL mode. The stale side files must go too, or they would sit beside the new database.
  write(db_path_, std::string(8192, 'x'));
  write(db_path_ + "-wal", "stale wal");
  write(db_path_ + "-shm", "stale shm");
  platform::FaultEnv fenv(env);
  // SQLite's own removals of its log and index pass through the Env too; the
  // database itself is removed only by the discard.
  int db_unlinks = 0;
  fenv.set_hook(platform::Op::Unlink, platform::HookPoint::Before,
                [&](const std::string& p) { db_unlinks += p == db_path_; });
  auto s = rebuild_isotope_index(fenv, vault_, dir_);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(isotope_open_result(**s)->count, 0u);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "[IsotopeIndex] corrupted db discarded, rebuilding baseline (free): Failed to set WAL mode: file is not a "
            "database");
  EXPECT_EQ(db_unlinks, 1);
  EXPECT_EQ(sql("PRAGMA integrity_check"), "ok");
}

TEST_F(OpenTest, SecondFailureAfterTheRebuildIsTheAnswer) {
  ASSERT_TRUE(platform::mkdirs(env, dir_).ok());
  write(db_path_, std::string(8192, 'x'));
  platform::FaultEnv fenv(env);
  // With every unlink refused, the corrupt file survives the discard and the second open meets the
  // same bytes. That second error is returned, and there is no loop.
  fenv.inject(platform::Op::Unlink, EACCES, 0, -1);  // nothing can be deleted
  auto s = rebuild_isotope_index(fenv, vault_, dir_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Failed to set WAL mode: file is not a database");
  EXPECT_EQ(lines_.size(), 1u) << "one rebuild, no further attempt";
  // Three calls fit one try each for the database, its -wal and its -shm, so a refusal on one does
  // not stop the next.
  EXPECT_EQ(fenv.calls(platform::Op::Unlink), 3);
}

TEST_F(OpenTest, OtherFailuresLeaveTheFilesAlone) {
  platform::FaultEnv fenv(env);
  fenv.inject(platform::Op::Mkdir, EACCES, 0, -1);
  auto s = rebuild_isotope_index(fenv, vault_, dir_);
  ASSERT_FALSE(s.ok());
  // rfind with position 0 is a starts-with test. The system's own wording between the prefix and
  // the error number (EACCES is 13 on Linux) is left open.
  EXPECT_EQ(s.error().rfind("Failed to mkdir " + dir_ + ": ", 0), 0u) << s.error();
  EXPECT_NE(s.error().find("os error 13"), std::string::npos) << s.error();
  // A mkdir failure is not a corruption text, so nothing may be deleted or logged.
  EXPECT_EQ(fenv.calls(platform::Op::Unlink), 0);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(OpenTest, InstallTakesOverAPoisonedStateLockWithOneLine) {
  open_state();
  // Throwing while the guard is held unwinds through its destructor, and that is what marks the
  // mutex as poisoned.
  try {
    auto g = state_.mu.lock();
    throw 1;
  } catch (int) {
  }
  ASSERT_TRUE(state_.mu.is_poisoned());
  std::string other = tmp_ + "/Other";
  // The folder Other is not created first, so opening must succeed without the vault root on disk.
  auto s = open_isotope_index(env, other, tmp_ + "/data2");
  ASSERT_TRUE(s.ok()) << s.error();
  install_isotope_store(state_, std::move(s).value());
  EXPECT_FALSE(state_.mu.is_poisoned());
  ASSERT_TRUE(state_.store);
  EXPECT_EQ(state_.store->vault_root(), other);
  EXPECT_EQ(lines_, std::vector<std::string>{"[IsotopeIndexStore] Recovering from poisoned mutex"});
}

// The fraction has 0, 3, 6 or 9 digits, whichever is the shortest that loses nothing: 500000000 ns
// gives .500, 123456000 ns gives .123456, and 1 ns needs all nine.
TEST(SealTime, Rfc3339WithTheFewestFractionDigits) {
  EXPECT_EQ(format_seal_time(0, 0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(format_seal_time(1700000000, 500000000), "2023-11-14T22:13:20.500+00:00");
  EXPECT_EQ(format_seal_time(1700000000, 123456000), "2023-11-14T22:13:20.123456+00:00");
  EXPECT_EQ(format_seal_time(1700000000, 1), "2023-11-14T22:13:20.000000001+00:00");
  EXPECT_TRUE(std::regex_match(seal_time_now(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
}

// Starts each test with an open, empty index and two files whose sizes and times are known, so
// stat results can be predicted to the millisecond.
class SeedScanTest : public IsotopeTest {
 protected:
  void SetUp() override {
    IsotopeTest::SetUp();
    open_state();
    a_ = vault_ + "/a.md";
    b_ = vault_ + "/sub/b.md";
    ASSERT_TRUE(platform::mkdirs(env, vault_ + "/sub").ok());
    write(a_, "alpha");
    write(b_, "beta");
    // The index keeps milliseconds: 1700000000 s and 123456789 ns become 1700000000123, with the
    // remaining 456789 ns dropped.
    set_mtime(a_, 1700000000, 123456789);
    set_mtime(b_, 1700000000, 0);
  }
  // On failure the test is marked failed and an empty result returned, so callers never
  // dereference an error.
  IsotopeScanResult scan(const std::vector<std::string>& paths) {
    auto r = isotope_scan(env, state_, paths);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : IsotopeScanResult{};
  }
  std::string a_, b_;
};

TEST_F(SeedScanTest, SeedRecordsRelativeKeysStatAndHash) {
  // The path of a.md is given twice. Seeded counts paths handled, so it is 3, while both
  // occurrences share one key and leave only 2 rows. The absent none.md is the one skipped.
  auto r = isotope_seed(env, state_, {a_, b_, vault_ + "/none.md", vault_ + "/a.md"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(records::to_json(*r), "{\"seeded\":3,\"skipped\":1,\"total\":4}");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM isotope_seen"), "2");
  EXPECT_EQ(sql("SELECT file_size || ',' || file_mtime_ms || ',' || content_hash FROM isotope_seen WHERE file_path = 'a.md'"),
            "5,1700000000123," + platform::sha256_hex("alpha"));
  EXPECT_EQ(sql("SELECT file_path FROM isotope_seen WHERE file_path LIKE 'sub%'"), "sub/b.md");
  EXPECT_FALSE(sql("SELECT value FROM meta WHERE key = 'isotope_index.integrity_seal_v1'").empty());
}

TEST_F(SeedScanTest, ScanSortsEveryPathIntoOneOutcome) {
  ASSERT_TRUE(isotope_seed(env, state_, {a_, b_}).ok());
  // The moved time is what makes the scan read this file at all; the size is still 5 bytes.
  write(a_, "ALPHA");  // same size, new content
  set_mtime(a_, 1700000001, 0);
  set_mtime(b_, 1700000002, 0);  // time moved, bytes unchanged
  std::string c = vault_ + "/c.md";
  write(c, "new");
  // Five paths fall into four outcomes: 2 changed, 1 hash-skipped, 1 stat-skipped and 1 missing.
  // The first c.md is recorded at once, so its repeat already matches by stat. Changed lists the
  // paths as given, not their keys.
  auto r = scan({a_, b_, c, vault_ + "/gone.md", c});
  EXPECT_EQ(r.changed, (std::vector<std::string>{a_, c}));
  EXPECT_EQ(r.hash_skipped, 1u);
  EXPECT_EQ(r.stat_skipped, 1u) << "the second occurrence of c.md";
  EXPECT_EQ(r.missing, 1u);
  // The hash-skipped file took its new time: the next scan skips everything by stat.
  auto again = scan({a_, b_, c});
  EXPECT_TRUE(again.changed.empty());
  EXPECT_EQ(again.stat_skipped, 3u);
}

// An equal size and millisecond time count as unchanged without any hashing, so this edit goes
// unreported. That is the limit of the stat shortcut.
TEST_F(SeedScanTest, SameSizeAndTimeHidesAChange) {
  ASSERT_TRUE(isotope_seed(env, state_, {a_}).ok());
  write(a_, "ALPHA");
  set_mtime(a_, 1700000000, 123456789);
  EXPECT_EQ(scan({a_}).stat_skipped, 1u);
}

TEST_F(SeedScanTest, UnreadableFilesAreSkippedOrMissingAndKeepTheirRows) {
  ASSERT_TRUE(isotope_seed(env, state_, {a_}).ok());
  std::string fifo = vault_ + "/pipe";
  // Opening a FIFO for reading can block until a writer appears, so an ordinary open of this path
  // could hang the run.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::string old = vault_ + "/old.md";
  write(old, "x");
  // A time before 1970 puts a file among the unusable ones, although its bytes can be read.
  set_mtime(old, -100, 0);
  std::string folder = vault_ + "/sub";
  // Without a new time the scan would skip a.md by stat and never reach the refused open.
  set_mtime(a_, 1700000005, 0);
  platform::FaultEnv fenv(env);
  fenv.inject_path(platform::Op::Open, EACCES, "a.md", 0, -1);
  auto seed = isotope_seed(fenv, state_, {fifo, old, folder, a_});
  ASSERT_TRUE(seed.ok());
  EXPECT_EQ(seed->skipped, 4u);
  auto r = isotope_scan(fenv, state_, {fifo, old, folder, a_});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->missing, 4u);
  // The old time is still there instead of 1700000005000, so a failed read leaves the row
  // untouched.
  EXPECT_EQ(sql("SELECT file_mtime_ms FROM isotope_seen WHERE file_path = 'a.md'"), "1700000000123");
}

TEST_F(SeedScanTest, StreamedHashEqualsTheWholeFileDigest) {
  // Sizes around the read block: one short of it, exactly it, and past two blocks.
  for (size_t size : {size_t{256 * 1024 - 1}, size_t{256 * 1024}, size_t{2 * 256 * 1024 + 17}}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    // The letters shift every 1000 bytes, so a block that was dropped, repeated or swapped would
    // change the digest.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    write(a_, content);
    ASSERT_TRUE(isotope_seed(env, state_, {a_}).ok());
    EXPECT_EQ(sql("SELECT content_hash FROM isotope_seen WHERE file_path = 'a.md'"), platform::sha256_hex(content));
    EXPECT_EQ(sql("SELECT file_size FROM isotope_seen WHERE file_path = 'a.md'"), std::to_string(size));
  }
}

// The key is the link's own name, while the hash is that of the target's bytes.
TEST_F(SeedScanTest, LinksAreFollowed) {
  std::string link = vault_ + "/link.md";
  ASSERT_EQ(::symlink(a_.c_str(), link.c_str()), 0);
  auto r = scan({link});
  EXPECT_EQ(r.changed, std::vector<std::string>{link});
  EXPECT_EQ(sql("SELECT content_hash FROM isotope_seen WHERE file_path = 'link.md'"), platform::sha256_hex("alpha"));
}

TEST_F(SeedScanTest, EmptyListsStillWriteTheSeal) {
  sql("DELETE FROM meta WHERE key = 'isotope_index.integrity_seal_v1'");
  auto seed = isotope_seed(env, state_, {});
  ASSERT_TRUE(seed.ok());
  EXPECT_EQ(records::to_json(*seed), "{\"seeded\":0,\"skipped\":0,\"total\":0}");
  std::string first = sql("SELECT value FROM meta WHERE key = 'isotope_index.integrity_seal_v1'");
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(records::to_json(scan({})), "{\"changed\":[],\"stat_skipped\":0,\"hash_skipped\":0,\"missing\":0}");
  EXPECT_EQ(isotope_open_result(*state_.store)->integrity_seal,
            sql("SELECT value FROM meta WHERE key = 'isotope_index.integrity_seal_v1'"));
}

TEST_F(SeedScanTest, KeysOutsideTheRootAndTheRootItself) {
  std::string outside = tmp_ + "/outside.md";
  write(outside, "o");
  ASSERT_TRUE(isotope_seed(env, state_, {outside, vault_ + "/./sub//b.md"}).ok());
  EXPECT_EQ(sql("SELECT COUNT(*) FROM isotope_seen WHERE file_path = '" + outside + "'"), "1");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM isotope_seen WHERE file_path = 'sub/b.md'"), "1");
  // The root itself maps to the empty key, which is accepted as a row like any other.
  ASSERT_TRUE(isotope_record_seen(*state_.store, vault_, 0, 0, "h").ok());
  EXPECT_EQ(sql("SELECT COUNT(*) FROM isotope_seen WHERE file_path = ''"), "1");
}

// Both vaults hold an a.md with the same key. The new store has its own database, so the file
// counts as changed.
TEST_F(SeedScanTest, ASecondVaultKeysAgainstItsOwnRoot) {
  std::string other = tmp_ + "/Other";
  ASSERT_TRUE(platform::mkdirs(env, other).ok());
  write(other + "/a.md", "other");
  auto s = open_isotope_index(env, other, tmp_ + "/data2");
  ASSERT_TRUE(s.ok());
  install_isotope_store(state_, std::move(s).value());
  EXPECT_EQ(state_.store->vault_root(), other);
  EXPECT_EQ(scan({other + "/a.md"}).changed.size(), 1u);
  auto row = isotope_get_row(*state_.store, "a.md");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->content_hash, platform::sha256_hex("other"));
}

TEST_F(SeedScanTest, WriteFailureEndsTheRunWithoutASeal) {
  sql("DELETE FROM meta WHERE key = 'isotope_index.integrity_seal_v1'");
  // The trigger lets a.md through and aborts the insert of sub/b.md. The order of the seed list
  // therefore matters: one row is already stored when the run stops, and the seal, written at the
  // end, is never reached.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON isotope_seen WHEN NEW.file_path = 'sub/b.md' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = isotope_seed(env, state_, {a_, b_});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "record failed: refused");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM isotope_seen"), "1") << "rows written before stay";
  EXPECT_EQ(sql("SELECT COUNT(*) FROM meta WHERE key = 'isotope_index.integrity_seal_v1'"), "0");
}

TEST_F(SeedScanTest, NotOpenedTexts) {
  state_.store.reset();
  // Seed and scan differ in wording on purpose of the assertion: each text is compared whole. The
  // escapes are the UTF-8 bytes of a dash, and the space after the last one ends it, since the c
  // of "call" would otherwise be read as another hex digit.
  EXPECT_EQ(isotope_seed(env, state_, {a_}).error(),
            "Isotope index not opened \xE2\x80\x94 call isotope_index_open_vault first");
  EXPECT_EQ(isotope_scan(env, state_, {a_}).error(), "Isotope index not opened");
}

TEST_F(SeedScanTest, PoisonedStateLockIsTakenOver) {
  try {
    auto g = state_.mu.lock();
    throw 1;
  } catch (int) {
  }
  ASSERT_TRUE(state_.mu.is_poisoned());
  // The scan must both work and clear the poison flag, so one failed holder does not block later
  // commands.
  EXPECT_TRUE(isotope_scan(env, state_, {a_}).ok());
  EXPECT_FALSE(state_.mu.is_poisoned());
}

}  // namespace
}  // namespace sv::isotope_index::testing
