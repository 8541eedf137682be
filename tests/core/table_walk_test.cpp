// Walks of the whole command table through the real dispatch and the program's
// bodies. Every row that names a Vault root refuses a folder outside the
// authorized roots (reached directly, through "..", through a link inside the
// authorized Vault, or as a path not there yet) before anything else happens,
// or, for the few rows that check their root themselves, in their own words:
// nothing of the folder is read, written or indexed. Every row answers a
// wrong-typed, missing or raw-bytes argument with an argument error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/bodies.hpp"
#include "lib/command_table.hpp"
#include "lib/core.hpp"
#include "platform/fs.hpp"

namespace {

using namespace sv;
namespace fs = std::filesystem;

// Starts a real core for each test over a fresh temporary tree, sends bad arguments through its
// dispatcher and checks the refusals. The tree holds an authorized vault, a canary folder outside
// it that the vault links to, and an empty data folder below which the app's directories are
// named. The rows to walk come from the command table and from the extra commands of the bodies,
// and a call blocks until its reply arrives. Unchanged canary contents and a still empty data
// folder show that a refusal had no side effect on disk.
class DataApp : public dispatch::App {
 public:
  explicit DataApp(std::string dir) : dir_(std::move(dir)) {}
  Result<std::string, std::string> app_data_dir() const override { return dir_ + "/app"; }
  Result<std::string, std::string> local_data_dir() const override { return dir_ + "/local"; }
  std::string resource_dir() const override { return dir_ + "/resources"; }

 private:
  std::string dir_;
};

// Every entry below `root` with its kind, size, time and content.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // The type comes from symlink_status, so a link is recorded as a link and not as its target.
    // The write time catches a file rewritten with the same bytes.
    std::string line = std::to_string(static_cast<int>(e.symlink_status().type())) + " " +
                       std::to_string(e.last_write_time().time_since_epoch().count());
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      line += " " + std::string(std::istreambuf_iterator<char>(in), {});
    }
    out[e.path().string()] = line;
  }
  return out;
}

class TableWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = platform::make_temp_dir("sv-table-walk-", ::testing::TempDir());
    ASSERT_TRUE(tmp.ok());
    // Links in the temporary directory's own path are resolved here, which leaves the one made
    // below as the only link the tests go through.
    base_ = fs::canonical(*tmp).string();
    vault_ = base_ + "/vault";
    canary_ = base_ + "/canary";
    fs::create_directories(vault_ + "/notes");
    fs::create_directories(canary_ + "/sub");
    // Created empty and never filled by the fixture: two tests end by requiring that it is still
    // empty.
    fs::create_directories(base_ + "/data");
    std::ofstream(canary_ + "/canary.md") << "# canary\n";
    std::ofstream(canary_ + "/sub/inner.md") << "inner\n";
    fs::create_directory_symlink(canary_, vault_ + "/link");
    app_ = std::make_unique<DataApp>(base_ + "/data");
    // Only the vault is authorized. The canary stays outside although the link just made reaches
    // it from within.
    ASSERT_TRUE(app_->allow_directory(vault_, true).ok());
    auto c = lib::start_core(*app_, platform::default_env());
    ASSERT_TRUE(c.ok()) << c.error();
    core_ = std::move(c).value();
    // Only pointers are kept, so the descriptors must outlive rows_. Those of the extra commands
    // belong to extra_, which is declared before rows_ and therefore destroyed after it.
    for (const auto& d : lib::command_table()) rows_.push_back(&d);
    for (const auto& d : extra_.extra_commands()) rows_.push_back(d.get());
  }
  void TearDown() override {
    // The core goes before the folders it works on, and before app_, which it was started with.
    core_.reset();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // The promise is shared with the responder, so the reply may come from another thread. Each call
  // needs exactly one reply: get() waits without a limit, and setting the promise twice throws.
  dispatch::Reply call(std::string_view name, dispatch::Payload payload) {
    dispatch::Call c;
    c.name = std::string(name);
    c.payload = std::move(payload);
    auto p = std::make_shared<std::promise<dispatch::Reply>>();
    auto f = p->get_future();
    c.responder = dispatch::Responder([p](dispatch::Reply r) { p->set_value(std::move(r)); });
    core_->dispatcher->handle(std::move(c));
    return f.get();
  }
  dispatch::Reply call(std::string_view name, json::Value args) {
    dispatch::Payload p;
    p.value = std::move(args);
    p.value.canonicalize();
    return call(name, std::move(p));
  }

  std::string base_, vault_, canary_;
  std::unique_ptr<DataApp> app_;
  std::unique_ptr<lib::Core> core_;
  dispatch::Bodies extra_ = lib::all_bodies();
  std::vector<const dispatch::CommandDescriptor*> rows_;
};

using dispatch::is_sent;

// Rows that check their Vault root themselves, in their own words and order
// (after their request checks), with complete arguments naming `root`.
struct OwnCheck {
  const char* name;
  std::string args;     // JSON, "@" standing for the root
  const char* refusal;  // "..._UNAUTHORIZED", or "..._INVALID" for a folder that is not there
};
// The other arguments are filled in so that the root is what gets refused. The canary.md that two
// rows name does exist in the canary folder, so a row that accepted that root would find a file to
// read.
const OwnCheck kOwnChecks[] = {
    {"facet_vault_authority_open", R"({"vaultPath":"@"})", "FACET_VAULT_AUTHORITY_UNAUTHORIZED"},
    {"project_member_observe", R"({"vaultPath":"@","relativePath":"canary.md"})", "PROJECT_MEMBER_VAULT_UNAUTHORIZED"},
    {"project_member_fingerprint", R"({"vaultPath":"@","relativePath":"canary.md","requestId":"request-0000000001"})",
     "PROJECT_MEMBER_VAULT_UNAUTHORIZED"},
    {"project_member_resolve_hashes", R"({"vaultPath":"@","expectations":[],"requestId":"request-0000000002"})",
     "PROJECT_MEMBER_VAULT_UNAUTHORIZED"},
    {"project_member_atomic_write_ledger", R"({"vaultPath":"@","projectId":"proj-a","yaml":"members: []\n"})",
     "PROJECT_MEMBER_VAULT_UNAUTHORIZED"},
};

bool checks_its_own_root(std::string_view name) {
  for (const auto& c : kOwnChecks) {
    if (name == c.name) return true;
  }
  return false;
}

TEST_F(TableWalk, EveryArgumentNamingAVaultRootIsChecked) {
  // A root argument under a key not listed here is not seen by this test, so a new spelling has to
  // be added to the set.
  const std::set<std::string_view> root_keys = {"vaultPath", "vault_path", "vaultRoot"};
  size_t checked = 0;
  for (const auto* row : rows_) {
    if (checks_its_own_root(row->name)) continue;
    for (const auto& p : row->params) {
      if (!root_keys.count(p.key)) continue;
      EXPECT_EQ(p.source, dispatch::Source::VaultRoot) << row->name << " " << p.key;
      // These rows still need the VaultRoot source; only the wording of their refusal is left
      // open.
      const bool own_words = row->name.rfind("settings_persona_", 0) == 0 ||
                             row->name.find("legacy") != std::string_view::npos || row->name == "copy_welcome_bundle";
      if (!own_words) {
        EXPECT_EQ(p.refusal, dispatch::kOutsideVaultRoots) << row->name;
      }
      ++checked;
    }
  }
  // A lower bound keeps the test from passing on an empty table or after the keys are renamed. It
  // counts parameters, so a row with two root keys counts twice.
  EXPECT_GE(checked, 35u);
}

TEST_F(TableWalk, AnUnauthorizedFolderIsRefusedAndLeftUntouched) {
  const auto before = snapshot(canary_);
  // The root directory "/" contains the authorized vault but is not authorized itself. The
  // new-note.md path combines the link with a file that does not exist.
  const std::vector<std::string> outside = {canary_, canary_ + "/sub", vault_ + "/../canary", vault_ + "/link",
                                            vault_ + "/link/sub/new-note.md", canary_ + "/not-there-yet",
                                            "/", "relative/folder"};
  size_t rows = 0;
  for (const auto* row : rows_) {
    std::vector<const dispatch::Param*> roots;
    for (const auto& p : row->params) {
      if (p.source == dispatch::Source::VaultRoot) roots.push_back(&p);
    }
    if (roots.empty()) continue;
    ++rows;
    for (const auto& path : outside) {
      json::Value args = json::Value::object();
      // Only the roots are sent, all with the same path. A row that also requires other keys must
      // therefore refuse the root before it reports them missing, and the first root declared
      // decides the wording.
      for (const auto* p : roots) args.add(std::string(p->key), json::Value::string(path));
      // The row's own words, "Path is outside the authorized Vault roots: {}" unless it says otherwise.
      std::string refusal(roots.front()->refusal);
      // A refusal without a placeholder is compared as it stands. With one, the path "/" turns
      // "...Vault roots: {}" into "...Vault roots: /".
      if (auto at = refusal.find("{}"); at != std::string::npos) refusal.replace(at, 2, path);
      auto reply = call(row->name, std::move(args));
      EXPECT_FALSE(reply.ok) << row->name << " " << path;
      EXPECT_EQ(reply.json, json::quote(refusal)) << row->name;
    }
  }
  EXPECT_GE(rows, 35u);
  for (const auto& c : kOwnChecks) {
    for (const auto& path : outside) {
      std::string text = c.args;
      // The path is pasted into JSON text unescaped, so it must hold no quote or backslash. Each
      // template has one "@".
      text.replace(text.find('@'), 1, path);
      auto args = json::parse(text);
      ASSERT_TRUE(args.ok()) << text;
      auto reply = call(c.name, std::move(args).value());
      EXPECT_FALSE(reply.ok) << c.name << " " << path;
      std::string invalid(c.refusal);
      // 12 is the length of "UNAUTHORIZED": PROJECT_MEMBER_VAULT_UNAUTHORIZED becomes
      // PROJECT_MEMBER_VAULT_INVALID. Either answer is accepted for each path.
      invalid.replace(invalid.rfind("UNAUTHORIZED"), 12, "INVALID");
      EXPECT_TRUE(reply.json == json::quote(c.refusal) || reply.json == json::quote(invalid))
          << c.name << " " << path << ": " << reply.json;
    }
  }
  // Drained before the folders are compared, so that work a call might have left behind is counted
  // too.
  core_->dispatcher->drain();
  EXPECT_EQ(snapshot(canary_), before);
  EXPECT_TRUE(fs::is_empty(base_ + "/data")) << "something was indexed or stored";
}

TEST_F(TableWalk, WrongTypedMissingAndRawBytesArgumentsAreArgumentErrors) {
  // The reply is JSON text, so the message begins with a quote character. Finding the prefix at
  // position 0 is a starts-with test.
  auto is_argument_error = [](const dispatch::Reply& r) {
    return !r.ok && r.json.rfind("\"invalid args `", 0) == 0;
  };
  size_t calls = 0;
  for (const auto* row : rows_) {
    bool has_required = false;
    bool has_sent = false;
    for (const auto& p : row->params) {
      if (!is_sent(p)) continue;
      has_sent = true;
      // Any sent parameter that is not Optional counts as required, vault roots included. Both
      // flags are set before the skip below, so a row taking only free JSON values still gets the
      // missing-key and bytes calls.
      has_required = has_required || p.source != dispatch::Source::Optional;
      if (p.type == &dispatch::arg_type<json::Value>) continue;  // any JSON value is of its type
      // true fits no argument type but a boolean; a string fits no boolean.
      json::Value wrong = p.type == &dispatch::arg_type<bool> ? json::Value::string("yes") : json::Value::boolean(true);
      json::Value args = json::Value::object();
      // The other arguments are absent, so a row may complain of a missing key instead of the
      // wrong type; the check accepts both.
      args.add(std::string(p.key), std::move(wrong));
      auto reply = call(row->name, std::move(args));
      EXPECT_TRUE(is_argument_error(reply)) << row->name << " " << p.key << ": " << reply.json;
      ++calls;
    }
    if (has_required) {
      auto reply = call(row->name, json::Value::object());
      EXPECT_TRUE(is_argument_error(reply)) << row->name << ": " << reply.json;
      EXPECT_NE(reply.json.find("missing required key"), std::string::npos) << row->name;
    }
    if (has_sent) {
      dispatch::Payload bytes;
      bytes.is_bytes = true;
      // The length is given because the first byte is zero: without it the string would end at
      // once and be empty.
      bytes.bytes = std::string("\x00\xff", 2);
      auto reply = call(row->name, std::move(bytes));
      EXPECT_TRUE(is_argument_error(reply)) << row->name << ": " << reply.json;
      EXPECT_NE(reply.json.find("used a bytes payload"), std::string::npos) << row->name;
    }
  }
  EXPECT_GE(calls, 200u);
  core_->dispatcher->drain();
  EXPECT_TRUE(fs::is_empty(base_ + "/data"));
}

}  // namespace
