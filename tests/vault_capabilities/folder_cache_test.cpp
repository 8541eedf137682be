// The folder cache gives the answers of fresh listings: random sequences of
// creates, replacements, renames, removals and outside changes (some made by
// another process), and the edge cases a stale listing would get wrong.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault_env.hpp"
#include "platform/fs.hpp"
#include "vault_capabilities/folder_cache.hpp"
#include "vault_capabilities/markdown_names.hpp"
#include "vault_capabilities/mutations.hpp"
#include "vault_capabilities/revisions.hpp"
#include "vault_capabilities/vault_paths.hpp"
#include "vault_fixture.hpp"

namespace sv::vault_capabilities {
namespace {

using testing_support::FixtureVault;
using testing_support::outcome;

// The same visible name in two encodings: here the accented letter is one code point (c3 a9),
// below it is a plain "e" followed by a combining accent (cc 81). A file system that compares
// bytes keeps both as separate entries, while the creates have to treat them as one name.
const std::string kNfcCafe = "caf\xc3\xa9.md";
const std::string kNfdCafe = "cafe\xcc\x81.md";

// Runs `change` in a child process, as another program on the same Vault would.
void in_other_process(const std::function<void()>& change) {
  // A failed assertion here returns from this helper only, so the calling test goes on.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child has to leave through _exit. Returning would run the rest of the test a second time
  // and destroy the parent's fixture from within the child.
  if (pid == 0) {
    change();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Only a normal exit is checked, so a crash in the child is noticed but a system call that
  // failed inside the change is not.
  ASSERT_TRUE(WIFEXITED(status));
}

// "A/B/x.txt" gives three components and the empty path gives none, which stands for the Vault
// root. A trailing slash adds nothing, but a doubled one would give an empty component.
Components split(const std::string& path) {
  Components out;
  size_t from = 0;
  while (from < path.size()) {
    size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    out.push_back(path.substr(from, slash - from));
    from = slash + 1;
  }
  return out;
}

// The empty folder name means the Vault root, where a leading slash must not be added.
std::string join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// Every answer the creates depend on, for the folders and names of the pool.
std::string answers(const std::string& vault, const std::vector<std::string>& folders,
                    const std::vector<std::string>& names) {
  auto& env = platform::default_env();
  auto root = resolve_active_vault_root(env, vault);
  if (!root) return outcome(root);
  // All answers go into one text, refusals included. Two runs can then be compared as strings, and
  // a difference shows the folder and the name it belongs to.
  std::string out;
  for (const auto& folder : folders) {
    auto entry = scan_vault_path(env, *root, split(folder));
    out += folder + ": " + outcome(entry) + (entry ? " " + entry->path : "") + "\n";
    for (const auto& name : names) {
      auto target = resolve_write_target(env, *root, split(join(folder, name)));
      out += "  " + name + ": " + outcome(target);
      // The target may be read only on success; a refusal has already been written out as its
      // outcome. "-" marks a name with no existing entry.
      if (target) {
        out += " " + target->existing_path.value_or("-");
        auto taken = portable_key_taken(*target, name);
        out += " taken=" + (taken ? std::to_string(*taken) : outcome(taken));
      }
      out += "\n";
    }
  }
  for (const auto& name : names) {
    // Names without a Markdown key, such as x.txt, are not subject to the Vault-wide check and are
    // left out here.
    if (!markdown_name_key(name)) continue;
    for (const char* policy : {"fail", "create_unique"}) {
      auto choice = markdown_name_authority(env, *root, name, std::nullopt, policy);
      out += name + " " + policy + ": " + outcome(choice) + (choice ? " " + choice->name : "") + "\n";
    }
    // Asks once more with the path of folder A passed along, so that an answer which depends on a
    // single subtree is compared as well.
    auto without = markdown_name_authority(env, *root, name, platform::join_path(root->path, "A"), "fail");
    out += name + " without A: " + outcome(without) + "\n";
  }
  auto keys = collect_markdown_keys(env, *root, std::nullopt);
  out += "keys: " + outcome(keys);
  if (keys) {
    for (const auto& k : *keys) out += " " + k;
  }
  return out;
}

// The cache is switched back on before returning, because the next step's writes are meant to run
// with it even when this call asked for fresh listings.
std::string cached_answers(const std::string& vault, const std::vector<std::string>& folders,
                           const std::vector<std::string>& names, bool cached) {
  folder_cache_enabled(cached);
  std::string out = answers(vault, folders, names);
  folder_cache_enabled(true);
  return out;
}

// A missing file reads as empty. The replacement built from it still carries a well-formed
// revision, so it reaches the capability and is judged there.
std::string read_all(const std::string& path) {
  auto bytes = platform::read_file(platform::default_env(), path, 1 << 20);
  return bytes ? *bytes : std::string();
}

TEST(FolderCache, RandomSequencesAnswerAsFreshListings) {
  // The empty string is the Vault root, and A/B lies inside another folder of the pool, so a
  // change can happen one level below a folder that is also asked about.
  const std::vector<std::string> folders = {"", "A", "A/B", "C"};
  const std::vector<std::string> names = {"note.md", "Note.md", kNfcCafe, "x.txt", "X.TXT", "d.md"};
  // Changes from outside may use spellings that are not in the list above: the decomposed accent,
  // D.MD and a hidden name. These collide with the names asked about without being equal to them.
  const std::vector<std::string> disk_names = {"note.md", "Note.md", kNfcCafe, kNfdCafe, "x.txt",
                                               "X.TXT",   "d.md",    "D.MD",   ".hidden.md"};
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    FixtureVault v;
    v.dir("A/B");
    v.dir("C");
    // A fixed seed makes one build repeat the same choices, and the seed and step in the trace
    // identify a failure. Another compiler may evaluate the arguments of join() in another order
    // and so produce a different sequence.
    std::mt19937 rng(seed);
    auto pick = [&](const auto& list) -> const auto& { return list[rng() % list.size()]; };
    ResidentRootsContext ctx{v.root(), {}};
    int serial = 0;
    for (int step = 0; step < 120; ++step) {
      const std::string folder = pick(folders);
      const std::string path = v.abs(join(folder, pick(disk_names)));
      std::function<void()> change;
      std::string what;
      // Each of the seven kinds of outside change comes up about once in ten steps; the remaining
      // three in ten go through the capabilities.
      switch (rng() % 10) {
        case 0:
          what = "outside create " + path;
          // Without O_EXCL an existing file is left as it is, and a dangling link made in an
          // earlier step is followed, which creates "elsewhere" in that folder. Results of the
          // system calls in these changes are ignored: a step that did nothing still leaves one
          // disk state for both sets of answers.
          change = [path] { ::close(::open(path.c_str(), O_WRONLY | O_CREAT, 0644)); };
          break;
        case 1:
          what = "outside remove " + path;
          change = [path] { ::unlink(path.c_str()); };
          break;
        case 2: {
          const std::string to = v.abs(join(pick(folders), pick(disk_names)));
          what = "outside rename " + path + " -> " + to;
          change = [path, to] { ::rename(path.c_str(), to.c_str()); };
          break;
        }
        case 3: {
          // The folder is replaced by another one of the same name.
          const std::string sub = v.abs(pick(std::vector<std::string>{"A/B", "C"}));
          // The old folder moves beside the Vault, not within it, so its notes no longer count.
          // The serial number gives each one a new place, since a rename onto a folder with
          // entries would fail.
          const std::string away = v.base() + "/away-" + std::to_string(serial++);
          const std::string with = pick(disk_names);
          what = "outside replace folder " + sub;
          // Afterwards the path is the same but the folder behind it is another one with other
          // entries. A listing remembered by path alone would be out of date.
          change = [sub, away, with] {
            ::rename(sub.c_str(), away.c_str());
            ::mkdir(sub.c_str(), 0755);
            ::close(::open((sub + "/" + with).c_str(), O_WRONLY | O_CREAT, 0644));
          };
          break;
        }
        case 4: {
          const std::string dir = v.abs(folder);
          what = "outside touch -d " + dir;
          // Sets the folder's access and modification times to a fixed moment in 2001 without
          // altering its entries. Modification times can be set at will like this, so they cannot
          // prove that a listing is current.
          change = [dir] {
            struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
            ::utimensat(AT_FDCWD, dir.c_str(), old, 0);
          };
          break;
        }
        case 5: {
          const std::string bad = v.abs(join(folder, "bad\xff.txt"));
          what = "outside undecodable name in " + folder;
          // Toggles the name: removes it if present, otherwise creates it. The byte 0xff is never
          // valid UTF-8, so this makes a folder's refusal appear and later vanish, and the cached
          // answers have to follow both ways.
          change = [bad] {
            if (::unlink(bad.c_str()) != 0) ::close(::open(bad.c_str(), O_WRONLY | O_CREAT, 0644));
          };
          break;
        }
        case 6: {
          what = "outside link " + path;
          // The link points to "elsewhere", which need not exist. If the path is already taken the
          // call fails and nothing changes.
          change = [path] { ::symlink("elsewhere", path.c_str()); };
          break;
        }
        default: {
          // Through the capabilities, with the cache on.
          const std::string rel = join(folder, pick(names));
          const bool replace = rng() % 3 == 0;
          if (replace) {
            // Reading the current bytes first gives the matching revision when the file exists, so
            // that some replacements do go through.
            const std::string bytes = read_all(v.abs(rel));
            VaultWriteRequest req{rel, "r" + std::to_string(step), "replace_existing",
                                  format_sha256_revision(bytes), {"master"}};
            // The outcome goes into the trace and is not checked, because success and refusal are
            // both legitimate for random names.
            what = "replace " + rel + ": " + outcome(vault_write(platform::default_env(), req, v.root(), ctx));
          } else if (rng() % 2 == 0) {
            VaultWriteRequest req{rel, "w", "create_new", std::nullopt, {"master"}};
            what = "create " + rel + ": " + outcome(vault_write(platform::default_env(), req, v.root(), ctx));
          } else {
            VaultAppendRequest req{rel, "a", "create_new", std::nullopt, {"master"}};
            what = "append " + rel + ": " + outcome(vault_append(platform::default_env(), req, v.root(), ctx));
          }
        }
      }
      // The capability branch has done its work already and left change empty. Of the outside
      // changes about half run in a child process, so the cache cannot rely on having seen the
      // call itself.
      if (change) {
        if (rng() % 2 == 0) {
          in_other_process(change);
        } else {
          change();
        }
      }
      SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
      // The cached answers are taken first, straight after the change, so they are compared before
      // any fresh listing has been made for this step.
      const std::string cached = cached_answers(v.root(), folders, names, true);
      const std::string fresh = cached_answers(v.root(), folders, names, false);
      // Stops the test at the first difference, since later steps would build on a state that is
      // already in doubt.
      ASSERT_EQ(cached, fresh);
    }
  }
}

// A first create caches the folder and the Vault; a change outside the program
// follows; the second create must see it.
TEST(FolderCache, ASecondCreateSeesWhatChangedSinceTheFirst) {
  struct Case {
    const char* name;
    std::function<void(const FixtureVault&)> change;
    std::string second;
    std::string expect;
  } cases[] = {
      {"another process adds the name in other letter case",
       [](const FixtureVault& v) { in_other_process([&] { v.touch("F/Note.md"); }); }, "F/note.md",
       "InvalidRequest: Vault target already exists or cannot be created."},
      {"the folder is replaced by another of the same name",
       [](const FixtureVault& v) {
         // H is given its note before it takes F's place, so the second create meets a folder
         // called F that holds b.md and no longer holds first.md.
         v.file("H/b.md", "b");
         ASSERT_EQ(::rename(v.abs("F").c_str(), (v.base() + "/F-old").c_str()), 0);
         ASSERT_EQ(::rename(v.abs("H").c_str(), v.abs("F").c_str()), 0);
       },
       "F/b.md", "InvalidRequest: create_new target already exists."},
      {"the decomposed spelling appears",
       [](const FixtureVault& v) { in_other_process([&] { v.touch("F/" + kNfdCafe); }); }, "F/" + kNfcCafe,
       "InvalidRequest: create_new target already exists."},
      {"the Markdown name appears in another folder",
       [](const FixtureVault& v) { in_other_process([&] { v.touch("C/Other.md"); }); }, "F/other.md",
       "InvalidRequest: A Markdown document with this name already exists elsewhere in the Vault."},
      {"an undecodable name appears", [](const FixtureVault& v) { v.touch("F/bad\xff.txt"); }, "F/z.md",
       "InvalidRequest: Vault entry name is not valid UTF-8."},
      {"the note is removed and the folder's times set back",
       [](const FixtureVault& v) {
         // The name is free again, but setting the modification time back hides the removal from a
         // check that looks for a newer one. A stale listing would refuse the create; "ok" shows
         // that it was not used.
         ASSERT_EQ(::unlink(v.abs("F/first.md").c_str()), 0);
         v.set_mtime_ns("F", 1000000000000000000);
       },
       "F/first.md", "ok"},
      {"the note moves to another folder, which the Vault-wide check sees",
       [](const FixtureVault& v) {
         // F no longer holds the note, so the refusal must come from the Vault-wide check and
         // carry its message, not the one for an existing target.
         ASSERT_EQ(::rename(v.abs("F/first.md").c_str(), v.abs("C/first.md").c_str()), 0);
       },
       "F/first.md", "InvalidRequest: A Markdown document with this name already exists elsewhere in the Vault."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureVault v;
    v.dir("F");
    v.dir("C");
    ResidentRootsContext ctx{v.root(), {}};
    // This create succeeds and thereby leaves the cache filled with listings taken before the
    // change.
    VaultWriteRequest first{"F/first.md", "1", "create_new", std::nullopt, {"master"}};
    ASSERT_EQ(outcome(vault_write(platform::default_env(), first, v.root(), ctx)), "ok");
    c.change(v);
    VaultWriteRequest second{c.second, "2", "create_new", std::nullopt, {"master"}};
    EXPECT_EQ(outcome(vault_write(platform::default_env(), second, v.root(), ctx)), c.expect);
  }
}

// Change times in whole ticks of 10 ms, as a file system with a coarse clock
// keeps them (this kernel's own are finer).
class CoarseTimes : public platform::FaultEnv {
 public:
  using FaultEnv::FaultEnv;
  // In nanoseconds: 10,000,000 ns are 10 ms.
  static constexpr int64_t kTick = 10000000;
  // stat and fstat have to be rounded alike. If only one were, the same folder would show two
  // change times depending on how it was inspected.
  platform::SysResult<platform::FileStat> stat(int dir, const std::string& path, bool follow) override {
    return coarse(FaultEnv::stat(dir, path, follow));
  }
  platform::SysResult<platform::FileStat> fstat(int fd) override { return coarse(FaultEnv::fstat(fd)); }

 private:
  static platform::SysResult<platform::FileStat> coarse(platform::SysResult<platform::FileStat> r) {
    // Rounds down to the start of the tick: 1,234,567,890 leaves a remainder of 4,567,890 and
    // becomes 1,230,000,000. Two changes within one tick then show the same time. Errors pass
    // through unchanged.
    if (r) r->ctime_ns -= r->ctime_ns % kTick;
    return r;
  }
};

// The same changes between two creates, seen with the folders watched and with
// the change times alone (no watch can be set up): another process adds a
// colliding name, renames a folder in, or replaces a folder by another of the
// same name, and a change lands in the clock tick of the listing it follows.
TEST(FolderCache, ChangesBetweenCreatesAreSeenWatchedOrByChangeTimes) {
  const std::string collision = "InvalidRequest: A Markdown document with this name already exists elsewhere in the Vault.";
  struct Case {
    const char* name;
    std::function<void(const FixtureVault&)> change;
    std::string second;
    std::string expect;
  } cases[] = {
      {"another process adds a colliding name elsewhere in the Vault",
       [](const FixtureVault& v) { in_other_process([&] { v.touch("C/Deep/Taken.md"); }); }, "F/taken.md", collision},
      {"another process renames a folder with a note into the Vault",
       [](const FixtureVault& v) {
         in_other_process([&] {
           FixtureVault::mkdir(v.base() + "/outside");
           // The path climbs out of the Vault into the folder just made beside it. The note is
           // thus in place before the folder is renamed in, and nothing is created inside the
           // folder once it belongs to the Vault.
           v.touch("../outside/Held.md");
           ::rename((v.base() + "/outside").c_str(), v.abs("C/In").c_str());
         });
       },
       "F/held.md", collision},
      {"another process renames a note away and its name is free again",
       [](const FixtureVault& v) {
         // The opposite mistake is tested here: a remembered name that is gone must not block a
         // create.
         in_other_process([&] { ::rename(v.abs("C/Deep/kept.md").c_str(), (v.base() + "/kept.md").c_str()); });
       },
       "F/kept.md", "ok"},
      {"a folder is replaced by another of the same name",
       [](const FixtureVault& v) {
         in_other_process([&] {
           ::rename(v.abs("C/Deep").c_str(), (v.base() + "/Deep-old").c_str());
           // C lists the same name, Deep, before and after. Only the identity of the folder has
           // changed, so comparing the names in C would not reveal Inner.md.
           FixtureVault::mkdir(v.abs("C/Deep"));
           v.touch("C/Deep/Inner.md");
         });
       },
       "F/inner.md", collision},
      {"a name appears in the clock tick of the folder's listing",
       [](const FixtureVault& v) { v.touch("F/Tick.md"); }, "C/tick.md", collision},
  };
  for (bool watched : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (watched ? ", watched" : ", change times only"));
      // The same-tick case needs the change to leave the folder's change time
      // where the first create put it; a few tries find such a tick.
      for (int attempt = 0;; ++attempt) {
        FixtureVault v;
        v.dir("F");
        v.file("C/Deep/kept.md", "k");
        CoarseTimes env(platform::default_env());
        // Making the watch call fail leaves the cache with change times as its only evidence.
        if (!watched) env.inject(platform::Op::Watch, ENOSYS, 0, -1);
        ResidentRootsContext ctx{v.root(), {}};
        // Two creates come before the change. The first takes the listings, and the second runs
        // with them already held and adds an entry to F itself.
        VaultWriteRequest warm{"F/warm.md", "0", "create_new", std::nullopt, {"master"}};
        ASSERT_EQ(outcome(vault_write(env, warm, v.root(), ctx)), "ok");
        VaultWriteRequest first{"F/first.md", "1", "create_new", std::nullopt, {"master"}};
        ASSERT_EQ(outcome(vault_write(env, first, v.root(), ctx)), "ok");
        // Taken through the coarse environment, so the comparison below uses the same rounded
        // times that the cache is given.
        auto before = env.stat(platform::kCwd, v.abs("F"), false);
        c.change(v);
        auto after = env.stat(platform::kCwd, v.abs("F"), false);
        ASSERT_TRUE(before.ok() && after.ok());
        const bool same_tick = before->ctime_ns == after->ctime_ns;
        // Only the same-tick case is tried again, each time with a new Vault. After 200 retries it
        // goes on regardless of the tick, and the expected refusal has to hold then too.
        if (std::string(c.second) == "C/tick.md" && !same_tick && attempt < 200) continue;
        VaultWriteRequest second{c.second, "2", "create_new", std::nullopt, {"master"}};
        EXPECT_EQ(outcome(vault_write(env, second, v.root(), ctx)), c.expect);
        // Holds in both modes: with the fault injected, it confirms that a watch was attempted and
        // that the case did not run without the fault being met.
        EXPECT_GT(env.calls(platform::Op::Watch), 0);
        break;
      }
    }
  }
}

// Once its folders are watched, a create checks the Vault-wide Markdown names
// without a call per folder: no listing, and fewer inspections than folders.
TEST(FolderCache, WatchedCreatesNeedNoCallPerFolder) {
  // Large enough to tell a cost per folder from the few calls a single create makes anyway.
  constexpr int kFolders = 60;
  for (bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "watched" : "change times only");
    FixtureVault w;
    // D0/n0.md to D59/n59.md: each note has its own name, so the setup holds no clash and a create
    // has to rule out all of them.
    for (int i = 0; i < kFolders; ++i) w.file("D" + std::to_string(i) + "/n" + std::to_string(i) + ".md", "x");
    w.dir("F");
    ResidentRootsContext wctx{w.root(), {}};
    platform::FaultEnv env(platform::default_env());
    if (!watched) env.inject(platform::Op::Watch, ENOSYS, 0, -1);
    VaultWriteRequest warm{"F/warm.md", "0", "create_new", std::nullopt, {"master"}};
    ASSERT_EQ(outcome(vault_write(env, warm, w.root(), wctx)), "ok");
    // Past the settle time, so that the change times alone may prove the listings.
    std::this_thread::sleep_for(kFolderSettle * 2);
    // The first create pays for the listings. The counters are read after it, so the differences
    // below cover just the three requests that follow.
    const int stats = env.calls(platform::Op::Stat);
    const int listings = env.calls(platform::Op::ListDir);
    VaultWriteRequest next{"F/next.md", "1", "create_new", std::nullopt, {"master"}};
    ASSERT_EQ(outcome(vault_write(env, next, w.root(), wctx)), "ok");
    // n7.md lives in D7, so this refusal shows that the Vault-wide check still takes place,
    // although no folder is listed for it.
    VaultWriteRequest taken{"F/n7.md", "2", "create_new", std::nullopt, {"master"}};
    EXPECT_EQ(outcome(vault_write(env, taken, w.root(), wctx)),
              "InvalidRequest: A Markdown document with this name already exists elsewhere in the Vault.");
    // The create just made counts as well, in another folder and letter case.
    VaultWriteRequest again{"D3/Next.md", "3", "create_new", std::nullopt, {"master"}};
    EXPECT_EQ(outcome(vault_write(env, again, w.root(), wctx)),
              "InvalidRequest: A Markdown document with this name already exists elsewhere in the Vault.");
    if (watched) {
      // For the three requests together: no listing at all, and fewer than 60 inspections, which
      // is less than one for each folder.
      EXPECT_EQ(env.calls(platform::Op::ListDir) - listings, 0);
      EXPECT_LT(env.calls(platform::Op::Stat) - stats, kFolders);
    } else {
      // Without watches each folder's change time has to be inspected again, so at least 120
      // inspections, two for each of the 60 folders, are expected over the three requests.
      EXPECT_GE(env.calls(platform::Op::Stat) - stats, 2 * kFolders);
    }
  }
}

}  // namespace
}  // namespace sv::vault_capabilities
