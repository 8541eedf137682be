/*
 * Builds small zip archives and folders on disk, runs the bundle installer on them and compares
 * the vault that results with what each case expects. Tests that touch the disk work in a
 * TempFolder of their own, so they share no files. make_zip prepares an archive;
 * install_welcome_bundle takes its path directly, while copy_welcome_bundle takes a resource
 * folder and looks for an archive or an unpacked folder below it. The small read, exists and names
 * helpers then inspect the outcome. From copy_welcome_bundle, success carrying false means
 * SARVOKETRA was already present and nothing was copied.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <vector>

#include "app/welcome_bundle.hpp"
#include "platform/fixture.hpp"

namespace sv::app {
namespace {

using platform::testing_support::TempFolder;

// With link set, bytes holds the target of the symbolic link instead of file content. With stored
// set, the bytes go into the archive uncompressed, so a test can find them there again.
struct Entry {
  std::string name;
  std::string bytes;
  bool link = false;
  bool stored = false;
};

// Returns void because the ASSERT macros return from the function they stand in. A failure here
// therefore ends only this helper, and the calling test runs on.
void make_zip(const std::string& path, const std::vector<Entry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& e : entries) {
    // The final 0 leaves ownership of the buffer with the caller. libzip reads the data only in
    // zip_close, so the entries must stay alive until then; they do, as the caller's vector is
    // held by reference.
    zip_source_t* src = zip_source_buffer(za, e.bytes.data(), e.bytes.size(), 0);
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(idx, 0) << e.name;
    auto i = static_cast<zip_uint64_t>(idx);
    if (e.stored) zip_set_file_compression(za, i, ZIP_CM_STORE, 0);
    // Unix keeps the file mode in the upper 16 bits of the external attributes: S_IFLNK | 0777 is
    // 0xA1FF, which becomes 0xA1FF0000 after the shift. Without this the entry would be an
    // ordinary file whose text happens to be a path.
    if (e.link) zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
  }
  // The archive is written to disk here, so a failed write shows up at this call and not at the
  // earlier ones.
  ASSERT_EQ(zip_close(za), 0);
}

// A failed read becomes a visible marker text, so a comparison fails with a clear message instead
// of reading an empty result.
std::string read(const std::string& path) {
  auto r = platform::read_file(platform::default_env(), path, 1 << 20);
  return r ? *r : std::string("<missing>");
}

bool exists(const std::string& path) { return platform::default_env().stat(platform::kCwd, path, false).ok(); }

// Sorted because directory order is not fixed. A folder that is missing or can't be listed gives
// an empty list, so an empty result does not prove that the folder exists.
std::vector<std::string> names(const std::string& dir) {
  auto& env = platform::default_env();
  platform::OpenFlags df;
  df.directory = true;
  auto fd = env.open(platform::kCwd, dir, df);
  std::vector<std::string> out;
  if (!fd) return out;
  auto list = env.list_dir(fd->get());
  if (!list) return out;
  for (const auto& e : *list) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WelcomeBundle, SafeEntryPaths) {
  EXPECT_EQ(safe_entry_path("SARVOKETRA/a.md"), "SARVOKETRA/a.md");
  // The dot and the empty segment are dropped and the double dot removes x, which leaves
  // SARVOKETRA/a.md.
  EXPECT_EQ(safe_entry_path("./SARVOKETRA//x/../a.md"), "SARVOKETRA/a.md");
  EXPECT_EQ(safe_entry_path("SARVOKETRA\\win.md"), "SARVOKETRA/win.md");
  // A path may be accepted and still reduce to an empty string; refusal is a separate outcome,
  // tested with the loop below.
  EXPECT_EQ(safe_entry_path("./"), "");
  // In the second entry the first double dot removes SARVOKETRA and the second has nothing left to
  // remove. Backslashes count as separators, so the Windows spellings are refused like the others,
  // and so is a drive prefix without any slash.
  for (const char* bad : {"../evil.md", "SARVOKETRA/../../evil.md", "/etc/passwd", "\\evil", "C:evil", "..\\x"}) {
    EXPECT_FALSE(safe_entry_path(bad)) << bad;
  }
}

TEST(WelcomeBundle, InstallsTheArchiveAndSkipsFinderFiles) {
  TempFolder tmp;
  const std::string zip = tmp / "bundle.zip";
  make_zip(zip, {{"SARVOKETRA/", ""},
                 {"SARVOKETRA/Welcome.md", "# Welcome"},
                 {"SARVOKETRA/crystals/a.md", "crystal"},
                 {"SARVOKETRA/.DS_Store", "junk"},
                 {"SARVOKETRA/._Welcome.md", "junk"}});
  const std::string vault = tmp / "vault";
  auto r = install_welcome_bundle(platform::default_env(), zip, vault);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(read(vault + "/SARVOKETRA/Welcome.md"), "# Welcome");
  EXPECT_EQ(read(vault + "/SARVOKETRA/crystals/a.md"), "crystal");
  EXPECT_FALSE(exists(vault + "/SARVOKETRA/.DS_Store"));
  EXPECT_FALSE(exists(vault + "/SARVOKETRA/._Welcome.md"));
  // The vault holds the bundle folder and nothing else, so no working files remain beside it.
  EXPECT_EQ(names(vault), std::vector<std::string>{"SARVOKETRA"});
}

// The first case puts a harmless entry before the bad one. Even that entry must not appear in the
// vault, so one refused path has to undo or prevent the whole install.
TEST(WelcomeBundle, CraftedArchivesLeaveTheVaultUntouched) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"parent escape", {{"SARVOKETRA/ok.md", "ok"}, {"../evil.md", "evil"}}, "unsafe Welcome Bundle archive path: ../evil.md"},
      {"absolute", {{"/tmp/evil.md", "evil"}}, "unsafe Welcome Bundle archive path: /tmp/evil.md"},
      {"symlink", {{"SARVOKETRA/link", "/etc/passwd", true}}, "unsafe Welcome Bundle archive path: SARVOKETRA/link"},
  };
  for (const auto& c : cases) {
    TempFolder tmp;
    const std::string zip = tmp / "bundle.zip";
    make_zip(zip, c.entries);
    const std::string vault = tmp / "vault";
    auto r = install_welcome_bundle(platform::default_env(), zip, vault);
    ASSERT_FALSE(r) << c.what;
    // rfind with position 0 can match only at the start, so this tests a prefix and lets the
    // message go on after it.
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << c.what << ": " << r.error();
    EXPECT_TRUE(names(vault).empty()) << c.what;
    // Seen from the vault, ../evil.md would land here, directly in the temporary folder.
    EXPECT_FALSE(exists(tmp / "evil.md")) << c.what;
  }
}

TEST(WelcomeBundle, ChecksumErrorFailsTheExtraction) {
  TempFolder tmp;
  const std::string zip = tmp / "bundle.zip";
  const std::string marker = "THE-ORIGINAL-CONTENT-OF-THE-NOTE";
  // Stored without compression, so the marker text can be found byte for byte in the archive and
  // changed there.
  make_zip(zip, {{"SARVOKETRA/a.md", marker, false, true}});
  std::string bytes = read(zip);
  auto at = bytes.find(marker);
  // Also catches an archive that could not be read, since the marker text from read does not
  // contain the note.
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'X';  // same length, wrong CRC
  platform::testing_support::put(zip, bytes);
  auto r = install_welcome_bundle(platform::default_env(), zip, tmp / "vault");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("extract ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("CRC"), std::string::npos) << r.error();
  EXPECT_TRUE(names(tmp / "vault").empty());
}

// The first run merges into a vault that has its own README.md: that file stays and the missing
// folder is added. The second run finds SARVOKETRA, reports false and leaves the edited note
// alone.
TEST(WelcomeBundle, NeverReplacesWhatTheUserHas) {
  TempFolder tmp;
  const std::string res = tmp / "res";
  ASSERT_TRUE(platform::mkdirs(platform::default_env(), res + "/resources"));
  make_zip(res + "/resources/welcome-bundle.zip", {{"SARVOKETRA/Welcome.md", "new"}, {"README.md", "bundle readme"}});
  const std::string vault = tmp / "vault";
  ASSERT_TRUE(platform::mkdirs(platform::default_env(), vault));
  platform::testing_support::put(vault + "/README.md", "mine");

  auto r = copy_welcome_bundle(platform::default_env(), vault, Result<std::string, std::string>(res));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(read(vault + "/README.md"), "mine");
  EXPECT_EQ(read(vault + "/SARVOKETRA/Welcome.md"), "new");

  platform::testing_support::put(vault + "/SARVOKETRA/Welcome.md", "edited");
  auto again = copy_welcome_bundle(platform::default_env(), vault, Result<std::string, std::string>(res));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(read(vault + "/SARVOKETRA/Welcome.md"), "edited");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(names(vault), (std::vector<std::string>{"README.md", "SARVOKETRA"}));
}

// Presence is decided by name, not by kind. The resource folder given here does not exist, yet the
// call succeeds, so the presence check comes before the search for a bundle.
TEST(WelcomeBundle, AFileNamedSarvoketraCountsAsPresent) {
  TempFolder tmp;
  platform::testing_support::put(tmp / "SARVOKETRA", "a file");
  auto r = copy_welcome_bundle(platform::default_env(), tmp.path(), Result<std::string, std::string>(tmp / "none"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(read(tmp / "SARVOKETRA"), "a file");
}

TEST(WelcomeBundle, ReportsEveryCandidateWhenNoneExists) {
  TempFolder tmp;
  auto r = copy_welcome_bundle(platform::default_env(), tmp / "vault", Result<std::string, std::string>(tmp / "res"));
  ASSERT_FALSE(r);
  const std::string res = tmp / "res";
  // Candidates are listed in search order: both archives first, then both folders, with the
  // resources subfolder ahead of the root in each pair.
  EXPECT_EQ(r.error(), "Welcome bundle not found. Tried:\n" + res + "/resources/welcome-bundle.zip\n" + res +
                           "/welcome-bundle.zip\n" + res + "/resources/welcome-bundle\n" + res + "/welcome-bundle");
  // When the resource folder itself is unknown there is nothing to list, and the text of that
  // earlier error does not reach the caller.
  auto none = copy_welcome_bundle(platform::default_env(), tmp / "vault",
                                  Result<std::string, std::string>(fail(std::string("no resources"))));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Welcome bundle not found. Tried:\n");
}

// Only the last candidate exists here, an unpacked folder at the root. A link inside it is left
// out without failing the copy, so a.md still arrives.
TEST(WelcomeBundle, CopiesAnUnpackedFolderWithoutFollowingLinks) {
  TempFolder tmp;
  const std::string src = tmp / "res/welcome-bundle";
  ASSERT_TRUE(platform::mkdirs(platform::default_env(), src + "/SARVOKETRA"));
  platform::testing_support::put(src + "/SARVOKETRA/a.md", "a");
  platform::testing_support::put(tmp / "secret", "s");
  ASSERT_EQ(::symlink((tmp / "secret").c_str(), (src + "/SARVOKETRA/link").c_str()), 0);
  auto r = copy_welcome_bundle(platform::default_env(), tmp / "vault", Result<std::string, std::string>(tmp / "res"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(read(tmp / "vault/SARVOKETRA/a.md"), "a");
  EXPECT_FALSE(exists(tmp / "vault/SARVOKETRA/link"));
}

}  // namespace
}  // namespace sv::app
