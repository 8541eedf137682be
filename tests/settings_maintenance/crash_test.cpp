// Crash safety of the receipt store: a child process is killed with SIGKILL
// after each file step (open, write, sync, rename) of the first initialisation
// and of a commit, through the platform's fault seam. Reopening then always
// succeeds as the recovery table says, keeps the installation id once its
// manifest was published, and loses no commit whose rename was reached.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "maintenance_fixture.hpp"
#include "platform/fault_env.hpp"

namespace sv::settings_maintenance {
namespace {

using namespace testing_support;
using platform::FaultEnv;
using platform::HookPoint;
using platform::Op;

struct Step {
  int index = 0;         // events seen so far
  int kill_at = 0;       // the event that ends the process
  int renames_seen = 0;  // renames completed before the kill
};

// Runs `work` in a child whose FaultEnv kills it after the `kill_at`-th file
// step. Answers true when the child was killed, false when it finished first.
bool run_killed_at(int kill_at, const std::function<void(platform::Env&)>& work, int* renames_before_kill) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  EXPECT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    FaultEnv faults(platform::default_env());
    auto step = std::make_shared<Step>();
    step->kill_at = kill_at;
    for (Op op : {Op::Open, Op::Write, Op::Fsync, Op::Rename}) {
      faults.set_hook(op, HookPoint::After, [step, op, w = fds[1]](const std::string&) {
        if (op == Op::Rename) ++step->renames_seen;
        if (++step->index == step->kill_at) {
          char n = static_cast<char>(step->renames_seen);
          (void)!::write(w, &n, 1);
          ::kill(::getpid(), SIGKILL);
        }
      });
    }
    work(faults);
    ::_exit(0);
  }
  ::close(fds[1]);
  char n = 0;
  *renames_before_kill = ::read(fds[0], &n, 1) == 1 ? n : -1;
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::optional<std::string> manifest_id(const std::string& folder) {
  auto m = load_installation_manifest(env(), folder + "/installation.v1.json");
  if (!m) return std::nullopt;
  return m->installation_authority_id;
}

TEST(ReceiptStoreCrash, KilledDuringInitialisation) {
  int killed = 0;
  for (int k = 1;; ++k) {
    SCOPED_TRACE("killed after step " + std::to_string(k));
    TempFolder tmp;
    const std::string folder = tmp / "maintenance";
    ASSERT_TRUE(ensure_store_folder(env(), folder).ok());
    int renames = 0;
    if (!run_killed_at(k, [&](platform::Env& e) { (void)open_receipt_store(e, folder); }, &renames)) break;
    ++killed;
    const auto published_id = manifest_id(folder);
    auto reopened = open_receipt_store(env(), folder);
    ASSERT_TRUE(reopened.ok()) << reopened.error();
    if (published_id) {
      EXPECT_EQ(reopened->installation_authority_id, *published_id);
    }
    EXPECT_EQ(reopened->envelope, empty_receipt_envelope(reopened->installation_authority_id));
    auto m = load_installation_manifest(env(), folder + "/installation.v1.json");
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->receipt_store_state, ReceiptStoreState::Initialized);
  }
  EXPECT_GE(killed, 12);  // three publications of at least four steps each
}

TEST(ReceiptStoreCrash, KilledDuringCommit) {
  int killed = 0;
  for (int k = 1;; ++k) {
    SCOPED_TRACE("killed after step " + std::to_string(k));
    TempFolder tmp;
    const std::string data = tmp / "data";
    const AppDataDirFn app_data = [data]() -> Result<std::string, std::string> { return data; };
    std::string id;
    {
      SettingsMaintenanceState s;
      ASSERT_TRUE(acquire_maintenance_owner(env(), s, "main", kEpochA, app_data).ok());
      id = s.owner->installation_authority_id;
      ASSERT_TRUE(commit_maintenance_receipts(env(), s, "main", kEpochA, 0, envelope({queued(1, 1)}, 1, 2, id)).ok());
    }
    const auto next = envelope({moved(queued(1, 1), "running", 2), queued(2, 3)}, 2, 4, id);
    int renames = 0;
    const bool was_killed = run_killed_at(
        k,
        [&](platform::Env& e) {
          SettingsMaintenanceState s;
          if (!acquire_maintenance_owner(platform::default_env(), s, "main", kEpochA, app_data).ok()) ::_exit(5);
          if (!commit_maintenance_receipts(e, s, "main", kEpochA, 1, next).ok()) ::_exit(6);
        },
        &renames);
    if (!was_killed) break;
    ++killed;
    SettingsMaintenanceState after;
    auto answer = acquire_maintenance_owner(env(), after, "main", kEpochB, app_data);
    ASSERT_TRUE(answer.ok()) << answer.error();
    auto stored = load_receipt_envelope(env(), data + "/settings/maintenance/receipts.v1.json", id);
    ASSERT_TRUE(stored.ok());
    if (renames > 0) {
      EXPECT_EQ(*stored, next);  // the rename was reached: the commit is kept
    } else {
      EXPECT_TRUE(stored->revision == 1 || *stored == next) << stored->revision;
    }
  }
  EXPECT_GE(killed, 5);
}

}  // namespace
}  // namespace sv::settings_maintenance
