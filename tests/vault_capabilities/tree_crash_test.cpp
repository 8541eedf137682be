// Crash matrix of copy, move and rename: a child process is killed with SIGKILL
// at each receipt state, each staged file and each publication step. Afterwards
// a copy is absent or complete and equal to its source, a moved or renamed
// entry is at exactly one of its two paths, every receipt parses, and after the
// next copy no staging entry remains and every copy receipt is final.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <set>

#include "platform/fault_env.hpp"
#include "vault_capabilities/mutations.hpp"
#include "vault_capabilities/recovery.hpp"
#include "tree_support.hpp"

namespace sv::vault_capabilities {
namespace {

using namespace testing_support;

bool exists(const std::string& path) { return tenv().stat(platform::kCwd, path, false).ok(); }

std::string snapshot_of(const FixtureVault& v, const std::string& folder, const std::string& name) {
  platform::Fd fd = open_dir(v.abs(folder));
  auto s = copy_snapshot_revision(tenv(), fd.get(), name, std::nullopt);
  return s ? s->revision : "error: " + s.error().message;
}

bool all_receipts_parse(const FixtureVault& v) {
  for (const char* word : {"copy", "move", "rename"}) {
    for (const auto& name : names_in(recovery_dir(v, word))) {
      if (name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
      auto bytes = platform::read_file(tenv(), recovery_dir(v, word) + "/" + name, 1 << 20);
      if (!bytes || !json::parse(*bytes)) return false;
    }
  }
  return true;
}

// Runs `op` in a child that kills itself at `point`; true when it was killed.
bool killed_at(const std::string& point, const std::function<bool()>& op) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    static platform::FaultEnv crash(platform::default_env());
    crash.kill_at(point);
    tenv_slot() = &crash;
    ::_exit(op() ? 3 : 4);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

void fill(const FixtureVault& v) {
  v.dir("Notes");
  v.file("Notes/a.txt", "alpha");
  v.dir("Notes/Tree/sub");
  v.file("Notes/Tree/one.bin", std::string(200000, 'o'));
  v.file("Notes/Tree/sub/two.bin", "two");
  v.dir("Dest");
}

// The next copy resolves whatever the crash left: no staging, final receipts.
void expect_backlog_settles(const FixtureVault& v, const ResidentRootsContext& ctx) {
  auto next = vault_copy(tenv(), copy_req(v, "Notes/a.txt", "Notes", ctx, "create_unique"), v.root(), ctx);
  EXPECT_EQ(outcome(next), "ok");
  for (const auto& name : names_in(v.abs("Dest"), true)) {
    EXPECT_NE(name.rfind(".sarvoketra-copy-", 0), 0u) << "staging left: " << name;
  }
  for (const auto& r : receipts(v, "copy")) {
    std::string s = state_of(r);
    EXPECT_TRUE(s != "prepared" && s != "staging_verified" && s != "staging_cleanup_deferred") << s;
  }
}

TEST(TreeMutationCrash, CopyIsAbsentOrCompleteAfterEveryKill) {
  const std::vector<std::string> points = {
      std::string(kFaultReceiptStaged),  std::string(kFaultReceiptCreated), copy_staged_file_point(1),
      copy_staged_file_point(2),         std::string(kFaultJournalStaged),  receipt_updated_point("staging_verified"),
      std::string(kFaultTreeRenamed),    std::string(kFaultTreeRenameSynced),
      receipt_updated_point("filesystem_copied_projections_pending")};
  for (const char* source : {"Notes/Tree", "Notes/a.txt"}) {
    const bool folder = std::string(source) == "Notes/Tree";
    for (const auto& point : points) {
      if (!folder && point == copy_staged_file_point(2)) continue;
      SCOPED_TRACE(std::string(source) + " killed at " + point);
      FixtureVault v;
      fill(v);
      ResidentRootsContext ctx{v.root(), {}};
      auto req = copy_req(v, source, "Dest", ctx);
      ASSERT_TRUE(killed_at(point, [&] { return vault_copy(tenv(), req, v.root(), ctx).ok(); }));
      const std::string name = folder ? "Tree" : "a.txt";
      if (exists(v.abs("Dest/" + name))) {
        EXPECT_EQ(snapshot_of(v, "Dest", name), snapshot_of(v, "Notes", name));
      }
      EXPECT_EQ(names_in(v.abs("Dest")).size(), exists(v.abs("Dest/" + name)) ? 1u : 0u);
      EXPECT_TRUE(all_receipts_parse(v));
      expect_backlog_settles(v, ctx);
    }
  }
}

// The lock files of copies killed after their receipt was final, or before it
// was written, go at the next process's first mutation once aged; the lock of
// a receipt the backlog still owns, a lock a copy holds, a fresh one and
// look-alikes stay.
TEST(TreeMutationCrash, TheNextProcessSweepsTheLocksOfFinishedCopies) {
  FixtureVault v;
  fill(v);
  ResidentRootsContext ctx{v.root(), {}};
  const std::string dir = recovery_dir(v, "copy");
  auto locks = [&] {
    std::set<std::string> out;
    for (const auto& name : names_in(dir)) {
      if (name.size() > 5 && name.substr(name.size() - 5) == ".lock") out.insert(name);
    }
    return out;
  };
  // Killed at each point in turn; the lock each kill left behind.
  auto new_lock = [&](const std::string& point) {
    auto before = locks();
    auto req = copy_req(v, "Notes/a.txt", "Dest", ctx, "create_unique");
    EXPECT_TRUE(killed_at(point, [&] { return vault_copy(tenv(), req, v.root(), ctx).ok(); })) << point;
    std::string found;
    for (const auto& name : locks()) {
      if (before.count(name) == 0) found = name;
    }
    EXPECT_FALSE(found.empty()) << point;
    return found;
  };
  const std::string finished = new_lock(receipt_updated_point("filesystem_copied_projections_pending"));
  const std::string unwritten = new_lock(std::string(kFaultReceiptStaged));
  const std::string pending = new_lock(std::string(kFaultReceiptCreated));
  ASSERT_EQ(locks().size(), 3u);

  const int64_t two_hours_ago =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() - int64_t{7200} * 1000000000;
  const std::string uuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  const std::string held = "1f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9.lock";
  const std::string rel = ".sarvoketra_sys/foundry-recovery/copy/";
  const std::vector<std::string> kept = {rel + held, rel + "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.lock",
                                         rel + uuid + ".lock.bak", rel + uuid + "x.lock", "Notes/" + uuid + ".lock"};
  for (const auto& name : kept) v.file(name, "mine");
  for (const auto& name : {finished, unwritten, pending}) v.set_mtime_ns(rel + name, two_hours_ago);
  for (const auto& name : kept) v.set_mtime_ns(name, two_hours_ago);
  const std::string fresh = "2f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9.lock";
  v.file(rel + fresh, "");
  platform::OpenFlags rw;
  rw.mode = platform::OpenMode::ReadWrite;
  auto holder = tenv().open(platform::kCwd, v.abs(rel + held), rw);
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(tenv().lock(holder->get(), platform::LockKind::Exclusive, true).ok());

  EXPECT_EQ(outcome(vault_write(tenv(), {"Notes/u.md", "next\n", "create_new", std::nullopt, {"master"}}, v.root(), ctx)),
            "ok");
  EXPECT_FALSE(exists(dir + "/" + finished));
  EXPECT_FALSE(exists(dir + "/" + unwritten));
  EXPECT_TRUE(exists(dir + "/" + pending));
  EXPECT_TRUE(exists(dir + "/" + fresh));
  for (const auto& name : kept) EXPECT_TRUE(exists(v.abs(name))) << name;
  // The backlog then settles the pending receipt and takes its lock away.
  expect_backlog_settles(v, ctx);
  EXPECT_FALSE(exists(dir + "/" + pending));
}

TEST(TreeMutationCrash, MovedOrRenamedEntryIsAtExactlyOnePath) {
  struct Op {
    const char* name;
    const char* final_state;
    std::string old_path;
    std::string new_path;
    std::function<bool(const FixtureVault&, const ResidentRootsContext&)> run;
  };
  const std::vector<Op> ops = {
      {"move", "filesystem_moved_projections_pending", "Notes/Tree", "Dest/Tree",
       [](const FixtureVault& v, const ResidentRootsContext& ctx) {
         return vault_move(tenv(), move_req(v, "Notes/Tree", "Dest", ctx), v.root(), ctx).ok();
       }},
      {"rename", "filesystem_renamed_projections_pending", "Notes/a.txt", "Notes/b.txt",
       [](const FixtureVault& v, const ResidentRootsContext& ctx) {
         return vault_rename(tenv(), rename_req(v, "Notes/a.txt", "b.txt"), v.root(), ctx).ok();
       }},
  };
  for (const auto& op : ops) {
    const std::vector<std::string> points = {std::string(kFaultReceiptStaged),   std::string(kFaultReceiptCreated),
                                             std::string(kFaultTreeRenamed),     std::string(kFaultTreeRenameSynced),
                                             std::string(kFaultJournalStaged), receipt_updated_point(op.final_state)};
    for (const auto& point : points) {
      SCOPED_TRACE(std::string(op.name) + " killed at " + point);
      FixtureVault v;
      fill(v);
      ResidentRootsContext ctx{v.root(), {}};
      ASSERT_TRUE(killed_at(point, [&] { return op.run(v, ctx); }));
      EXPECT_NE(exists(v.abs(op.old_path)), exists(v.abs(op.new_path)));
      EXPECT_TRUE(all_receipts_parse(v));
      for (const auto& r : receipts(v, op.name)) {
        std::string s = state_of(r);
        EXPECT_TRUE(s == "prepared" || s == op.final_state) << s;
      }
    }
  }
}

}  // namespace
}  // namespace sv::vault_capabilities
