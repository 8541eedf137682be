// Crash safety of write, append and patch: a child process is killed with
// SIGKILL at each step boundary of staging and publication (the compiled-in
// fault points); afterwards the target holds exactly its old or its new bytes
// (or is absent after a killed creation), nothing visible was left beside it,
// and the next mutation succeeds.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>

#include "platform/fault_env.hpp"
#include "vault_capabilities/mutation.hpp"
#include "vault_capabilities/mutations.hpp"
#include "vault_capabilities/revisions.hpp"
#include "vault_fixture.hpp"

namespace sv::vault_capabilities {
namespace {

using testing_support::FixtureVault;
using testing_support::outcome;

// The Env of the mutations; the child swaps in a FaultEnv that crashes at a point.
platform::Env* g_env = &platform::default_env();
// Looking g_env up on each call lets the stored mutations use the crashing Env once the child
// swaps it in. The fork gave the child its own copy of the pointer, so the parent keeps the
// default one.
platform::Env& env() { return *g_env; }

// Any failed read gives nullopt, so a missing file and an unreadable one look the same to the
// callers.
std::optional<std::string> read(const std::string& path) {
  auto r = platform::read_file(env(), path, 1u << 24);
  if (!r) return std::nullopt;
  return *r;
}

// Names are sorted because a directory lists them in no fixed order. A folder that cannot be
// listed gives an empty result, which still fails the comparison below, as other.txt is expected
// in each case.
std::vector<std::string> visible_names(const std::string& dir) {
  platform::OpenFlags flags;
  flags.directory = true;
  auto fd = env().open(platform::kCwd, dir, flags);
  std::vector<std::string> out;
  if (!fd) return out;
  auto listing = env().list_dir(fd->get());
  if (!listing) return out;
  for (const auto& e : *listing) {
    if (e.name.front() != '.') out.push_back(e.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Mutation {
  const char* name;
  std::optional<std::string> old_bytes;  // none: the target does not exist yet
  std::string new_bytes;
  // Runs the mutation on the Vault; answers "ok" or the error.
  std::function<std::string(const std::string& root)> run;
};

// The lambdas capture by value because they outlive this function; a reference to `rev` or `ctx`
// would dangle. new_bytes must be exactly what `run` produces: the patch turns "old line\n" into
// "new line\n".
std::vector<Mutation> mutations() {
  ResidentRootsContext none{};
  auto ctx = [](const std::string& root) { return ResidentRootsContext{root, {}}; };
  const std::string old_text = "old line\n";
  const std::string rev = format_sha256_revision(old_text);
  return {
      {"write create_new", std::nullopt, "fresh note\n",
       [=](const std::string& root) {
         return outcome(vault_write(env(), {"Notes/t.md", "fresh note\n", "create_new", std::nullopt, {"master"}},
                                    root, ctx(root)));
       }},
      {"write replace_existing", old_text, "replacement\n",
       [=](const std::string& root) {
         return outcome(vault_write(env(), {"Notes/t.md", "replacement\n", "replace_existing", rev, {"master"}}, root,
                                    ctx(root)));
       }},
      {"append append_existing", old_text, old_text + "more\n",
       [=](const std::string& root) {
         return outcome(
             vault_append(env(), {"Notes/t.md", "more\n", "append_existing", rev, {"master"}}, root, ctx(root)));
       }},
      {"append create_new", std::nullopt, "first\n",
       [=](const std::string& root) {
         return outcome(
             vault_append(env(), {"Notes/t.md", "first\n", "create_new", std::nullopt, {"master"}}, root, ctx(root)));
       }},
      {"patch", old_text, "new line\n",
       [=](const std::string& root) {
         return outcome(vault_patch(env(), {"Notes/t.md", {{"old", "new", 1}}, rev, {"master"}}, root, ctx(root)));
       }},
  };
}

TEST(VaultMutationCrash, KilledAtEveryStepLeavesOldOrNewBytes) {
  const std::string_view points[] = {kFaultStagedCreated, kFaultMidWrite, kFaultStagedSynced, kFaultRenamed,
                                     kFaultFolderSynced};
  for (const Mutation& m : mutations()) {
    for (size_t i = 0; i < std::size(points); ++i) {
      // The rename is the moment of publication. Killed at the first three points, the patch case
      // must leave "old line\n"; killed at the last two, "new line\n". A new fault point has to be
      // placed on the right side here.
      const bool published = points[i] == kFaultRenamed || points[i] == kFaultFolderSynced;
      SCOPED_TRACE(std::string(m.name) + " killed at " + std::string(points[i]));
      FixtureVault v;
      v.dir("Notes");
      v.file("Notes/other.txt", "x");
      // A creation case leaves the target absent, and after an early kill it must still be absent.
      if (m.old_bytes) v.file("Notes/t.md", *m.old_bytes);
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // The child ends by SIGKILL or _exit, neither of which runs destructors, so it never tears
        // down the Vault that the parent goes on to inspect.
        static platform::FaultEnv crash(platform::default_env());
        crash.kill_at(std::string(points[i]));
        g_env = &crash;
        std::string r = m.run(v.root());
        ::_exit(r == "ok" ? 3 : 4);  // reaching here means the point was never hit
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // Exit 3 means the mutation finished without meeting the point, and exit 4 that it failed
      // before reaching it.
      ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      EXPECT_EQ(WTERMSIG(status), SIGKILL);

      auto now = read(v.abs("Notes/t.md"));
      EXPECT_EQ(now, published ? std::optional<std::string>(m.new_bytes) : m.old_bytes);
      // A staged file left by the kill has a hidden name, so it does not count here.
      std::vector<std::string> expected = {"other.txt"};
      if (now) expected.push_back("t.md");
      EXPECT_EQ(visible_names(v.abs("Notes")), expected);

      // The next mutation works on whatever the crash left.
      ResidentRootsContext ctx{v.root(), {}};
      // The mode follows from what was found: a surviving file is replaced using the revision of
      // its actual bytes, and an absent one is created. Both must work beside the leftovers of the
      // crash.
      auto next = now ? vault_write(env(), {"Notes/t.md", "after\n", "replace_existing", format_sha256_revision(*now),
                                            {"master"}},
                                    v.root(), ctx)
                      : vault_write(env(), {"Notes/t.md", "after\n", "create_new", std::nullopt, {"master"}}, v.root(),
                                    ctx);
      EXPECT_EQ(outcome(next), "ok");
      EXPECT_EQ(read(v.abs("Notes/t.md")), std::optional<std::string>("after\n"));
    }
  }
}

// The counterpart of visible_names, for finding staged files. An unreadable folder gives an empty
// list, which the count of four below would catch.
std::vector<std::string> hidden_names(const std::string& dir) {
  platform::OpenFlags flags;
  flags.directory = true;
  auto fd = env().open(platform::kCwd, dir, flags);
  std::vector<std::string> out;
  if (!fd) return out;
  auto listing = env().list_dir(fd->get());
  if (!listing) return out;
  for (const auto& e : *listing) {
    if (e.name.front() == '.') out.push_back(e.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Writes killed mid-write, again and again, leave their staged files; the first
// mutation of the Vault by a later process removes those once they are an hour
// old, and nothing that only looks like them.
TEST(VaultMutationCrash, TheNextProcessSweepsOnlyItsOwnStaleTemporaryFiles) {
  FixtureVault v;
  const std::string old_text = "old line\n";
  v.file("Notes/t.md", old_text);
  const std::string rev = format_sha256_revision(old_text);
  // Each round dies before the rename, so t.md keeps its bytes and the same `rev` stays valid for
  // all four.
  for (int round = 0; round < 4; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      static platform::FaultEnv crash(platform::default_env());
      crash.kill_at(std::string(kFaultMidWrite));
      g_env = &crash;
      ResidentRootsContext ctx{v.root(), {}};
      (void)vault_write(env(), {"Notes/t.md", "replacement\n", "replace_existing", rev, {"master"}}, v.root(), ctx);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  const std::vector<std::string> staged = hidden_names(v.abs("Notes"));
  // Four files show that each round staged under a name of its own, and that no later child
  // removed the still fresh files of an earlier one.
  ASSERT_EQ(staged.size(), 4u);
  // Two hours is well past the one-hour age. The int64_t factor matters: 7200 * 1000000000 is
  // 7.2e12, too large for a 32-bit int.
  const int64_t two_hours_ago =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() - int64_t{7200} * 1000000000;
  for (const auto& name : staged) v.set_mtime_ns("Notes/" + name, two_hours_ago);

  const std::string uuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  // These are all old enough to go, so only their names protect them: no valid UUID, an extra
  // ending, no leading dot, no target name before the marker, or another kind of file.
  const std::vector<std::string> old_kept = {
      "Notes/.t.md.sarvoketra-not-a-uuid-at-all-but-thirty-six.tmp",
      "Notes/.t.md.sarvoketra-" + uuid + ".tmp.bak",
      "Notes/t.md.sarvoketra-" + uuid + ".tmp",
      "Notes/.sarvoketra-" + uuid + ".tmp",
      "Notes/.recovery-receipt-" + uuid + ".json",
  };
  for (const auto& rel : old_kept) {
    v.file(rel, "mine");
    v.set_mtime_ns(rel, two_hours_ago);
  }
  v.dir("Notes/.d.md.sarvoketra-" + uuid + ".tmp");
  // Its name fits the pattern, so its fresh time is all that keeps it.
  v.file("Notes/.fresh.md.sarvoketra-" + uuid + ".tmp", "a live writer's");
  // These lie outside Notes, where the next write happens, so the sweep has to cover the whole
  // Vault. They also show two further name forms that it removes.
  const std::vector<std::string> old_swept = {"Deep/er/.x.md.facet-" + uuid + ".tmp",
                                              ".sarvoketra_sys/.recovery-journal-" + uuid + ".tmp"};
  for (const auto& rel : old_swept) {
    v.file(rel, "debris");
    v.set_mtime_ns(rel, two_hours_ago);
  }

  ResidentRootsContext ctx{v.root(), {}};
  // This is the parent's first mutation of the Vault, since the earlier writes ran in children.
  // Another mutation put before the files are aged could use up the sweep. It creates u.md, so
  // t.md is not touched by it.
  EXPECT_EQ(outcome(vault_write(env(), {"Notes/u.md", "next\n", "create_new", std::nullopt, {"master"}}, v.root(), ctx)),
            "ok");
  for (const auto& name : staged) EXPECT_FALSE(read(v.abs("Notes/" + name))) << name;
  for (const auto& rel : old_swept) EXPECT_FALSE(read(v.abs(rel))) << rel;
  for (const auto& rel : old_kept) EXPECT_EQ(read(v.abs(rel)), std::optional<std::string>("mine")) << rel;
  EXPECT_EQ(read(v.abs("Notes/.fresh.md.sarvoketra-" + uuid + ".tmp")), std::optional<std::string>("a live writer's"));
  // A directory cannot be checked by reading its bytes, so stat confirms that it is still there.
  auto folder = env().stat(platform::kCwd, v.abs("Notes/.d.md.sarvoketra-" + uuid + ".tmp"), false);
  EXPECT_TRUE(folder && folder->type == platform::FileType::Directory);
  // Neither the four killed writes nor the sweep changed the target.
  EXPECT_EQ(read(v.abs("Notes/t.md")), std::optional<std::string>(old_text));
}

}  // namespace
}  // namespace sv::vault_capabilities
