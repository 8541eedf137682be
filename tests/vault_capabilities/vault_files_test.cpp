// The interface's Vault file rows through the headless host: revisions and
// conditional writes, refusals of links and second names, the folder
// operations, exclusive creation and the writer lock shared with the
// assistant's writes across processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "json/json.hpp"
#include "support/invoke_host.hpp"
#include "vault_capabilities/revisions.hpp"
#include "vault_capabilities/vault_files.hpp"
#include "vault_fixture.hpp"

namespace sv::vault_capabilities {
namespace {

using testing_support::FixtureVault;

std::string q(const std::string& s) { return json::quote(s); }

// A missing file and an empty one both give an empty string, so the tests ask exists_on_disk when
// absence is the point.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// access follows symbolic links, so a link whose target is gone counts as absent.
bool exists_on_disk(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Gives each name its own data and cache folders, so two hosts started on one fixture share the
// Vault but not these. No registry call is made here; the test that needs the assistant's write
// makes those calls itself.
std::unique_ptr<sv::testing_support::InvokeSession> start_host(const FixtureVault& v, const std::string& name) {
  FixtureVault::mkdir(v.base() + "/" + name + "-data");
  FixtureVault::mkdir(v.base() + "/" + name + "-cache");
  sv::testing_support::InvokeOptions opts;
  opts.authorize = {v.root()};
  opts.data_home = v.base() + "/" + name + "-data";
  opts.cache_home = v.base() + "/" + name + "-cache";
  return std::make_unique<sv::testing_support::InvokeSession>(opts);
}

// One reply line: {"ok": value} or {"err": error}.
struct Answer {
  // Stays false for a line that is not a JSON object or has no "ok" key, so a garbled reply counts
  // as a failure with an empty code.
  bool ok = false;
  json::Value value;
  std::string text;
  std::string code() const {
    const json::Value* c = value.is_object() ? value.find("code") : nullptr;
    return c && c->is_string() ? c->as_string() : std::string();
  }
  // A missing key, a value of another type or a reply that is no object gives an empty string, so
  // a wrong reply fails the caller's comparison instead of dereferencing null.
  std::string str(std::string_view key) const {
    const json::Value* c = value.is_object() ? value.find(key) : nullptr;
    return c && c->is_string() ? c->as_string() : std::string();
  }
};

// Success is the presence of the "ok" key, not its value: {"ok":false}, the answer of
// vault_file_exists for a missing path, sets ok to true. The whole line is kept in text for
// failure messages.
Answer parse_answer(const std::string& line) {
  Answer a;
  a.text = line;
  auto v = json::parse(line);
  if (!v || !v->is_object()) return a;
  if (const json::Value* ok = v->find("ok")) {
    a.ok = true;
    a.value = *ok;
  } else if (const json::Value* err = v->find("err")) {
    a.value = *err;
  }
  return a;
}

// Each test gets a new Vault and a new host, so no file or revision carries over from one test to
// the next.
class VaultFiles : public ::testing::Test {
 protected:
  void SetUp() override { host_ = start_host(v_, "a"); }
  Answer call(const std::string& cmd, const std::string& args) { return parse_answer(host_->call(cmd, args)); }
  // Gives the absolute path already quoted for JSON, ready to be joined into the arguments; an
  // empty rel stands for the Vault's root.
  std::string at(const std::string& rel) const { return q(v_.abs(rel)); }

  // Declared before host_ because members are destroyed in reverse order: the session ends first,
  // while the Vault's folders still exist.
  FixtureVault v_;
  std::unique_ptr<sv::testing_support::InvokeSession> host_;
};

// One note goes through a chain of states, and each step reuses a revision from an earlier answer,
// so the order of the steps matters.
TEST_F(VaultFiles, WritesCarryRevisionsAndAStaleRevisionWritesNothing) {
  v_.file("Notes/a.md", "first");
  Answer read = call("vault_file_read_text", "{\"path\":" + at("Notes/a.md") + "}");
  ASSERT_TRUE(read.ok) << read.text;
  EXPECT_EQ(read.str("content"), "first");
  // The expected value is computed here from the bytes alone, which pins the revision to the
  // content and not to times or names.
  EXPECT_EQ(read.str("revision"), format_sha256_revision("first"));

  // A save over the bytes it read succeeds and answers the new revision.
  Answer saved = call("vault_file_write", "{\"path\":" + at("Notes/a.md") + ",\"content\":\"second\",\"expectedRevision\":" +
                                              q(read.str("revision")) + "}");
  ASSERT_TRUE(saved.ok) << saved.text;
  EXPECT_EQ(saved.str("revision"), format_sha256_revision("second"));
  EXPECT_EQ(slurp(v_.abs("Notes/a.md")), "second");

  // Another program changes the note; a save still carrying the old revision writes nothing.
  v_.file("Notes/a.md", "outside");
  Answer stale = call("vault_file_write", "{\"path\":" + at("Notes/a.md") + ",\"content\":\"mine\",\"expectedRevision\":" +
                                              q(saved.str("revision")) + "}");
  ASSERT_FALSE(stale.ok);
  EXPECT_EQ(stale.code(), kFileRevisionConflict) << stale.text;
  // The refusal names the revision of the bytes now on disk, "outside", not the one that was sent.
  EXPECT_EQ(stale.str("currentRevision"), format_sha256_revision("outside"));
  EXPECT_EQ(slurp(v_.abs("Notes/a.md")), "outside");

  // An append with a stale revision is refused the same way; one without adds.
  Answer append_stale = call("vault_file_append", "{\"path\":" + at("Notes/a.md") +
                                                      ",\"content\":\"+x\",\"expectedRevision\":" + q(saved.str("revision")) + "}");
  EXPECT_EQ(append_stale.code(), kFileRevisionConflict) << append_stale.text;
  Answer appended = call("vault_file_append", "{\"path\":" + at("Notes/a.md") + ",\"content\":\"+x\"}");
  ASSERT_TRUE(appended.ok) << appended.text;
  // Also proves that the stale append added nothing, since otherwise the suffix would stand here
  // twice.
  EXPECT_EQ(slurp(v_.abs("Notes/a.md")), "outside+x");
  EXPECT_EQ(appended.str("revision"), format_sha256_revision("outside+x"));

  // A save expecting a file that is gone does not bring it back.
  ASSERT_EQ(::unlink(v_.abs("Notes/a.md").c_str()), 0);
  Answer gone = call("vault_file_write", "{\"path\":" + at("Notes/a.md") + ",\"content\":\"late\",\"expectedRevision\":" +
                                             q(appended.str("revision")) + "}");
  // With an expected revision, a missing file is a conflict rather than kFileNotFound.
  EXPECT_EQ(gone.code(), kFileRevisionConflict) << gone.text;
  EXPECT_FALSE(exists_on_disk(v_.abs("Notes/a.md")));

  // Nothing of the staging is left beside the note.
  Answer listing = call("vault_file_read_dir", "{\"path\":" + at("Notes") + "}");
  ASSERT_TRUE(listing.ok) << listing.text;
  // The folder held a.md alone and that was just unlinked, so any entry listed here would be a
  // leftover of the writes.
  EXPECT_EQ(listing.value.size(), 0u) << listing.text;
}

TEST_F(VaultFiles, CreatesBytesFoldersAndExclusiveFiles) {
  Answer made = call("vault_file_write", "{\"path\":" + at("deep/er/img.bin") +
                                             ",\"bytesBase64\":\"AAEC/w==\",\"createParents\":true}");
  ASSERT_TRUE(made.ok) << made.text;
  // The length is given because the first byte is zero; built from the literal alone, the string
  // would end before it and be empty.
  EXPECT_EQ(slurp(v_.abs("deep/er/img.bin")), std::string("\x00\x01\x02\xff", 4));
  Answer bytes = call("vault_file_read_bytes", "{\"path\":" + at("deep/er/img.bin") + "}");
  ASSERT_TRUE(bytes.ok) << bytes.text;
  EXPECT_EQ(bytes.str("data"), "AAEC/w==");

  // Without createParents a missing folder is not made.
  EXPECT_EQ(call("vault_file_write", "{\"path\":" + at("none/a.md") + ",\"content\":\"x\"}").code(), kFileNotFound);
  // The padding sign stands in the middle of the text, so it is refused as invalid, unlike the
  // missing folder above.
  EXPECT_EQ(call("vault_file_write", "{\"path\":" + at("a.md") + ",\"bytesBase64\":\"A=A=\"}").code(), kFileInvalid);

  // Raw bytes beside the arguments: the same write, under the same rules.
  auto raw = [&](const std::string& args, const std::string& base64) {
    return parse_answer(host_->call_line(R"({"cmd":"vault_file_write","args":)" + args + R"(,"bytesBase64":")" + base64 + "\"}"));
  };
  Answer wav = raw("{\"path\":" + at("rec/a.wav") + ",\"createParents\":true}", "AP8AAQ==");
  ASSERT_TRUE(wav.ok) << wav.text;
  EXPECT_EQ(slurp(v_.abs("rec/a.wav")), std::string("\x00\xff\x00\x01", 4));
  EXPECT_EQ(raw("{\"path\":" + at("rec/a.wav") + ",\"expectedRevision\":\"sha256:" + std::string(64, '0') + "\"}", "AA==").code(),
            kFileRevisionConflict);
  // Text and raw bytes in one request are refused, as there would be two contents for one file.
  EXPECT_EQ(raw("{\"path\":" + at("rec/a.wav") + ",\"content\":\"x\"}", "AA==").code(), kFileInvalid);
  EXPECT_EQ(raw("{\"path\":" + at("nowhere/a.wav") + "}", "AA==").code(), kFileNotFound);
  // The three refusals above, for revision, double content and missing folder, must have left the
  // first four bytes as they were.
  EXPECT_EQ(slurp(v_.abs("rec/a.wav")), std::string("\x00\xff\x00\x01", 4));
  // The revision from the first write still holds because the refusals changed nothing. One byte
  // replaces four, so this also shows that no tail of the longer content remains.
  Answer same = raw("{\"path\":" + at("rec/a.wav") + ",\"expectedRevision\":" + q(wav.str("revision")) + "}", "AQ==");
  ASSERT_TRUE(same.ok) << same.text;
  EXPECT_EQ(slurp(v_.abs("rec/a.wav")), std::string("\x01", 1));

  Answer first = call("vault_file_create_new", "{\"path\":" + at("log/one.md") + ",\"content\":\"1\",\"createParents\":true}");
  ASSERT_TRUE(first.ok) << first.text;
  Answer second = call("vault_file_create_new", "{\"path\":" + at("log/one.md") + ",\"content\":\"2\"}");
  // The second create asks with different content, so the "1" read back next tells a refusal from
  // a silent overwrite.
  EXPECT_EQ(second.code(), kFileExists) << second.text;
  EXPECT_EQ(slurp(v_.abs("log/one.md")), "1");

  // With recursive set, making a folder that already exists succeeds, so the same call works
  // twice; without it the third call answers kFileExists.
  ASSERT_TRUE(call("vault_file_mkdir", "{\"path\":" + at("x/y/z") + ",\"recursive\":true}").ok);
  EXPECT_TRUE(call("vault_file_mkdir", "{\"path\":" + at("x/y/z") + ",\"recursive\":true}").ok);
  EXPECT_EQ(call("vault_file_mkdir", "{\"path\":" + at("x/y/z") + "}").code(), kFileExists);

  Answer st = call("vault_file_stat", "{\"path\":" + at("x/y") + "}");
  ASSERT_TRUE(st.ok) << st.text;
  EXPECT_TRUE(st.value.find("isDirectory")->as_bool());
  // Compares the raw line because both answers carry the "ok" key, so Answer::ok would be true for
  // either.
  EXPECT_EQ(call("vault_file_exists", "{\"path\":" + at("x/y/z") + "}").text, "{\"ok\":true}");
  EXPECT_EQ(call("vault_file_exists", "{\"path\":" + at("x/nothing") + "}").text, "{\"ok\":false}");
}

TEST_F(VaultFiles, RenamesCopiesAndRemovesWithinTheVault) {
  v_.file("a.md", "A");
  v_.file("b.md", "B");
  // With noReplace an existing target stops the rename. The file a.md has to survive this refusal
  // too, as the next rename takes it as its source.
  EXPECT_EQ(call("vault_file_rename", "{\"from\":" + at("a.md") + ",\"to\":" + at("b.md") + ",\"noReplace\":true}").code(),
            kFileExists);
  EXPECT_EQ(slurp(v_.abs("b.md")), "B");
  ASSERT_TRUE(call("vault_file_rename", "{\"from\":" + at("a.md") + ",\"to\":" + at("c.md") + "}").ok);
  EXPECT_FALSE(exists_on_disk(v_.abs("a.md")));
  EXPECT_EQ(slurp(v_.abs("c.md")), "A");

  // A copy without any flag replaces an existing target: b.md goes from "B" to "A".
  Answer copied = call("vault_file_copy", "{\"from\":" + at("c.md") + ",\"to\":" + at("b.md") + "}");
  ASSERT_TRUE(copied.ok) << copied.text;
  EXPECT_EQ(slurp(v_.abs("b.md")), "A");

  v_.file("tree/one/two.md", "2");
  // The same code that reports an existing target also reports a folder that still has entries
  // when recursive is not set.
  EXPECT_EQ(call("vault_file_remove", "{\"path\":" + at("tree") + "}").code(), kFileExists);
  ASSERT_TRUE(call("vault_file_remove", "{\"path\":" + at("tree") + ",\"recursive\":true}").ok);
  EXPECT_FALSE(exists_on_disk(v_.abs("tree")));
  // The root of the Vault is refused even with recursive set; the check after it makes sure the
  // folder is still there.
  EXPECT_EQ(call("vault_file_remove", "{\"path\":" + at("") + ",\"recursive\":true}").code(), kFileInvalid);
  EXPECT_TRUE(exists_on_disk(v_.root()));
}

TEST_F(VaultFiles, RefusesLinksSecondNamesAndPathsOutsideTheVault) {
  v_.file("private/secret.md", "hush-hush");
  v_.file("private/photo.png", "\x89PNG");
  FixtureVault::mkdir(v_.abs("shared"));
  // A hard link has no target to resolve: both names lead to one file whose link count is now 2,
  // and by path alone shared/note.md looks like an ordinary note.
  ASSERT_EQ(::link(v_.abs("private/secret.md").c_str(), v_.abs("shared/note.md").c_str()), 0);
  ASSERT_EQ(::link(v_.abs("private/photo.png").c_str(), v_.abs("shared/photo.png").c_str()), 0);
  v_.link("shared/soft.md", v_.abs("private/secret.md"));
  v_.link("via", v_.abs("private"));
  // Lands beside the Vault's root, in the fixture's base folder, where the two outside reads below
  // look for it.
  v_.file("../outside.md", "out");

  // The arguments are std::string because they are built at run time from absolute paths.
  struct Case {
    const char* what;
    std::string cmd;
    std::string args;
  };
  const Case cases[] = {
      {"read a hard link", "vault_file_read_text", "{\"path\":" + at("shared/note.md") + "}"},
      {"read an image's hard link", "vault_file_read_bytes", "{\"path\":" + at("shared/photo.png") + "}"},
      {"write over a hard link", "vault_file_write", "{\"path\":" + at("shared/note.md") + ",\"content\":\"x\"}"},
      {"append to a hard link", "vault_file_append", "{\"path\":" + at("shared/note.md") + ",\"content\":\"x\"}"},
      {"copy from a hard link", "vault_file_copy", "{\"from\":" + at("shared/note.md") + ",\"to\":" + at("copy.md") + "}"},
      {"read a symbolic link", "vault_file_read_text", "{\"path\":" + at("shared/soft.md") + "}"},
      {"write through a symbolic link", "vault_file_write", "{\"path\":" + at("shared/soft.md") + ",\"content\":\"x\"}"},
      {"read through a linked folder", "vault_file_read_text", "{\"path\":" + at("via/secret.md") + "}"},
      {"list a linked folder", "vault_file_read_dir", "{\"path\":" + at("via") + "}"},
  };
  for (const Case& c : cases) {
    Answer a = call(c.cmd, c.args);
    EXPECT_FALSE(a.ok) << c.what << ": " << a.text;
    EXPECT_EQ(a.code(), kFileLinkRefused) << c.what << ": " << a.text;
    // A refusal must not carry the note's text either, not even inside its error message.
    EXPECT_EQ(a.text.find("hush-hush"), std::string::npos) << c.what << ": " << a.text;
  }
  // Both names share one file, so a write or an append that got through shared/note.md would show
  // up here.
  EXPECT_EQ(slurp(v_.abs("private/secret.md")), "hush-hush");
  // The refused copy must not leave its target behind, not even as an empty file.
  EXPECT_FALSE(exists_on_disk(v_.abs("copy.md")));

  Answer outside = call("vault_file_read_text", "{\"path\":" + q(v_.base() + "/outside.md") + "}");
  EXPECT_FALSE(outside.ok);
  EXPECT_NE(outside.text.find("outside the authorized Vault roots"), std::string::npos) << outside.text;
  // This path begins with the Vault's root as text, yet its ".." leads out of it, so comparing
  // prefixes would not be enough. The test asks for a refusal without fixing its code.
  Answer dotted = call("vault_file_read_text", "{\"path\":" + q(v_.root() + "/../outside.md") + "}");
  EXPECT_FALSE(dotted.ok) << dotted.text;
}

// The rows that answer many entries in one call: the walk under the manifest's
// names, many folders' listings and the tag-bearing text of many notes; links
// are neither followed nor read, second names not read.
TEST_F(VaultFiles, WalksListsAndReadsTagTextsOfManyEntriesInOneCall) {
  // The names are chosen for contrast: Thumbs.db is left out of the walk as a file but listed as a
  // folder, and .hidden.md, node_modules and .git do not appear in the walk at all.
  v_.file("Notes/a.md", "# A #one");
  v_.file("Notes/Deep/b.md", "---\ntags: [two]\n---\nbody #three");
  v_.file("Notes/Thumbs.db", "x");
  v_.file("Notes/.hidden.md", "x");
  v_.file("node_modules/pkg/index.js", "x");
  v_.file(".git/config", "x");
  v_.file("Media/Thumbs.db/inside.md", "a folder of that name is listed");
  v_.file("top.txt", "t");
  v_.file("private/secret.md", "hush-hush #secret");
  v_.link("via", v_.abs("private"));
  v_.link("Notes/soft.md", v_.abs("private/secret.md"));
  FixtureVault::mkdir(v_.abs("shared"));
  ASSERT_EQ(::link(v_.abs("private/secret.md").c_str(), v_.abs("shared/second.md").c_str()), 0);

  Answer walk = call("vault_file_walk", "{\"path\":" + at("") + "}");
  ASSERT_TRUE(walk.ok) << walk.text;
  // The entries in walk order: each folder's names, a subfolder's own entries right after its name.
  std::map<std::string, std::vector<std::string>> names_of;
  for (const json::Value& f : walk.value.find("folders")->items()) {
    auto& names = names_of[f.find("path")->as_string()];
    for (const json::Value& n : f.find("names")->items()) names.push_back(n.as_string());
  }
  std::vector<std::pair<std::string, bool>> seen;
  // Rebuilds full paths from the folder records. In "Notes" the name "Deep/" ends in a slash, so
  // it is recorded as the folder "Notes/Deep" and entered at once, before the next name. A lookup
  // of an unlisted folder inserts an empty entry into names_of; that is harmless in mid-loop
  // because std::map keeps references to its other elements valid.
  std::function<void(const std::string&)> expand = [&](const std::string& dir) {
    for (const std::string& n : names_of[dir]) {
      const bool is_dir = !n.empty() && n.back() == '/';
      const std::string path = (dir.empty() ? "" : dir + "/") + (is_dir ? n.substr(0, n.size() - 1) : n);
      seen.emplace_back(path, is_dir);
      if (is_dir) expand(path);
    }
  };
  expand("");
  // The symbolic links via and Notes/soft.md are missing from this set, while the hard link
  // shared/second.md is in it: the walk lists a second name, though the tag read below refuses its
  // text.
  const std::set<std::pair<std::string, bool>> expected = {
      {"Notes", true},        {"Notes/a.md", false},        {"Notes/Deep", true},  {"Notes/Deep/b.md", false},
      {"Media", true},        {"Media/Thumbs.db", true},    {"Media/Thumbs.db/inside.md", false},
      {"top.txt", false},     {"private", true},            {"private/secret.md", false},
      {"shared", true},       {"shared/second.md", false}};
  EXPECT_EQ(std::set(seen.begin(), seen.end()), expected) << walk.text;
  // The set comparison hides duplicates, so the count is checked as well.
  EXPECT_EQ(seen.size(), expected.size()) << walk.text;
  // Depth first: the folders' records come in the order the walk enters them.
  std::vector<std::string> entered;
  for (const json::Value& f : walk.value.find("folders")->items()) entered.push_back(f.find("path")->as_string());
  // The walk enters its start first, which no name in the records stands for, so it is put in by
  // hand.
  std::vector<std::string> folders_in_order = {""};
  for (const auto& [path, is_dir] : seen) {
    if (is_dir) folders_in_order.push_back(path);
  }
  EXPECT_EQ(entered, folders_in_order) << walk.text;
  EXPECT_FALSE(walk.value.find("truncated")->as_bool());
  // Notes would give three names, a.md, Deep and Deep/b.md, so a limit of 2 cuts the walk short.
  // The names are summed over all folders because the limit covers the whole walk and not each
  // folder.
  Answer few = call("vault_file_walk", "{\"path\":" + at("Notes") + ",\"limit\":2}");
  ASSERT_TRUE(few.ok) << few.text;
  size_t listed = 0;
  for (const json::Value& f : few.value.find("folders")->items()) listed += f.find("names")->size();
  EXPECT_EQ(listed, 2u) << few.text;
  EXPECT_TRUE(few.value.find("truncated")->as_bool()) << few.text;
  EXPECT_EQ(call("vault_file_walk", "{\"path\":" + at("via") + "}").code(), kFileLinkRefused);

  // An old modification time, so a birth time cannot be mistaken for it.
  v_.set_mtime_ns("Notes/a.md", int64_t{1600000000} * 1000000000);
  // Answers come back in the order of the request, one per folder. A linked, missing or invalid
  // folder gets an error code in its own place and does not fail the call.
  Answer lists = call("vault_file_list_folders", "{\"path\":" + at("") +
                                                     ",\"folders\":[\"\",\"Notes\",\"via\",\"gone\",\"../x\"],\"withTimes\":true}");
  ASSERT_TRUE(lists.ok) << lists.text;
  const auto& folders = lists.value.items();
  ASSERT_EQ(folders.size(), 5u) << lists.text;
  std::vector<std::string> notes;
  for (const json::Value& n : folders[1].find("names")->items()) notes.push_back(n.as_string());
  // The tree filters its own names; the listing holds folders and files, links left out.
  EXPECT_EQ(std::set(notes.begin(), notes.end()), (std::set<std::string>{"a.md", "Deep/", "Thumbs.db", ".hidden.md"})) << lists.text;
  ASSERT_EQ(folders[1].find("mtimes")->size(), notes.size()) << lists.text;
  // The time set above is 1600000000 seconds, or 1.6e12 in milliseconds, and passes; the same time
  // given in seconds would be far below the bound.
  for (const json::Value& m : folders[1].find("mtimes")->items()) EXPECT_GT(m.as_number(), 1e12) << lists.text;
  // Birth times as the file system keeps them (0 where it keeps none), in milliseconds.
  const auto& btimes = folders[1].find("btimes")->items();
  ASSERT_EQ(btimes.size(), notes.size()) << lists.text;
  // The three arrays run in parallel, so index i means the same entry in each. The slash that
  // marks a folder is taken off before the path is used for stat.
  for (size_t i = 0; i < notes.size(); ++i) {
    std::string name = notes[i];
    if (name.back() == '/') name.pop_back();
    auto st = platform::default_env().stat(platform::kCwd, v_.abs("Notes/" + name), false);
    ASSERT_TRUE(st.ok()) << name;
    // The integer division drops the part below a millisecond before the conversion to double, so
    // the two sides can be compared exactly.
    EXPECT_EQ(btimes[i].as_number(), static_cast<double>(st->btime_ns / 1000000)) << name << lists.text;
  }
  EXPECT_EQ(folders[2].find("code")->as_string(), kFileLinkRefused) << lists.text;
  EXPECT_EQ(folders[3].find("code")->as_string(), kFileNotFound) << lists.text;
  EXPECT_EQ(folders[4].find("code")->as_string(), kFileInvalid) << lists.text;

  Answer tags = call("vault_file_read_tag_texts",
                     "{\"path\":" + at("") +
                         ",\"paths\":[\"Notes/a.md\",\"Notes/Deep/b.md\",\"Notes/soft.md\",\"shared/second.md\",\"via/secret.md\",\"nope.md\",\"/etc/passwd\"]}");
  ASSERT_TRUE(tags.ok) << tags.text;
  const auto& notes_read = tags.value.items();
  ASSERT_EQ(notes_read.size(), 7u) << tags.text;
  // From "# A #one" the lone "#" and "#one" are kept, each after a line break, and the word "A" is
  // dropped.
  EXPECT_EQ(notes_read[0].find("text")->as_string(), "\n#\n#one");
  EXPECT_EQ(notes_read[1].find("text")->as_string(), "---\ntags: [two]\n---\n\n#three");
  // Three ways to the same private note: a symbolic link, a hard link and a path through a linked
  // folder.
  for (size_t i : {2u, 3u, 4u}) EXPECT_EQ(notes_read[i].find("code")->as_string(), kFileLinkRefused) << i << tags.text;
  EXPECT_EQ(notes_read[5].find("code")->as_string(), kFileNotFound) << tags.text;
  // An absolute path is invalid here, since the entries are taken relative to the given folder.
  EXPECT_EQ(notes_read[6].find("code")->as_string(), kFileInvalid) << tags.text;
  EXPECT_EQ(tags.text.find("hush-hush"), std::string::npos) << tags.text;
}

// The tag source keeps the front matter as written and every "#" word of the rest.
TEST(VaultTagSource, KeepsFrontMatterAndHashWords) {
  // Each pair is the text and its expected source. In "#a b#c d # e" the words holding a "#" stay,
  // even "b#c" with the sign inside, each after a line break. Front matter keeps its own last line
  // break, so the first word follows a blank line. A block with no line between its markers is
  // dropped, while one with an empty line is kept. The ideographic space U+3000 does not end a
  // word, but a tab and a vertical tab do.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"no tags here", ""},
      {"#a b#c d # e", "\n#a\nb#c\n#"},
      {"---\ntags:\n  - x\n---\ntext #y\n", "---\ntags:\n  - x\n---\n\n#y"},
      {"---\r\ntags: [x]\r\n---\r\n#y", "---\r\ntags: [x]\r\n---\r\n\n#y"},
      {"---\ntags: x\n---", "---\ntags: x\n---"},
      // no closing line: all of it is text
      {"---\ntags: x\n#a", "\n#a"},
      // a "---x" line does not close; the first "---" line does
      {"---\na: 1\n---x #n\n---\n#m", "---\na: 1\n---x #n\n---\n\n#m"},
      {"---\n---\n#a", "\n#a"},
      {"---\n\n---\n#a", "---\n\n---\n\n#a"},
      {"x\u3000#全角 \t#tab\v#v", "\nx\u3000#全角\n#tab\n#v"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(tag_source_text(text), want) << text;
}

TEST(VaultFilesTwoHosts, ExactlyOneOfTwoExclusiveCreatesSucceeds) {
  FixtureVault v;
  auto a = start_host(v, "a");
  auto b = start_host(v, "b");
  for (int round = 0; round < 40; ++round) {
    // A new name each round, so no file has to be removed. In the first round the folder log does
    // not exist yet and both requests ask for it, so making the parent is raced as well.
    const std::string path = q(v.abs("log/" + std::to_string(round) + ".md"));
    a->send("vault_file_create_new", "{\"path\":" + path + ",\"content\":\"A\",\"createParents\":true}");
    b->send("vault_file_create_new", "{\"path\":" + path + ",\"content\":\"B\",\"createParents\":true}");
    Answer ra = parse_answer(a->receive());
    Answer rb = parse_answer(b->receive());
    ASSERT_NE(ra.ok, rb.ok) << "round " << round << "\n" << ra.text << "\n" << rb.text;
    // The loser must be told that the file exists, and the file must then hold the winner's single
    // letter.
    EXPECT_EQ((ra.ok ? rb : ra).code(), kFileExists);
    EXPECT_EQ(slurp(v.abs("log/" + std::to_string(round) + ".md")), ra.ok ? "A" : "B");
  }
}

// The editor's save row and the assistant's write, from two processes, both
// expecting the revision that began the round: one wins, the other writes nothing.
TEST(VaultFilesTwoHosts, EditorSavesAndAssistantWritesHaveOneWinnerEachRound) {
  FixtureVault v;
  v.file(".sarvoketra/sanctum_registry.json", "{\"version\":1,\"sanctum_roots\":[],\"sanctum_ids\":[]}");
  auto editor = start_host(v, "editor");
  auto ai = start_host(v, "ai");
  const std::string vp = "{\"vaultPath\":" + q(v.root()) + "}";
  // The assistant's host alone needs these three calls; the editor's host is sent nothing but the
  // file write.
  ASSERT_EQ(ai->call("sanctum_registry_load", vp).rfind("{\"ok\"", 0), 0u);
  ASSERT_EQ(ai->call("cfp_begin_sanctum_rebind", vp).rfind("{\"ok\"", 0), 0u);
  ASSERT_EQ(ai->call("cfp_refresh_sanctum_roots", "{\"vaultPath\":" + q(v.root()) + ",\"generation\":1}").rfind("{\"ok\"", 0),
            0u);
  for (int round = 0; round < 40; ++round) {
    const std::string seed = "round " + std::to_string(round);
    v.file("Notes/race.md", seed);
    const std::string rev = format_sha256_revision(seed);
    // The editor names the note by its absolute path, the assistant by its path within the Vault
    // plus vaultPath; both lead to the same file.
    editor->send("vault_file_write", "{\"path\":" + q(v.abs("Notes/race.md")) + ",\"content\":\"by editor\",\"expectedRevision\":" +
                                         q(rev) + "}");
    ai->send("vault_write_for_ai", "{\"request\":{\"path\":\"Notes/race.md\",\"content\":\"by ai\",\"operation\":"
                                   "\"replace_existing\",\"expected_revision\":" + q(rev) +
                                       ",\"vault_context\":{\"namespace\":\"master\"}},\"vaultPath\":" + q(v.root()) + "}");
    Answer re = parse_answer(editor->receive());
    Answer ra = parse_answer(ai->receive());
    ASSERT_NE(re.ok, ra.ok) << "round " << round << "\n" << re.text << "\n" << ra.text;
    // The conflict code is checked for the editor's row alone; when the assistant loses, its reply
    // has to be a failure but its wording is not tested.
    if (!re.ok) {
      EXPECT_EQ(re.code(), kFileRevisionConflict) << re.text;
    }
    EXPECT_EQ(slurp(v.abs("Notes/race.md")), re.ok ? "by editor" : "by ai") << "round " << round;
  }
}

TEST(VaultFileBase64, RoundTripsAndRefusesMalformedText) {
  // Holds every byte value once, including zero and those above 127, so no value is left out of
  // the round trip.
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
  }();
  // The lengths cover each remainder of a division by three: 3 and 255 need no padding, 2 needs
  // one sign, and 1, 4 and 256 need two. Zero checks that empty text decodes to an empty value and
  // not to a failure.
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 255u, 256u}) {
    auto back = decode_file_base64(encode_file_base64(all.substr(0, n)));
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, all.substr(0, n));
  }
  // Covers lengths that are no multiple of four, padding before the end, a sign outside the
  // alphabet, and "A===", whose single letter carries six bits, too few for one byte.
  for (const char* bad : {"A", "AAA", "A=AA", "AA=A", "AAAA=", "AA*A", "A==="}) {
    EXPECT_FALSE(decode_file_base64(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace sv::vault_capabilities
