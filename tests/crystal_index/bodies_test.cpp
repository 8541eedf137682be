// Command bodies called directly with their shared states: the poisoned state
// lock, the recovery line of the open, and a failed open keeping the store.
#include <gtest/gtest.h>

#include <any>
#include <future>
#include <stdexcept>

#include "sanctum/sanctum_state.hpp"
#include "crystal_index/commands.hpp"
#include "crystal_index/crystal_index_state.hpp"
#include "fixture.hpp"
#include "platform/log.hpp"

namespace sv::crystal_index {
namespace {

using testing_support::crystal_text;
using testing_support::TempVault;

// Calls the registered command bodies without the dispatcher. Each run builds a descriptor and an
// invocation over the fixture's state registry, then waits on a promise, so immediate and deferred
// replies look the same to a test. The test and the registry share one index state, which lets a
// test poison its lock or compare its store pointer between calls. A successful open has to come
// before a build or a health request.
class DataDirApp : public dispatch::App {
 public:
  explicit DataDirApp(std::string dir) : dir_(std::move(dir)) {}
  Result<std::string, std::string> app_data_dir() const override { return dir_; }

 private:
  std::string dir_;
};

class CrystalBodies : public ::testing::Test {
 protected:
  // app_ takes its folder from v_, so v_ must stay declared before it.
  CrystalBodies() : app_(v_.base() + "/appdata"), rt_(2) {
    register_crystal_index_commands(bodies_);
    // EXPECT is used because a fatal ASSERT cannot be used in a constructor.
    EXPECT_TRUE(states_.manage(state_, "CrystalIndexState").ok());
    EXPECT_TRUE(states_.manage(std::make_shared<CfpSanctumState>(), "CfpSanctumState").ok());
  }
  dispatch::Reply run(std::string_view name, std::vector<std::pair<std::string_view, std::any>> args = {}) {
    dispatch::CommandDescriptor descriptor{name, name == "crystal_index_open_vault" ? dispatch::Mode::Async : dispatch::Mode::Sync, {},
                          dispatch::WorkerFailure::message("Spawn error: {}")};
    dispatch::Invocation inv(descriptor, states_, app_, rt_, platform::default_env(), "main");
    for (auto& [k, v] : args) inv.args().set(k, std::move(v));
    // A body that answers later (its blocking work still runs) answers through the responder.
    auto later = std::make_shared<std::promise<dispatch::Reply>>();
    auto answer = later->get_future();
    // Set before the body starts, since a deferring body may answer from another thread at once.
    inv.set_responder(dispatch::Responder([later](dispatch::Reply r) { later->set_value(std::move(r)); }));
    dispatch::Reply r = (*bodies_.find(name))(inv);
    // A deferred reply is only a marker. Passing it on would set the promise a second time when
    // the real answer comes.
    if (!r.deferred) inv.responder().reply(std::move(r));
    return answer.get();
  }
  dispatch::Reply open(const std::string& vault) {
    // The root is built by hand with the same text in both fields, so no dispatch check stands
    // between a test and the body. That lets a missing folder reach the open itself.
    return run("crystal_index_open_vault", {{"vaultPath", dispatch::VaultRoot{vault, vault}}});
  }
  void poison_state() {
    try {
      // The guard is destroyed while the exception unwinds, and this marks the lock as poisoned.
      auto g = state_->mu.lock();
      throw std::runtime_error("body failed");
    } catch (const std::runtime_error&) {
    }
  }

  TempVault v_;
  DataDirApp app_;
  runtime::Runtime rt_;
  dispatch::Bodies bodies_;
  dispatch::StateRegistry states_;
  std::shared_ptr<CrystalIndexState> state_ = std::make_shared<CrystalIndexState>();
};

TEST_F(CrystalBodies, PoisonedStateLockIsTakenOverAndTheOpenSaysSo) {
  v_.put("a.md", crystal_text("type: crystal\n"));
  std::vector<std::string> lines;
  platform::set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(open(v_.root()).ok);
  EXPECT_TRUE(lines.empty());
  poison_state();
  EXPECT_EQ(run("crystal_index_build").json, R"({"indexed":1,"skipped":0,"total_files":1})");
  EXPECT_TRUE(lines.empty());  // synchronous commands take over silently
  ASSERT_TRUE(open(v_.root()).ok);
  ASSERT_TRUE(open(v_.root()).ok);
  platform::set_log_sink({});
  // Two opens after the poisoning give two lines: taking the lock over does not clear its mark, so
  // each open reports it again.
  EXPECT_EQ(lines, (std::vector<std::string>(2, "[CrystalIndexStore] Recovering from poisoned mutex")));
  EXPECT_TRUE(state_->mu.is_poisoned());
}

TEST_F(CrystalBodies, FailedOpenKeepsThePreviousStore) {
  v_.put("a.md", crystal_text("type: crystal\n"));
  auto first = open(v_.root());
  ASSERT_TRUE(first.ok) << first.json;
  ASSERT_TRUE(run("crystal_index_build").ok);
  // Kept for comparison only. It must not be dereferenced once a later open has replaced the
  // store.
  auto* before = state_->store.get();
  auto failed = open(v_.base() + "/no-such-vault");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(state_->store.get(), before);
  // The kept store still answers, with the one crystal built before the failed open.
  EXPECT_NE(run("crystal_index_health").json.find(R"("count":1)"), std::string::npos);
  auto again = open(v_.root());
  ASSERT_TRUE(again.ok);
  EXPECT_NE(state_->store.get(), before);  // a fresh connection each time
  // No build ran on the new store, so the count of 1 was read back from the index on disk.
  EXPECT_NE(again.json.find(R"("count":1)"), std::string::npos) << again.json;
}

}  // namespace
}  // namespace sv::crystal_index
