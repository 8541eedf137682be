// Crash safety of the receipt store: a child process kills itself with SIGKILL
// at each step boundary (staged file created, written, synced, renamed, folder
// synced) of every publication of the first initialisation and of a commit,
// through the platform's fault seam. Reopening then always succeeds as the
// recovery table says, keeps the installation id once its manifest was
// published, and loses no commit whose rename was reached.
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

const std::string_view kPoints[] = {kPointStagedCreated, kPointStagedWritten, kPointStagedSynced, kPointRenamed,
                                    kPointFolderSynced};

// Runs `work` in a child that kills itself at the `occurrence`-th time it
// reaches `point`. Answers true when the child was killed there.
bool killed_at(std::string_view point, int occurrence, const std::function<void(platform::Env&)>& work) {
  pid_t pid = ::fork();
  EXPECT_GE(pid, 0);
  if (pid == 0) {
    platform::FaultEnv faults(platform::default_env());
    int seen = 0;
    faults.set_point_hook([&](std::string_view reached) {
      if (reached == point && ++seen == occurrence) std::raise(SIGKILL);
    });
    work(faults);
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::optional<std::string> manifest_id(const std::string& folder) {
  auto m = load_installation_manifest(env(), folder + "/installation.v1.json");
  if (!m) return std::nullopt;
  return m->installation_authority_id;
}

// Three publications: the manifest "initializing", the empty envelope, the
// manifest "initialized".
TEST(ReceiptStoreCrash, KilledDuringInitialisation) {
  int killed = 0;
  for (int publication = 1; publication <= 4; ++publication) {
    for (std::string_view point : kPoints) {
      SCOPED_TRACE("publication " + std::to_string(publication) + " at " + std::string(point));
      TempFolder tmp;
      const std::string folder = tmp / "maintenance";
      ASSERT_TRUE(ensure_store_folder(env(), folder).ok());
      if (!killed_at(point, publication, [&](platform::Env& e) { (void)open_receipt_store(e, folder); })) {
        EXPECT_EQ(publication, 4);  // only three publications to kill
        continue;
      }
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
  }
  EXPECT_EQ(killed, 15);
}

TEST(ReceiptStoreCrash, KilledDuringCommit) {
  for (std::string_view point : kPoints) {
    SCOPED_TRACE(std::string(point));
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
    const auto before = envelope({queued(1, 1)}, 1, 2, id);
    const auto next = envelope({moved(queued(1, 1), "running", 2), queued(2, 3)}, 2, 4, id);
    ASSERT_TRUE(killed_at(point, 1, [&](platform::Env& e) {
      SettingsMaintenanceState s;
      if (!acquire_maintenance_owner(platform::default_env(), s, "main", kEpochA, app_data).ok()) ::_exit(5);
      (void)commit_maintenance_receipts(e, s, "main", kEpochA, 1, next);
    }));
    // The next runtime takes the store over; the commit is there once its rename was reached.
    SettingsMaintenanceState after;
    auto answer = acquire_maintenance_owner(env(), after, "main", kEpochB, app_data);
    ASSERT_TRUE(answer.ok()) << answer.error();
    auto stored = load_receipt_envelope(env(), data + "/settings/maintenance/receipts.v1.json", id);
    ASSERT_TRUE(stored.ok());
    const bool renamed = point == kPointRenamed || point == kPointFolderSynced;
    EXPECT_EQ(*stored, renamed ? next : before);
  }
}

}  // namespace
}  // namespace sv::settings_maintenance
