// A child process is killed at every file-system step of each foundation
// publication; afterwards every published file is either its old or its new
// version, whole and parseable, never empty or torn.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "facet_foundation/sanctum_registry.hpp"
#include "facet_foundation/vault_identity.hpp"
#include "platform/fault_env.hpp"
#include "platform/fixture.hpp"

namespace sv {
namespace {

using platform::testing_support::contents;
using platform::testing_support::TempFolder;

// Runs `work` in a child that dies just before its n-th Env call; true when the
// child finished without reaching that call.
bool run_until_step(int n, const std::function<void(platform::Env&)>& work) {
  // The child works on a copy of the parent's memory, so only what it did to the files is visible
  // to the checks afterwards.
  pid_t pid = fork();
  if (pid == 0) {
    platform::FaultEnv fault(platform::default_env());
    int calls = 0;
    // One counter is shared by the hooks of all operations, so n counts Env calls of every kind in
    // the order they happen.
    for (int op = 0; op < static_cast<int>(platform::kOpCount); ++op) {
      fault.set_hook(static_cast<platform::Op>(op), platform::HookPoint::Before, [&](const std::string&) {
        // _exit runs no destructors and no cleanup code, so temporaries and half-finished steps
        // stay on disk as after a kill.
        if (++calls == n) _exit(9);
      });
    }
    work(fault);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal also counts as unfinished, so the caller goes on to the next step.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Repeats reset, interrupted work and check with a growing n. Work that makes 12 calls is killed
// for n = 1 to 12 and completes at n = 13; that complete run is checked too before the loop ends.
// The bound of 400 turns work that never completes into a failure.
template <class Check>
void kill_at_every_step(const std::function<void(platform::Env&)>& reset, const std::function<void(platform::Env&)>& work,
                        Check check) {
  for (int n = 1; n < 400; ++n) {
    reset(platform::default_env());
    bool finished = run_until_step(n, work);
    check(n);
    if (finished) return;
  }
  ADD_FAILURE() << "the publication never finished";
}

// Judges wholeness by shape: the first "}" followed by a newline must be the very end of the text,
// so a cut-off file or one with data after its end does not pass. The size test comes first, which
// keeps back() off an empty string.
bool parses_identity(const std::optional<std::string>& text) {
  return text && text->size() > 10 && text->back() == '\n' && text->find("\"vault_id\"") != std::string::npos &&
         text->find("}\n") == text->size() - 2;
}

TEST(CrashSafety, IdentityAndClaimAreAbsentOrWhole) {
  TempFolder tmp;
  const std::string root = tmp / "V";
  const std::string app = tmp / "app";
  kill_at_every_step(
      [&](platform::Env& env) {
        (void)platform::remove_tree(env, root);
        (void)platform::remove_tree(env, app);
        ASSERT_TRUE(platform::mkdirs(env, root).ok());
      },
      [&](platform::Env& env) { (void)resolve_vault_identity(env, root, app); },
      [&](int n) {
        auto identity = contents(root + "/.sarvoketra/vault.json");
        if (identity) {
          EXPECT_TRUE(parses_identity(identity)) << "step " << n << ": " << *identity;
        }
        auto ids = platform::testing_support::names_in(app + "/vaults");
        for (const auto& id : ids) {
          // Names with a leading dot are not taken for vault folders and are left out of the claim
          // check.
          if (id.front() == '.') continue;
          auto claim = contents(app + "/vaults/" + id + "/.vault-root.json");
          if (claim) {
            EXPECT_NE(claim->find("\"vault_path\""), std::string::npos) << "step " << n;
          }
        }
        // Whatever was left, the next resolution succeeds.
        EXPECT_TRUE(resolve_vault_identity(platform::default_env(), root, app).ok()) << "step " << n;
      });
}

TEST(CrashSafety, MarkerAndRegistryAreOldOrNew) {
  TempFolder tmp;
  const std::string vault = tmp.path();
  const std::string registry_file = vault + "/.sarvoketra/sanctum_registry.json";
  // The two versions differ in their ids, so the loaded ids alone tell which one is on disk.
  const SanctumRegistry old_registry{1, {"/old"}, {"old"}};
  const SanctumRegistry new_registry{1, {"/new", "/newer"}, {"new"}};
  kill_at_every_step(
      [&](platform::Env& env) { ASSERT_TRUE(save_sanctum_registry(env, vault, old_registry).ok()); },
      [&](platform::Env& env) { (void)save_sanctum_registry(env, vault, new_registry); },
      [&](int n) {
        auto r = load_sanctum_registry(platform::default_env(), vault);
        ASSERT_TRUE(r.ok()) << "step " << n << ": " << r.error();
        EXPECT_TRUE(r->sanctum_ids == old_registry.sanctum_ids || r->sanctum_ids == new_registry.sanctum_ids);
        EXPECT_TRUE(ensure_sanctum_registry(platform::default_env(), vault).ok());
      });

  const std::string dir = tmp / "p";
  kill_at_every_step(
      [&](platform::Env& env) {
        (void)platform::remove_tree(env, dir);
        ASSERT_TRUE(platform::mkdirs(env, dir).ok());
      },
      [&](platform::Env& env) { (void)write_sanctum_marker(env, dir); },
      [&](int n) {
        // The read has to succeed even when the child died before any marker existed; only an
        // error fails the step.
        auto m = read_sanctum_marker(platform::default_env(), dir);
        ASSERT_TRUE(m.ok()) << "step " << n << ": " << m.error();
        // A later write succeeds over whatever the crash left (a stale temporary included).
        EXPECT_TRUE(write_sanctum_marker(platform::default_env(), dir).ok()) << "step " << n;
      });
}

}  // namespace
}  // namespace sv
