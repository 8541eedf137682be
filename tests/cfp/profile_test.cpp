// Profile YAML validation in its order, loading from the Vault folder, writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include "cfp/profile.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"

namespace sv::cfp {
namespace {

// Checks recall profiles along their whole path: parsing and validating YAML text, loading the
// Vault's profile folder on top of the built-in profiles, and writing a new profile back. The
// parsing tests need no disk, while the folder tests run on a temporary Vault made afresh for each
// one. Error texts are compared in full in most cases, so wording and the order of checks are part
// of what is pinned. This helper puts the id and the weights first and lets a case replace the
// remaining keys.
std::string profile(const std::string& weights, const std::string& rest = "locator_preferences: [text]\n") {
  return "profile_id: p\nlayer_weights: " + weights + "\n" + rest;
}

// Several inputs break more than one rule, and the message shows which check comes first. A
// profile without layer_weights also lacks locator_preferences, but the weights are reported. The
// sum is checked before the range of single weights: 1.2, -0.2 and 0 add up to 1, so only the
// range check can refuse them. A null layer_weights counts as present and fails at its first
// weight.
TEST(Profiles, ValidationFailuresInOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "ProfileError::Parse: empty yaml document"},
      {"# only a comment\n", "ProfileError::Parse: empty yaml document"},
      {"layer_weights: {}\n", "ProfileError::Validation: missing or invalid 'profile_id' (expected string)"},
      {"profile_id: p\n", "ProfileError::Validation: missing 'layer_weights' (required)"},
      {profile("{bm25: 0.3, crystal: 0.3, vec: 0.398}"), "ProfileError::Validation: layer_weights sum must be 1.0, got 0.998"},
      {profile("{bm25: 0.3, crystal: 0.3, vec: 0.401}"), "ProfileError::Validation: layer_weights sum must be 1.0, got 1.001"},
      {profile("{bm25: 0.5, crystal: 0.5, vec: 0.5}"), "ProfileError::Validation: layer_weights sum must be 1.0, got 1.5"},
      {profile("{bm25: .inf, crystal: 0, vec: 0}"), "ProfileError::Validation: layer_weights sum must be 1.0, got inf"},
      {profile("{bm25: 1.2, crystal: -0.2, vec: 0}"), "ProfileError::Validation: each layer_weight must be in [0.0, 1.0]"},
      {profile("{bm25: '0.5', crystal: 0.3, vec: 0.2}"),
       "ProfileError::Validation: missing or invalid 'layer_weights.bm25' (expected number)"},
      {profile("{bm25: 0.5, crystal: 0.5}"),
       "ProfileError::Validation: missing or invalid 'layer_weights.vec' (expected number)"},
      {profile("null"), "ProfileError::Validation: missing or invalid 'layer_weights.bm25' (expected number)"},
      {profile("{bm25: 1, crystal: 0, vec: 0}", ""),
       "ProfileError::Validation: missing or invalid 'locator_preferences' (expected array of strings)"},
      {profile("{bm25: 1, crystal: 0, vec: 0}", "locator_preferences: [Text]\n"),
       "ProfileError::Validation: locator_preferences contains unknown kind: 'Text'"},
      {profile("{bm25: 1, crystal: 0, vec: 0}", "locator_preferences: [1]\n"),
       "ProfileError::Validation: 'locator_preferences' items must be strings"},
      {profile("{bm25: 1, crystal: 0, vec: 0}", "filters: {access_scope: external}\nlocator_preferences: []\n"),
       "ProfileError::Validation: access_scope must be 'null' or 'internal', got 'external'"},
      {profile("{bm25: 1, crystal: 0, vec: 0}", "filters: {file_ext: md}\nlocator_preferences: []\n"),
       "ProfileError::Validation: 'filters.file_ext' must be an array"},
      {profile("{bm25: 1, crystal: 0, vec: 0}", "filters: {file_ext: [5]}\nlocator_preferences: []\n"),
       "ProfileError::Validation: 'filters.file_ext' items must be strings"},
      {profile("{bm25: 1, crystal: 0, vec: 0}", "locator_preferences: []\nmodality_quota: {image: -1}\n"),
       "ProfileError::Validation: 'modality_quota' top_k must be >= 0"},
      {profile("{bm25: 1, crystal: 0, vec: 0}", "locator_preferences: []\nmodality_quota: {image: 1.5}\n"),
       "ProfileError::Validation: 'modality_quota' values must be integers (top_k)"},
  };
  for (const auto& [text, want] : cases) {
    auto r = parse_profile(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().display(), want) << text;
  }
  // Only the kind is compared here, so the test does not depend on the YAML library's own wording.
  EXPECT_EQ(parse_profile("a: [").error().kind, ProfileError::Kind::Parse);
}

// The second entry adds up to 0.999 and is accepted, while 0.998 and 1.001 are refused above,
// which marks the edges of the tolerance. An access_scope of null, the string 'null' or a number
// passes. The last entry has a broken second YAML document, which does not spoil the first.
TEST(Profiles, AcceptedForms) {
  const std::string ok[] = {
      profile("{bm25: 0.5, crystal: 0.3, vec: 0.2}"),
      profile("{bm25: 0.3, crystal: 0.3, vec: 0.399}"),
      profile("{bm25: 1, crystal: 0, vec: 0}", "locator_preferences: []\nfilters: {access_scope: 'null'}\n"),
      profile("{bm25: 1, crystal: 0, vec: 0}", "locator_preferences: []\nfilters: {access_scope: null}\n"),
      profile("{bm25: 1, crystal: 0, vec: 0}", "locator_preferences: []\nfilters: {access_scope: 5}\n"),
      profile("{bm25: 1, crystal: 0, vec: 0}", "locator_preferences: []\nmodality_quota: [image]\n--- {a: [\n"),
  };
  for (const auto& t : ok) EXPECT_TRUE(parse_profile(t)) << t;
  // A modality_quota that is a list instead of a map is no error; the quota is simply left unset.
  auto p = parse_profile(profile("{bm25: 1, crystal: 0, vec: 0}", "locator_preferences: []\nmodality_quota: [image]\n"));
  EXPECT_FALSE(p->modality_quota);
  // The built-in texts go through the same parser as user files, and the id inside must equal the
  // id they are looked up by.
  for (auto id : kBuiltinProfileIds) {
    auto b = parse_profile(builtin_profile_yaml(id));
    ASSERT_TRUE(b) << id;
    EXPECT_EQ(b->profile_id, id);
  }
}

// A fresh temporary Vault per test keeps profile files of one test from showing up in the next
// load.
class ProfileFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = platform::make_temp_dir("sv-cfp-prof-", ::testing::TempDir());
    ASSERT_TRUE(d);
    vault_ = *d;
  }
  void TearDown() override { (void)platform::remove_tree(platform::default_env(), vault_); }
  // The profile folder is created on the first call, so a test that never calls this starts with a
  // Vault that has no such folder.
  void put(const std::string& name, const std::string& text) {
    auto& env = platform::default_env();
    ASSERT_TRUE(platform::mkdirs(env, profile_folder(vault_)));
    ASSERT_TRUE(platform::write_file_atomic(env, profile_folder(vault_) + "/" + name, text, true));
  }
  std::string vault_;
};

// Profiles are keyed by the profile_id in the text, not by file name: mine.yaml replaces the
// built-in default_search, and a.yaml is found as "b".
TEST_F(ProfileFolder, LoadsByInnerIdAndSkipsOtherNames) {
  const std::string mine = "profile_id: default_search\nlayer_weights: {bm25: 1, crystal: 0, vec: 0}\nlocator_preferences: []\n";
  put("mine.yaml", mine);
  put("a.yaml", "profile_id: b\nlayer_weights: {bm25: 1, crystal: 0, vec: 0}\nlocator_preferences: []\n");
  put(".hidden.yaml", "profile_id: h\nlayer_weights: {bm25: 1, crystal: 0, vec: 0}\nlocator_preferences: []\n");
  // These files hold broken YAML on purpose. If the loader read one of them, the load would fail
  // and the counts below would not match. A leading dot alone does not exclude a file, as
  // .hidden.yaml shows.
  for (const char* skipped : {"x.yml", "x.YAML", ".yaml", ".p.yaml.tmp"}) put(skipped, "not: [valid");
  auto t = load_recall_profiles(platform::default_env(), vault_);
  // Five built-ins plus "b" and "h" make seven; the override of default_search replaces an entry
  // and adds none.
  EXPECT_EQ(t.size(), 7u);
  EXPECT_EQ(t.at("default_search").layer_weights.bm25, 1.0f);
  EXPECT_TRUE(t.count("b"));
  EXPECT_TRUE(t.count("h"));
}

// Loading the folder is all or nothing: good.yaml is valid, yet its profile is dropped together
// with the bad one and only the five built-ins remain.
TEST_F(ProfileFolder, OneBadFileLeavesTheBuiltinsAndLogs) {
  put("good.yaml", "profile_id: g\nlayer_weights: {bm25: 1, crystal: 0, vec: 0}\nlocator_preferences: []\n");
  put("bad.yaml", "profile_id: [");
  std::vector<std::string> lines;
  platform::set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  auto t = load_recall_profiles(platform::default_env(), vault_);
  // The sink refers to the local vector of lines, so it is taken out before that vector goes away.
  platform::set_log_sink({});
  EXPECT_EQ(t.size(), 5u);
  ASSERT_EQ(lines.size(), 1u);
  // A result of 0 from rfind with start 0 means the line begins with this text. What follows is
  // the parser's own message and is left open.
  EXPECT_EQ(lines[0].rfind("[CFP-BUILD-15] load_all_profiles(" + profile_folder(vault_) + ") failed: ProfileError::Parse: ", 0), 0u);
}

// A write returns the profile_id and publishes the file under that id. The comment line at the top
// of the text has to survive, so the text must be stored as given and not rebuilt from the parsed
// profile.
TEST_F(ProfileFolder, WritesPublishExactBytesAndRefuseBadIds) {
  auto& env = platform::default_env();
  auto yes = [](const std::string&) { return true; };
  const std::string text = "# kept\nprofile_id: my-1\nlayer_weights: {bm25: 1, crystal: 0, vec: 0}\nlocator_preferences: []\n";
  auto w = validate_profile_write(env, vault_, text, yes);
  ASSERT_TRUE(w) << w.error().display();
  EXPECT_EQ(*w, "my-1");
  EXPECT_EQ(*platform::read_file(env, profile_folder(vault_) + "/my-1.yaml", 1 << 20), text);
  const std::string body = "layer_weights: {bm25: 1, crystal: 0, vec: 0}\nlocator_preferences: []\n";
  // The id becomes the file name, so characters outside the allowed set are refused even though
  // the YAML itself is valid.
  auto spaced = validate_profile_write(env, vault_, "profile_id: my profile\n" + body, yes);
  EXPECT_EQ(spaced.error().display(),
            "ProfileError::Validation: unsafe profile_id \"my profile\": allowed [a-zA-Z0-9_-], 1..=64 chars "
            "(CFP-INV-3: profile_id must equal filename stem)");
  // The pair of 65 and 64 letters pins the longest id that is accepted.
  EXPECT_FALSE(validate_profile_write(env, vault_, "profile_id: " + std::string(65, 'a') + "\n" + body, yes));
  EXPECT_TRUE(validate_profile_write(env, vault_, "profile_id: " + std::string(64, 'a') + "\n" + body, yes));
  // A file in the folder may override default_search when profiles are loaded, but this way of
  // writing must not create one.
  auto reserved = validate_profile_write(env, vault_, "profile_id: default_search\n" + body, yes);
  EXPECT_EQ(reserved.error().display(),
            "ProfileError::Validation: profile_id \"default_search\" is reserved (built-in SSOT); override it via the "
            "settings flow, not this write capability");
  // The text is valid, so the refusal comes from the callback returning false, and it is reported
  // as an Io error rather than a validation error.
  auto refused = validate_profile_write(env, vault_, "profile_id: z\n" + body, [](const std::string&) { return false; });
  EXPECT_EQ(refused.error().kind, ProfileError::Kind::Io);
}

TEST_F(ProfileFolder, WriteRefusesALinkedProfileFolder) {
  auto& env = platform::default_env();
  auto other = platform::make_temp_dir("sv-cfp-other-", ::testing::TempDir());
  ASSERT_TRUE(other);
  // The link leads to a directory outside the Vault, so a write that followed it would leave the
  // Vault.
  ASSERT_EQ(::symlink(other->c_str(), (vault_ + "/.sarvoketra").c_str()), 0);
  auto w = validate_profile_write(env, vault_,
                                  "profile_id: z\nlayer_weights: {bm25: 1, crystal: 0, vec: 0}\nlocator_preferences: []\n",
                                  [](const std::string&) { return true; });
  // The same kind of profile with a willing callback is accepted in the test above; here the link
  // is what makes the write fail.
  EXPECT_FALSE(w);
  (void)platform::remove_tree(env, *other);
}

}  // namespace
}  // namespace sv::cfp
