/*
 * Runs vault_read and inspect_vault_evidence on files laid down by a FixtureVault and compares
 * line windows, hashes and whole error strings. The fixture holds the vault and a context with its
 * root and resident roots; two helpers turn plain arguments into requests and pass that context
 * along with the default environment. A test that needs a private folder has to fill
 * ctx.resident_roots before it calls a helper. The fault tests call vault_read directly instead,
 * because they put a FaultEnv between the code and the file system.
 */
#include <gtest/gtest.h>

#include "platform/fault_env.hpp"
#include "records/record.hpp"
#include "vault_capabilities/capabilities.hpp"
#include "vault_capabilities/revisions.hpp"
#include "vault_fixture.hpp"

namespace sv::vault_capabilities {
namespace {

using testing_support::FixtureVault;
using testing_support::outcome;

// GoogleTest builds a new fixture object for each test, so resident roots set in one test don't
// carry over to the next.
class Reading : public ::testing::Test {
 protected:
  CapResult<VaultReadResult> read(const std::string& path, std::optional<uint64_t> start = std::nullopt,
                                  std::optional<uint64_t> lines = std::nullopt,
                                  std::optional<uint64_t> bytes = std::nullopt) {
    VaultReadRequest r;
    r.path = path;
    // The test is for presence, not for a nonzero value: an explicit 0 still reaches vault_read,
    // which the refusal table depends on. An absent bound leaves the request's own default in
    // place.
    if (start) r.line_start = records::Usize{*start};
    if (lines) r.max_lines = records::Usize{*lines};
    if (bytes) r.max_bytes = records::Usize{*bytes};
    return vault_read(platform::default_env(), r, v.root(), ctx);
  }
  CapResult<VaultRefInspectResult> inspect(const std::string& path, bool revision = true, bool preview = true) {
    VaultRefInspectRequest r{path, revision, preview};
    return inspect_vault_evidence(platform::default_env(), r, v.root(), ctx);
  }
  FixtureVault v;
  // Members are initialised in declaration order and this one calls v.root(), so v has to stay
  // above it.
  ResidentRootsContext ctx{v.root(), {}};
};

// A window ends on a line boundary, never inside a line. With max_bytes 5, three.md gives "abc\n"
// (4 bytes), because adding "def\n" would make 8; next_line is then 2 and truncated is set.
TEST_F(Reading, WindowsOfWholeLines) {
  v.file("abc.md", "a\nb\nc");
  v.file("one.md", "a\n");
  v.file("crlf.txt", "x\r\ny\r\n");
  v.file("five.md", "1\n2\n3\n4\n5\n");
  v.file("three.md", "abc\ndef\nghi\n");
  v.file("wide.md", "abcdef\n");
  v.file("empty.md", "");
  struct Case {
    std::string path;
    std::optional<uint64_t> start, lines, bytes;
    std::string content;
    uint64_t line_end;
    // Where a reader should continue. In this table it is set exactly in the rows that are
    // truncated; a start past the end gives neither.
    std::optional<uint64_t> next_line;
    bool truncated;
  } cases[] = {
      {"abc.md", 2, 1, {}, "b\n", 2, 3, true},
      {"abc.md", 3, {}, {}, "c", 3, {}, false},
      {"abc.md", {}, {}, {}, "a\nb\nc", 3, {}, false},
      {"one.md", {}, {}, {}, "a\n", 1, {}, false},
      {"crlf.txt", {}, {}, {}, "x\r\ny\r\n", 2, {}, false},
      {"five.md", 10, {}, {}, "", 0, {}, false},
      {"three.md", {}, {}, 5, "abc\n", 1, 2, true},
      {"empty.md", {}, {}, {}, "", 0, {}, false},
  };
  for (const auto& c : cases) {
    auto r = read(c.path, c.start, c.lines, c.bytes);
    // Has to be an ASSERT, since the lines below dereference the result.
    ASSERT_TRUE(r.ok()) << c.path << " " << outcome(r);
    EXPECT_EQ(r->content, c.content) << c.path;
    EXPECT_EQ(r->line_end, c.line_end) << c.path;
    EXPECT_EQ(r->next_line, c.next_line) << c.path;
    EXPECT_EQ(r->truncated, c.truncated) << c.path;
    // Line terminators count: crlf.txt returns 6 bytes, two for text and four for its CRLF pairs.
    EXPECT_EQ(r->returned_bytes, c.content.size());
    // The requested start is echoed even when it lies past the end, and is 1 when none was given.
    EXPECT_EQ(r->line_start, c.start.value_or(1));
  }
  // The first line takes 7 bytes with its newline. Not one whole line fits in 5, so the call fails
  // rather than returning a cut line or an empty window that would make no progress.
  EXPECT_EQ(outcome(read("wide.md", {}, {}, 5)),
            "InvalidRequest: The requested first line exceeds max_bytes; choose a larger bound.");
  // Size and hash describe the whole file, not the window: five lines of two bytes give 10,
  // although the returned content is empty.
  auto beyond = read("five.md", 10);
  EXPECT_EQ(beyond->total_bytes, 10u);
  EXPECT_EQ(beyond->content_sha256, format_sha256_revision("1\n2\n3\n4\n5\n"));
}

TEST_F(Reading, DefaultsAndRecordForm) {
  std::string text;
  // More lines than the default window holds, so the read below has to stop at 400 and point to
  // 401. The upper-case extension in the file name also has to be accepted.
  for (int i = 1; i <= 500; ++i) text += std::to_string(i) + "\n";
  v.file("Note.MD", text);
  auto r = read("Note.MD");
  ASSERT_TRUE(r.ok()) << outcome(r);
  EXPECT_EQ(r->line_end, 400u);
  EXPECT_EQ(r->next_line, std::optional<uint64_t>(401));
  v.file("s.md", "x\n");
  auto s = read("s.md");
  // Comparing the whole JSON string pins the member order too, and shows that an absent next_line
  // is written as null rather than left out.
  EXPECT_EQ(records::to_json(*s), "{\"path\":\"s.md\",\"content\":\"x\\n\",\"line_start\":1,\"line_end\":1,\"next_line\":null,"
                              "\"truncated\":false,\"returned_bytes\":2,\"total_bytes\":2,\"content_sha256\":\"" +
                                  format_sha256_revision("x\n") + "\",\"namespace\":\"master\",\"egress_policy\":\"cloud_eligible\"}");
}

// Several rows would fail more than one check, so the message shows which comes first. The bad
// bounds are sent with a missing path and still get the bounds message. The row with 2000 lines
// and 1048576 bytes gets "not found" instead, which proves that both upper limits are inclusive.
TEST_F(Reading, RefusalsInOrder) {
  v.file("Makefile", "x");
  v.file("report.pdf", "x");
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, and the newline after it is no
  // continuation byte, so the text is invalid despite its accepted extension.
  v.file("latin1.txt", "caf\xe9\n");
  v.file("Private/a.md", "p");
  // Makes a directory whose own name ends in .md. It passes the extension check, so the refusal
  // has to come from the entry's type.
  v.file("Folder.md/x.md", "x");
  v.file("target.md", "t");
  v.link("link.md", v.abs("target.md"));
  v.file(".hidden/a.md", "h");
  v.fifo("pipe.md");
  ctx.resident_roots = {v.root() + "/Private"};
  struct Case {
    std::string path;
    std::optional<uint64_t> start, lines, bytes;
    std::string expect;
  } cases[] = {
      {"a//b.md", {}, {}, {}, "InvalidRequest: Path must be a normalized Vault-relative POSIX path."},
      {".hidden/a.md", {}, {}, {}, "SovereignDataViolation: Hidden Vault paths are not exposed to this capability."},
      {"Private/a.md", {}, {}, {}, "SovereignDataViolation: Private Vault paths are not exposed to shared-model capabilities."},
      {"Makefile", {}, {}, {}, "InvalidRequest: Vault read requires a text file extension."},
      {"report.pdf", {}, {}, {}, "InvalidRequest: Vault read supports bounded UTF-8 text files only."},
      {"missing.md", 0, {}, {}, "InvalidRequest: line_start must be at least 1."},
      {"missing.md", {}, 0, {}, "InvalidRequest: max_lines must be between 1 and 2000."},
      {"missing.md", {}, 2001, {}, "InvalidRequest: max_lines must be between 1 and 2000."},
      {"missing.md", {}, {}, 0, "InvalidRequest: max_bytes must be between 1 and 1048576."},
      {"missing.md", {}, {}, 1048577, "InvalidRequest: max_bytes must be between 1 and 1048576."},
      {"missing.md", {}, 2000, 1048576, "InvalidRequest: Vault path was not found."},
      {"Folder.md", {}, {}, {}, "InvalidRequest: Requested Vault path is not a file."},
      {"link.md", {}, {}, {}, "InvalidRequest: Symbolic links are not available to AI Vault capabilities."},
      {"pipe.md", {}, {}, {}, "InvalidRequest: Requested Vault path is not a file."},
      {"latin1.txt", {}, {}, {}, "InvalidRequest: Vault file is not valid UTF-8 text."},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read(c.path, c.start, c.lines, c.bytes)), c.expect) << c.path;
}

TEST_F(Reading, SixteenMebibyteSourceLimit) {
  // Exactly at the limit: 1000 one-byte lines, then one huge last line. Five lines are asked for,
  // so the window ends long before the huge line.
  v.file("exact2.md", std::string(1000, '\n') + std::string(kTextSourceLimit - 1000, 'b'));
  auto ok = read("exact2.md", {}, 5);
  ASSERT_TRUE(ok.ok()) << outcome(ok);
  EXPECT_EQ(ok->total_bytes, kTextSourceLimit);
  // One byte over is refused although a default window would return a small part of it: the limit
  // applies to the source file, not to the answer.
  v.file("over.md", std::string(kTextSourceLimit + 1, '\n'));
  EXPECT_EQ(outcome(read("over.md")), "InvalidRequest: Vault text file exceeds the supported 16 MiB source limit.");
}

// A file that grows past the limit after its size was checked is refused with the
// size message after reading at most limit + 1 bytes.
TEST_F(Reading, FileGrowingAfterTheSizeCheckStaysBounded) {
  v.file("grow.md", "small\n");
  platform::FaultEnv env(platform::default_env());
  const std::string path = v.abs("grow.md");
  // Grow in place: the open descriptor sees the new length.
  bool done = false;
  // The hook appends before the first read and the flag stops it from doing so again; without it,
  // each further read would add another 16 MiB. The file ends up 6 bytes over the limit. The
  // append uses stdio, not env, so it doesn't trigger the hook itself.
  env.set_hook(platform::Op::Read, platform::HookPoint::Before, [&](const std::string&) {
    if (done) return;
    done = true;
    FILE* f = std::fopen(path.c_str(), "ab");
    // Inside the lambda a failed ASSERT returns from the hook only; the test body goes on.
    ASSERT_NE(f, nullptr);
    std::string more(kTextSourceLimit, 'y');
    std::fwrite(more.data(), 1, more.size(), f);
    std::fclose(f);
  });
  VaultReadRequest r;
  r.path = "grow.md";
  EXPECT_EQ(outcome(vault_read(env, r, v.root(), ctx)),
            "InvalidRequest: Vault text file exceeds the supported 16 MiB source limit.");
}

TEST_F(Reading, FaultsBecomeFixedMessages) {
  v.file("a.md", "a\n");
  platform::FaultEnv env(platform::default_env());
  VaultReadRequest r;
  r.path = "a.md";
  env.inject_path(platform::Op::Read, EIO, "a.md");
  EXPECT_EQ(outcome(vault_read(env, r, v.root(), ctx)), "AdapterError: Vault file cannot be read.");
  // Drops the read fault so that the open fault is tested alone. Both give the same text, so the
  // caller can't tell EIO from EACCES.
  env.clear();
  env.inject_path(platform::Op::Open, EACCES, "a.md");
  EXPECT_EQ(outcome(vault_read(env, r, v.root(), ctx)), "AdapterError: Vault file cannot be read.");
}

TEST_F(Reading, EvidenceInspection) {
  v.file("n.md", "note\n");
  v.file("doc.pdf", "%PDF");
  v.file("README", "r");
  v.file("bad.txt", "\xff\xfe");
  v.file("Private/p.md", "p");
  v.file(".trash/t.md", "t");
  v.dir("Folder");
  v.fifo("pipe.md");
  ctx.resident_roots = {v.root() + "/Private"};

  auto full = inspect("n.md");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->revision, std::optional<std::string>(format_sha256_revision("note\n")));
  EXPECT_EQ(full->content, std::optional<std::string>("note\n"));
  // With both flags off the call still succeeds, but neither member is filled in.
  auto none = inspect("n.md", false, false);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(records::to_json(*none), "{\"revision\":null,\"content\":null}");
  // Each file lacks a preview for a different reason: a non-text extension, no extension, and
  // bytes that are not UTF-8. None of these stops the revision, which is taken over the raw bytes.
  for (const char* p : {"doc.pdf", "README", "bad.txt"}) {
    auto r = inspect(p);
    ASSERT_TRUE(r.ok()) << p;
    EXPECT_EQ(r->content, std::nullopt) << p;
    EXPECT_TRUE(r->revision.has_value()) << p;
  }
  EXPECT_EQ(inspect("bad.txt")->revision, std::optional<std::string>(format_sha256_revision("\xff\xfe")));
  // The first and third rows ask for neither revision nor preview and are still refused, so path
  // checks don't depend on the flags. A hidden path is an InvalidRequest here, whereas vault_read
  // reports it as a SovereignDataViolation.
  struct Case {
    std::string path;
    bool revision, preview;
    std::string expect;
  } cases[] = {
      {"missing.md", false, false, "InvalidRequest: Vault path was not found."},
      {".trash/t.md", true, true, "InvalidRequest: Hidden Vault paths are not available to evidence inspection."},
      {"Private/p.md", false, false, "SovereignDataViolation: Private Vault evidence is unavailable."},
      {"Folder", true, true, "InvalidRequest: Requested Vault evidence is not a file."},
      {"pipe.md", true, true, "InvalidRequest: Requested Vault evidence is not a file."},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(inspect(c.path, c.revision, c.preview)), c.expect) << c.path;
}

TEST_F(Reading, EvidencePreviewIsCutAtACharacterBoundary) {
  std::string aligned(3 * 1048576, 'a');
  v.file("aligned.md", aligned);
  // The character fills bytes 1048576 to 1048578. A plain cut at 1048576 would keep its first byte
  // alone, so the preview has to step back to 1048575.
  std::string straddle(1048575, 'a');
  straddle += "\xe2\x82\xac";  // a three-byte character over byte 1048576
  straddle += std::string(2 * 1048576, 'b');
  v.file("straddle.md", straddle);
  auto a = inspect("aligned.md");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->content->size(), 1048576u);
  EXPECT_EQ(a->revision, std::optional<std::string>(format_sha256_revision(aligned)));
  auto s = inspect("straddle.md");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->content->size(), 1048575u);
  EXPECT_EQ(s->revision, std::optional<std::string>(format_sha256_revision(straddle)));
  // At 20 MiB there is no preview at all, not even a cut one, while the revision still covers the
  // whole file.
  std::string big(20 * 1048576, 'c');
  v.file("big.md", big);
  auto b = inspect("big.md");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->content, std::nullopt);
  EXPECT_EQ(b->revision, std::optional<std::string>(format_sha256_revision(big)));
}

}  // namespace
}  // namespace sv::vault_capabilities
