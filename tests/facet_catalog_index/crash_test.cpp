// Crash safety of the catalogue. One scripted workload (writer sessions with
// checkpoints and complete scans, delta commits from a second authority session,
// compaction, garbage collection) is interrupted at every changing file-system
// call: by killing a child process there, and by a power loss that also takes
// away data never synced and folder entries whose folder was never synced.
// Afterwards the catalogue opens; its live entries are those before or after the
// interrupted step; TAIL is above every segment; a new writer opens.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <set>

#include "facet_foundation/vault_identity.hpp"
#include "fixture.hpp"
#include "platform/fault_env.hpp"
#include "power_loss_env.hpp"

namespace sv::facet_catalog_index {
namespace {

using namespace testing_support;
using Keys = std::set<std::string>;

// A private folder, in memory where the machine has /dev/shm: a kill keeps the
// page cache and the power loss is modelled, so the disk itself adds nothing.
class ScratchFolder {
 public:
  ScratchFolder() {
    struct stat st {};
    const bool shm = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0;
    auto r = platform::make_temp_dir("sv-catalog-crash-", shm ? "/dev/shm" : ::testing::TempDir());
    if (!r) ADD_FAILURE() << r.error().describe();
    else path_ = *r;
  }
  ~ScratchFolder() {
    if (!path_.empty()) (void)platform::remove_tree(platform::default_env(), path_);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return platform::join_path(path_, name); }

 private:
  std::string path_;
};

// The workload's world: one Vault, two authority sessions on it, fresh states.
struct World {
  World(platform::Env& e, const std::string& base) : env(e) {
    root = base + "/Vault";
    data = base + "/data";
    authorities.insert(token('a'), root);
    authorities.insert(token('b'), root);
  }
  platform::Env& env;
  std::string root, data;
  FacetVaultAuthorityState authorities;
  FacetCatalogIndexState state;
  FacetCatalogCompleteState complete;
  std::string w;  // the writer session of the moment

  bool open_writer() {
    auto r = open_catalog_session(env, data, state, authorities, token('a'), token('e'), CatalogAccess::Writer);
    if (r) w = r->session_id;
    return r.ok();
  }
  bool checkpoint(std::vector<CheckpointOperation> ops) { return checkpoint_catalog_session(env, state, w, ops).ok(); }
  bool scan() { return complete_scan(env, state, complete, w).ok(); }
  bool delta(std::vector<DeltaOperation> ops) {
    return commit_catalog_delta(env, data, state, authorities, token('b'), token('f'), ops).ok();
  }
};

using Step = std::function<bool(World&)>;

const std::vector<Step>& workload() {
  static const std::vector<Step> steps = {
      [](World& w) { return w.open_writer(); },
      [](World& w) { return w.checkpoint(upserts(0, 5)); },
      [](World& w) { return w.checkpoint({upsert(5), observe(0)}); },
      [](World& w) { return w.scan(); },
      [](World& w) { return w.open_writer(); },
      [](World& w) { return w.checkpoint({observe(0), observe(1), observe(2), upsert(6)}); },
      [](World& w) { return w.scan(); },  // tombstones 3, 4, 5
      [](World& w) { return w.delta({delta_upsert(7), delta_tombstone(0)}); },
      [](World& w) { return w.delta({delta_upsert(8)}); },
      [](World& w) { return w.open_writer(); },
      [](World& w) { return w.checkpoint({upsert(1), upsert(2), upsert(6), observe(7), observe(8)}); },
      [](World& w) { return w.checkpoint({upsert(1), upsert(2)}); },
      [](World& w) { return w.scan(); },
      [](World& w) { return w.open_writer(); },
      [](World& w) { return compact_catalog(w.env, w.state, w.w).ok(); },
      [](World& w) { return collect_catalog_garbage(w.env, w.state, w.w, 8).ok(); },
      [](World& w) { return w.checkpoint({upsert(9)}); },
      [](World& w) { return abort_catalog_session(w.env, w.state, w.complete, w.w).ok(); },
  };
  return steps;
}

// A Vault whose identity and catalogue folder exist (the foundation's own crash
// safety is tested with the foundation).
void prepare(const std::string& base) {
  auto& env = platform::default_env();
  ASSERT_TRUE(platform::mkdirs(env, base + "/Vault").ok());
  ASSERT_TRUE(local_index_dir(env, base + "/Vault", base + "/data", LocalIndexKind::FacetCatalog).ok());
}

std::string folder_of(const std::string& base) {
  for (auto& n : names_in(base + "/data/vaults")) {
    if (n.front() != '.') return base + "/data/vaults/" + n + "/facet-catalog";
  }
  return {};
}

// What a reader opened now sees; the opening must succeed.
std::optional<Keys> readable_keys(const std::string& base) {
  World w(platform::default_env(), base);
  auto r = open_catalog_session(w.env, w.data, w.state, w.authorities, token('a'), token('e'), CatalogAccess::Reader);
  if (!r) return std::nullopt;
  Keys keys;
  for (const auto& e : w.state.readers.at(r->session_id).entries) keys.insert(e.key);
  return keys;
}

// Live keys after each step of an uninterrupted run (index 0: before any step).
const std::vector<Keys>& reference() {
  static const std::vector<Keys> ref = [] {
    ScratchFolder tmp;
    std::vector<Keys> out;
    prepare(tmp.path());
    World w(platform::default_env(), tmp.path());
    out.push_back(*readable_keys(tmp.path()));
    for (const auto& step : workload()) {
      EXPECT_TRUE(step(w));
      out.push_back(*readable_keys(tmp.path()));
    }
    return out;
  }();
  return ref;
}

// The checks after an interruption during step `step` (steps before it answered success).
void check_catalogue(const std::string& base, size_t step, const std::string& what) {
  SCOPED_TRACE(what);
  const auto& ref = reference();
  auto keys = readable_keys(base);
  ASSERT_TRUE(keys.has_value()) << "the catalogue does not open";
  EXPECT_TRUE(*keys == ref[step] || *keys == ref[std::min(step + 1, ref.size() - 1)])
      << "live entries are neither those before nor after step " << step;
  const std::string gens = folder_of(base) + "/generations";
  for (const auto& g : names_in(gens)) {
    auto tail = contents(gens + "/" + g + "/TAIL");
    if (!tail) continue;
    auto t = parse_tail_text(*tail);
    ASSERT_TRUE(t.ok()) << "TAIL of " << g << ": " << *tail;
    auto segments = list_generation_segments(platform::default_env(), folder_of(base), g);
    ASSERT_TRUE(segments.ok());
    for (const auto& [n, path] : *segments) EXPECT_LT(n, *t) << g;
  }
  World w(platform::default_env(), base);
  EXPECT_TRUE(w.open_writer()) << "a new writer does not open";
}

// The changing calls: the kill and power-loss points.
constexpr platform::Op kChanging[] = {platform::Op::Write, platform::Op::Fsync, platform::Op::Rename,
                                      platform::Op::Mkdir, platform::Op::Unlink};

TEST(CatalogCrash, KilledAtEveryChangingCall) {
  ASSERT_EQ(reference().size(), workload().size() + 1);
  for (int n = 1;; ++n) {
    ScratchFolder tmp;
    prepare(tmp.path());
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipefd[0]);
      platform::FaultEnv fault(platform::default_env());
      int calls = 0;
      for (auto op : kChanging) {
        fault.set_hook(op, platform::HookPoint::Before, [&](const std::string&) {
          if (++calls == n) ::raise(SIGKILL);
        });
      }
      World w(fault, tmp.path());
      for (size_t i = 0; i < workload().size(); ++i) {
        if (!workload()[i](w)) ::_exit(4);
        char done = static_cast<char>(i + 1);
        (void)!::write(pipefd[1], &done, 1);
      }
      ::_exit(0);
    }
    ::close(pipefd[1]);
    size_t completed = 0;
    char c;
    while (::read(pipefd[0], &c, 1) == 1) completed = static_cast<size_t>(c);
    ::close(pipefd[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "a step failed without a fault at call " << n;
      EXPECT_GT(n, 50);
      return;  // the workload ran out of changing calls: every point was visited
    }
    ASSERT_TRUE(WIFSIGNALED(status));
    check_catalogue(tmp.path(), completed, "killed at changing call " + std::to_string(n));
    if (HasFatalFailure()) return;
  }
}

TEST(CatalogCrash, PowerLostAtEveryChangingCall) {
  for (int n = 0;; ++n) {
    ScratchFolder tmp;
    prepare(tmp.path());
    ASSERT_TRUE(platform::mkdirs(platform::default_env(), tmp / "stash").ok());
    ::sync();
    size_t completed = 0;
    bool cut = false;
    {
      PowerLossEnv power(platform::default_env(), tmp / "stash", n);
      {
        World w(power, tmp.path());
        for (const auto& step : workload()) {
          if (!step(w)) break;
          if (power.power_cut()) break;
          ++completed;
        }
        cut = power.power_cut();
      }  // the process is gone: its sessions and their locks with it
      power.cut_power_and_restore();
    }
    if (!cut) {
      EXPECT_EQ(completed, workload().size());
      EXPECT_GT(n, 50);
      return;
    }
    check_catalogue(tmp.path(), completed, "power lost at changing call " + std::to_string(n));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace sv::facet_catalog_index
