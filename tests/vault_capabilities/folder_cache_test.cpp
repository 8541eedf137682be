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
#include <vector>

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

const std::string kNfcCafe = "caf\xc3\xa9.md";
const std::string kNfdCafe = "cafe\xcc\x81.md";

// Runs `change` in a child process, as another program on the same Vault would.
void in_other_process(const std::function<void()>& change) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    change();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
}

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

std::string join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// Every answer the creates depend on, for the folders and names of the pool.
std::string answers(const std::string& vault, const std::vector<std::string>& folders,
                    const std::vector<std::string>& names) {
  auto& env = platform::default_env();
  auto root = resolve_active_vault_root(env, vault);
  if (!root) return outcome(root);
  std::string out;
  for (const auto& folder : folders) {
    auto entry = scan_vault_path(env, *root, split(folder));
    out += folder + ": " + outcome(entry) + (entry ? " " + entry->path : "") + "\n";
    for (const auto& name : names) {
      auto target = resolve_write_target(env, *root, split(join(folder, name)));
      out += "  " + name + ": " + outcome(target);
      if (target) {
        out += " " + target->existing_path.value_or("-");
        auto taken = portable_key_taken(*target, name);
        out += " taken=" + (taken ? std::to_string(*taken) : outcome(taken));
      }
      out += "\n";
    }
  }
  for (const auto& name : names) {
    if (!markdown_name_key(name)) continue;
    for (const char* policy : {"fail", "create_unique"}) {
      auto choice = markdown_name_authority(env, *root, name, std::nullopt, policy);
      out += name + " " + policy + ": " + outcome(choice) + (choice ? " " + choice->name : "") + "\n";
    }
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

std::string cached_answers(const std::string& vault, const std::vector<std::string>& folders,
                           const std::vector<std::string>& names, bool cached) {
  folder_cache_enabled(cached);
  std::string out = answers(vault, folders, names);
  folder_cache_enabled(true);
  return out;
}

std::string read_all(const std::string& path) {
  auto bytes = platform::read_file(platform::default_env(), path, 1 << 20);
  return bytes ? *bytes : std::string();
}

TEST(FolderCache, RandomSequencesAnswerAsFreshListings) {
  const std::vector<std::string> folders = {"", "A", "A/B", "C"};
  const std::vector<std::string> names = {"note.md", "Note.md", kNfcCafe, "x.txt", "X.TXT", "d.md"};
  const std::vector<std::string> disk_names = {"note.md", "Note.md", kNfcCafe, kNfdCafe, "x.txt",
                                               "X.TXT",   "d.md",    "D.MD",   ".hidden.md"};
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    FixtureVault v;
    v.dir("A/B");
    v.dir("C");
    std::mt19937 rng(seed);
    auto pick = [&](const auto& list) -> const auto& { return list[rng() % list.size()]; };
    ResidentRootsContext ctx{v.root(), {}};
    int serial = 0;
    for (int step = 0; step < 120; ++step) {
      const std::string folder = pick(folders);
      const std::string path = v.abs(join(folder, pick(disk_names)));
      std::function<void()> change;
      std::string what;
      switch (rng() % 10) {
        case 0:
          what = "outside create " + path;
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
          const std::string away = v.base() + "/away-" + std::to_string(serial++);
          const std::string with = pick(disk_names);
          what = "outside replace folder " + sub;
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
          change = [dir] {
            struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
            ::utimensat(AT_FDCWD, dir.c_str(), old, 0);
          };
          break;
        }
        case 5: {
          const std::string bad = v.abs(join(folder, "bad\xff.txt"));
          what = "outside undecodable name in " + folder;
          change = [bad] {
            if (::unlink(bad.c_str()) != 0) ::close(::open(bad.c_str(), O_WRONLY | O_CREAT, 0644));
          };
          break;
        }
        case 6: {
          what = "outside link " + path;
          change = [path] { ::symlink("elsewhere", path.c_str()); };
          break;
        }
        default: {
          // Through the capabilities, with the cache on.
          const std::string rel = join(folder, pick(names));
          const bool replace = rng() % 3 == 0;
          if (replace) {
            const std::string bytes = read_all(v.abs(rel));
            VaultWriteRequest req{rel, "r" + std::to_string(step), "replace_existing",
                                  format_sha256_revision(bytes), {"master"}};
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
      if (change) {
        if (rng() % 2 == 0) {
          in_other_process(change);
        } else {
          change();
        }
      }
      SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
      const std::string cached = cached_answers(v.root(), folders, names, true);
      const std::string fresh = cached_answers(v.root(), folders, names, false);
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
         ASSERT_EQ(::unlink(v.abs("F/first.md").c_str()), 0);
         v.set_mtime_ns("F", 1000000000000000000);
       },
       "F/first.md", "ok"},
      {"the note moves to another folder, which the Vault-wide check sees",
       [](const FixtureVault& v) {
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
    VaultWriteRequest first{"F/first.md", "1", "create_new", std::nullopt, {"master"}};
    ASSERT_EQ(outcome(vault_write(platform::default_env(), first, v.root(), ctx)), "ok");
    c.change(v);
    VaultWriteRequest second{c.second, "2", "create_new", std::nullopt, {"master"}};
    EXPECT_EQ(outcome(vault_write(platform::default_env(), second, v.root(), ctx)), c.expect);
  }
}

}  // namespace
}  // namespace sv::vault_capabilities
