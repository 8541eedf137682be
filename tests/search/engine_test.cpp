/*
 * Runs building, querying, reindexing and reusing a full-text index against small Vaults that the
 * fixture writes to disk. A test puts files, builds an engine over them, then looks at hits,
 * document counts or the BuildReport. Later edits on disk show up in answers only after a reindex
 * or another build, so the order of edit, call and query matters throughout. Ranking is checked
 * against scores computed here, while reindexed and reused indexes are held against one built from
 * scratch in a second folder.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "platform/fault_env.hpp"
#include "platform/unicode.hpp"
#include "search/documents.hpp"
#include "search_fixture.hpp"

namespace sv::search {
namespace {

using testing_support::SearchFixture;

using BuildTest = SearchFixture;

TEST_F(BuildTest, EmptyVaultBuildsAnEmptyIndex) {
  BuildReport rep;
  auto e = build({}, &rep);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e->document_count(), 0u);
  EXPECT_EQ(rep.collected, 0u);
  EXPECT_TRUE(query(*e, "anything").empty());
}

TEST_F(BuildTest, WalksOnlyIndexableRegularFilesOutsideHiddenFoldersAndLinks) {
  put("n.md", "note");
  put(".git/x.md", "hidden");
  put("node_modules/y.md", "hidden");
  put("sub/.obsidian/z.md", "hidden");
  put("sub/ok.txt", "sub text");
  put(".md", "no extension");
  put("a.MD", "upper");
  put("pic.PNG", "upper");
  // These bytes are not valid UTF-8 either, but unlike bad.txt the image stays in the index,
  // because the content of a media file plays no part.
  put("photo.png", "\x89PNG");
  put("bad.txt", std::string("bad \xff\xfe bytes"));
  const std::string outside = folder / "outside";
  ASSERT_TRUE(platform::mkdirs(platform::default_env(), outside).ok());
  platform::testing_support::put(platform::join_path(outside, "out.md"), "outside");
  // Neither kind of link may be followed: through the folder link the walk would leave the Vault,
  // and through the file link n.md would be listed twice.
  ASSERT_EQ(::symlink(outside.c_str(), at("dir-link").c_str()), 0);
  ASSERT_EQ(::symlink(at("n.md").c_str(), at("file-link.md").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, so a walk that went by the
  // name alone could hang the build here.
  ASSERT_EQ(::mkfifo(at("pipe.md").c_str(), 0644), 0);

  std::vector<std::string> paths;
  collect_indexable_files(platform::default_env(), vault, paths);
  std::sort(paths.begin(), paths.end());
  // bad.txt is listed because the walk does not judge content; it drops out later, when the build
  // reads it. That is why collected is 4 below while the index holds 3 documents.
  EXPECT_EQ(paths, (std::vector<std::string>{at("bad.txt"), at("n.md"), at("photo.png"), at("sub/ok.txt")}));

  BuildReport rep;
  auto e = build({}, &rep);
  ASSERT_TRUE(e);
  EXPECT_EQ(rep.collected, 4u);  // the unreadable file still counts
  EXPECT_EQ(*e->document_count(), 3u);
  EXPECT_TRUE(query(*e, "outside").empty());
  EXPECT_TRUE(query(*e, "hidden").empty());

  auto media = query(*e, "photo");
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0].path, at("photo.png"));
  EXPECT_EQ(media[0].filename, "photo.png");
  EXPECT_EQ(media[0].tags, "");
  EXPECT_EQ(media[0].snippet, "");
  EXPECT_EQ(query(*e, "PNG").size(), 1u);  // by its name only
}

TEST_F(BuildTest, FileIsSkippedWhenAnyByteBreaksUtf8WhereverItLies) {
  // Offsets on both sides of the eight-byte steps of the ASCII scan.
  const size_t offsets[] = {0, 1, 7, 8, 9, 15, 16, 17, 40};
  for (size_t at_offset : offsets) {
    const std::string lead(at_offset, 'a');
    // C3 opens a two-byte character and "(" cannot continue it, whereas C3 A9 in the good twin is
    // é. At offset 7 the pair lies across the first eight-byte step, so a check that looked at
    // each step alone would get one of the two files wrong.
    put("bad" + std::to_string(at_offset) + ".txt", lead + "\xC3(" + " tail");
    put("good" + std::to_string(at_offset) + ".txt", lead + "\xC3\xA9" + " tail");
  }
  auto e = build();
  ASSERT_TRUE(e);
  EXPECT_EQ(*e->document_count(), std::size(offsets));
  EXPECT_EQ(query(*e, "tail").size(), std::size(offsets));
}

TEST_F(BuildTest, LongTextIsIndexedUpToTheCapCutAtACharacter) {
  // The ASCII part ends one byte short of the cap, so the three-byte 中 has one byte inside it and
  // two beyond. Cutting at the cap itself would leave a broken character; the cut moves back to
  // the cap minus one, the size expected below.
  std::string text(kMaxIndexedTextBytes - 1, 'a');
  text[0] = ' ';
  text += "中";  // straddles the cap: dropped whole
  text += " tailword";
  put("big.md", text);
  auto e = build();
  ASSERT_TRUE(e);
  auto docs = stored_documents(*e);
  ASSERT_TRUE(docs.ok());
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ((*docs)[0].content.size(), kMaxIndexedTextBytes - 1);
  EXPECT_TRUE(query(*e, "tailword").empty());
  EXPECT_TRUE(query(*e, "中").empty());
}

TEST_F(BuildTest, IndexLeftInAnUndeletableFolderFailsTheBuild) {
  ASSERT_TRUE(platform::mkdirs(platform::default_env(), index_dir).ok());
  platform::testing_support::put(platform::join_path(index_dir, "index.db"), "not a database");
  platform::FaultEnv env(platform::default_env());
  // The damaged index.db has to be deleted before a fresh one can take its place. With the unlink
  // refused, the build must return an error instead of an engine over the damaged file.
  env.inject_path(platform::Op::Unlink, EACCES, "index.db", 0, -1);
  auto r = build_search_index(env, vault, index_dir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to create index: ", 0), 0u) << r.error();
}

TEST_F(BuildTest, DamagedPreviousIndexIsReplacedByAFreshOne) {
  put("n.md", "note");
  ASSERT_TRUE(platform::mkdirs(platform::default_env(), index_dir).ok());
  platform::testing_support::put(platform::join_path(index_dir, "index.db"), "not a database");
  BuildReport rep;
  auto e = build({}, &rep);
  ASSERT_TRUE(e);
  // Damage is no error to the caller as long as the old file can be removed; the report just says
  // that nothing was reused.
  EXPECT_FALSE(rep.reused_index);
  EXPECT_EQ(query(*e, "note").size(), 1u);
}

// ---- queries ---------------------------------------------------------------------

using QueryTest = SearchFixture;

// Score of one clause as the ranking defines it.
double bm25(double boost, double n, double df, double tf, double dl, double avgdl) {
  // The added 1 keeps the logarithm positive even when every document holds the term. With n = 4,
  // a df of 3 gives ln(1 + 1.5/3.5), about 0.357, and a df of 1 gives ln(1 + 3.5/1.5), about
  // 1.204.
  const double idf = std::log(1.0 + (n - df + 0.5) / (df + 0.5));
  // This is BM25 with k1 = 1.2 and b = 0.75, so 2.2 is k1 + 1 and 0.25 is 1 - b. A field longer
  // than average raises the divisor and lowers the score.
  return boost * idf * 2.2 * tf / (tf + 1.2 * (0.25 + 0.75 * dl / avgdl));
}

TEST_F(QueryTest, ScoresArePerFieldBm25WithBoosts) {
  put("a.md", "apple banana");
  put("b.md", "apple apple cherry");
  put("c.txt", "cherry");
  put("d.md", "---\ntitle: Apple\ntags:\n- apple\n---\nx");
  auto e = build();
  ASSERT_TRUE(e);
  // Four documents. content lengths: a 2, b 3, c 1, d 5 ("title apple tags apple x");
  // title lengths 0, 0, 0, 1; tags lengths 0, 0, 0, 1. "apple" is in the content of
  // a, b and d, and in the title and tags of d only.
  const double n = 4;
  // The averages run over all four documents, those with an empty field included, so the single
  // title of one word is four times the average length.
  const double content_avg = 11.0 / 4, title_avg = 1.0 / 4, tags_avg = 1.0 / 4;
  const double a = bm25(1, n, 3, 1, 2, content_avg);
  const double b = bm25(1, n, 3, 2, 3, content_avg);
  // d sums one clause per field, about 0.40 + 1.62 + 1.08 = 3.10, against 0.48 for b and 0.40 for
  // a. Front matter counts as content too, which is why tf is 2 in its content clause.
  const double d = bm25(1, n, 3, 2, 5, content_avg) + bm25(3, n, 1, 1, 1, title_avg) + bm25(2, n, 1, 1, 1, tags_avg);
  auto hits = query(*e, "apple");
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(paths_of(hits), (std::vector<std::string>{at("d.md"), at("b.md"), at("a.md")}));
  EXPECT_NEAR(hits[0].score, d, 1e-5 * d);
  EXPECT_NEAR(hits[1].score, b, 1e-5 * b);
  EXPECT_NEAR(hits[2].score, a, 1e-5 * a);
  EXPECT_EQ(hits[0].tags, "apple");

  // Two terms add up: "apple cherry" matches b only, with both content clauses.
  auto both = query(*e, "Apple CHERRY apple");
  ASSERT_EQ(both.size(), 1u);
  // The repeated apple adds nothing, as a query's tokens are taken once each and without regard to
  // case. The sum is about 0.48 + 0.67; c.txt holds cherry but no apple and stays out.
  EXPECT_NEAR(both[0].score, b + bm25(1, n, 2, 1, 3, content_avg), 1e-5 * b);
}

// The front matter is also content, and in the three files it is two words with zebra once, so
// their content clauses are equal. What separates them is the extra title clause of t.md, boosted
// by 3, and the extra tags clause of g.md, boosted by 2.
TEST_F(QueryTest, TitleOutranksTagsWhichOutrankContent) {
  put("t.md", "---\ntitle: zebra\n---\n");
  put("g.md", "---\ntags:\n- zebra\n---\n");
  put("c.md", "---\nnote: zebra\n---\n");
  put("filler.md", "other words here");
  auto e = build();
  ASSERT_TRUE(e);
  EXPECT_EQ(paths_of(query(*e, "zebra")), (std::vector<std::string>{at("t.md"), at("g.md"), at("c.md")}));
}

TEST_F(QueryTest, RequiresEveryDistinctTokenInAnyField) {
  put("both.md", "alpha beta");
  put("alpha.md", "alpha only");
  put("split.md", "---\ntitle: gamma\n---\nbeta text");
  put("cjk.md", "我们在东京见面");
  put("partial.md", "东京 and 见");
  auto e = build();
  ASSERT_TRUE(e);
  EXPECT_EQ(paths_of(query(*e, "alpha beta")), (std::vector<std::string>{at("both.md")}));
  EXPECT_EQ(paths_of(query(*e, "gamma beta")), (std::vector<std::string>{at("split.md")}));
  // 东京见 needs 东, 东京, 京, 京见, 见: only the continuous text has all five.
  EXPECT_EQ(paths_of(query(*e, "东京见")), (std::vector<std::string>{at("cjk.md")}));
  EXPECT_EQ(query(*e, "md").size(), 5u);  // every Markdown file by its name
  // A query that leaves no token matches nothing; the rule that every token must be present would
  // otherwise hold for all documents.
  for (const char* blank : {"", "   ", "\t\n", "?!", "--- ..."}) EXPECT_TRUE(query(*e, blank).empty()) << blank;
  EXPECT_TRUE(query(*e, "alpha", 0).empty());
}

TEST_F(QueryTest, LimitCutsTheBestHits) {
  for (int i = 0; i < 60; ++i) put("n" + std::to_string(i) + ".md", "common " + std::string(static_cast<size_t>(i), 'x'));
  auto e = build();
  ASSERT_TRUE(e);
  // All 60 files match, so this shows the fixture's default limit of 50.
  EXPECT_EQ(query(*e, "common").size(), 50u);
  auto seven = query(*e, "common", 7);
  ASSERT_EQ(seven.size(), 7u);
  // Many of these files have the same term count and length, so scores tie and only a
  // non-increasing order can be asked for.
  for (size_t i = 1; i < seven.size(); ++i) EXPECT_GE(seven[i - 1].score, seven[i].score);
}

TEST_F(QueryTest, ScopeMatchesPathsExactlyInTheirNfcAndNfdForms) {
  const std::string nfc = "caf\xC3\xA9.md";   // café, precomposed
  const std::string nfd = "nai\xCC\x88ve.md";  // naïve, decomposed
  put(nfc, "shared word");
  put(nfd, "shared word");
  put("other.md", "shared word");
  auto e = build();
  ASSERT_TRUE(e);
  // The three files hold the same text and score alike, so the paths are sorted before they are
  // compared.
  auto scoped = [&](std::vector<std::string> scope) {
    auto r = query_search_index_scoped(*e, "shared", 50, scope);
    EXPECT_TRUE(r.ok());
    auto p = paths_of(r.ok() ? *r : std::vector<SearchHit>{});
    std::sort(p.begin(), p.end());
    return p;
  };
  // The hit carries the path as it was indexed, not the spelling that the scope used.
  EXPECT_EQ(scoped({platform::to_nfd(at(nfc))}), (std::vector<std::string>{at(nfc)}));
  EXPECT_EQ(scoped({platform::to_nfc(at(nfd))}), (std::vector<std::string>{at(nfd)}));
  EXPECT_EQ(scoped({at(nfc), at("other.md")}), (std::vector<std::string>{at(nfc), at("other.md")}));
  // Beyond the Unicode forms nothing is normalized: a doubled slash or another letter case names a
  // different path.
  EXPECT_TRUE(scoped({vault + "//other.md"}).empty());
  EXPECT_TRUE(scoped({at("OTHER.md")}).empty());
  // An empty scope means no file at all, not an unrestricted search.
  EXPECT_TRUE(scoped({}).empty());
  EXPECT_TRUE(scoped({at("missing.md")}).empty());
  // The scope filters; it does not change scores.
  auto all = query(*e, "shared");
  auto one = query_search_index_scoped(*e, "shared", 50, {at("other.md")});
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  for (const auto& h : all) {
    if (h.path == at("other.md")) {
      // Equality is exact here: document counts and average lengths must come from the whole
      // index, not from the files in scope.
      EXPECT_EQ(h.score, (*one)[0].score);
    }
  }
}

// ---- reindexing --------------------------------------------------------------------

using ReindexTest = SearchFixture;

TEST_F(ReindexTest, ReplacesRemovesOrOnlyDeletesTheDocuments) {
  put("keep.md", "stable words");
  put("edit.md", "old words");
  put("gone.md", "vanishing words");
  put("bin.txt", "fine words");
  auto e = build();
  ASSERT_TRUE(e);
  auto& env = platform::default_env();

  // The new text must be on disk first, because reindexing reads the file as it stands at the
  // call.
  put("edit.md", "fresh words");
  ASSERT_TRUE(reindex_search_file(env, *e, at("edit.md")).ok());
  EXPECT_TRUE(query(*e, "old").empty());
  EXPECT_EQ(paths_of(query(*e, "fresh")), (std::vector<std::string>{at("edit.md")}));

  ASSERT_EQ(::unlink(at("gone.md").c_str()), 0);
  ASSERT_TRUE(reindex_search_file(env, *e, at("gone.md")).ok());
  EXPECT_TRUE(query(*e, "vanishing").empty());

  // The file still exists but is no longer valid UTF-8, so its old document goes and none replaces
  // it.
  put("bin.txt", std::string("\xff\xfe"));
  ASSERT_TRUE(reindex_search_file(env, *e, at("bin.txt")).ok());
  EXPECT_TRUE(query(*e, "fine").empty());

  put("new.md", "added words");
  ASSERT_TRUE(reindex_search_file(env, *e, at("new.md")).ok());
  EXPECT_EQ(paths_of(query(*e, "added")), (std::vector<std::string>{at("new.md")}));

  // Another textual form of the same file adds a second document.
  ASSERT_TRUE(reindex_search_file(env, *e, vault + "//keep.md").ok());
  EXPECT_EQ(query(*e, "stable").size(), 2u);
  // Four documents at the start, less gone.md and bin.txt, plus new.md and the second form of
  // keep.md.
  EXPECT_EQ(*e->document_count(), 4u);
}

TEST_F(ReindexTest, PathsThatAFreshBuildWouldNotIndexOnlyDelete) {
  put("doc.md", "target words");
  put("note.MD", "upper words");
  auto e = build();
  ASSERT_TRUE(e);
  auto& env = platform::default_env();
  const std::string outside = folder / "outside.md";
  platform::testing_support::put(outside, "outside words");
  ASSERT_TRUE(reindex_search_file(env, *e, outside).ok());
  ASSERT_EQ(::symlink(outside.c_str(), at("link.md").c_str()), 0);
  ASSERT_TRUE(reindex_search_file(env, *e, at("link.md")).ok());
  // The path up/outside.md looks as if it lay inside the Vault, but up links to the parent folder.
  // Checking the text of the path or its last part alone would let the outside file in.
  ASSERT_EQ(::symlink(folder.path().c_str(), at("up").c_str()), 0);
  ASSERT_TRUE(reindex_search_file(env, *e, at("up/outside.md")).ok());
  EXPECT_TRUE(query(*e, "outside").empty());
  // The call succeeds without adding anything, since the extension MD differs from md.
  ASSERT_TRUE(reindex_search_file(env, *e, at("note.MD")).ok());
  EXPECT_TRUE(query(*e, "upper").empty());

  // An NFD spelling of an NFC-indexed path removes the NFC document.
  put("caf\xC3\xA9.md", "accent words");
  ASSERT_TRUE(reindex_search_file(env, *e, at("caf\xC3\xA9.md")).ok());
  EXPECT_EQ(query(*e, "accent").size(), 1u);
  ASSERT_EQ(::unlink(at("caf\xC3\xA9.md").c_str()), 0);
  ASSERT_TRUE(reindex_search_file(env, *e, platform::to_nfd(at("caf\xC3\xA9.md"))).ok());
  EXPECT_TRUE(query(*e, "accent").empty());
  // Only doc.md is left: the refused paths added nothing and the accented file is gone.
  EXPECT_EQ(*e->document_count(), 1u);
}

// Writing apple into b.md also changes the score of the untouched a.md: df goes from 1 to 2 of two
// documents, and the idf from ln 2, about 0.69, to ln 1.2, about 0.18. The query before the
// reindex matters, as statistics kept from it would then show up as wrong scores.
TEST_F(ReindexTest, ScoresFollowTheIndexAfterAReindex) {
  put("a.md", "apple one");
  put("b.md", "pear two");
  auto e = build();
  ASSERT_TRUE(e);
  ASSERT_EQ(query(*e, "apple").size(), 1u);  // statistics of "apple" now known
  put("b.md", "apple pear");
  ASSERT_TRUE(reindex_search_file(platform::default_env(), *e, at("b.md")).ok());
  auto fresh = build_search_index(platform::default_env(), vault, folder / "fresh", BuildOptions{false});
  ASSERT_TRUE(fresh.ok());
  auto sorted = [](std::vector<SearchHit> h) {
    std::sort(h.begin(), h.end(), [](const SearchHit& x, const SearchHit& y) { return x.path < y.path; });
    return h;
  };
  auto after = sorted(query(*e, "apple"));
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after, sorted(query(**fresh, "apple")));
}

TEST_F(ReindexTest, RankedDocumentRewrittenInPlaceIsScoredByItsNewLengths) {
  put("a.md", "pear one");
  put("b.md", "pear two");
  auto e = build();
  ASSERT_TRUE(e);
  ASSERT_EQ(query(*e, "pear").size(), 2u);  // both documents ranked once
  // The last document goes out and comes back, longer, under the same rowid.
  put("b.md", "pear pear and many more words after it");
  ASSERT_TRUE(reindex_search_file(platform::default_env(), *e, at("b.md")).ok());
  auto fresh = build_search_index(platform::default_env(), vault, folder / "fresh", BuildOptions{false});
  ASSERT_TRUE(fresh.ok());
  // Left unsorted, so the order is checked as well. The average length is now (2 + 8) / 2 = 5,
  // which gives b.md a term factor of about 1.18 against 1.32 for a.md. With its old length of 2,
  // b.md would get about 1.65 and wrongly come first.
  EXPECT_EQ(query(*e, "pear"), query(**fresh, "pear"));
}

// ---- reusing the previous index ------------------------------------------------------

using ReuseTest = SearchFixture;

TEST_F(ReuseTest, IncrementalBuildEqualsAFreshBuildAfterRandomEdits) {
  // The fixed seed makes the run repeatable, so a failing mix of edits can be met again.
  std::mt19937 rng(12345);
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "東京", "会議", "note", "#tag", "plan"};
  auto text = [&](int n) {
    std::string s = (rng() % 3 == 0) ? "---\ntitle: T" + std::to_string(rng() % 5) + "\ntags:\n- k" +
                                           std::to_string(rng() % 4) + "\n---\n"
                                     : "";
    for (int i = 0; i < n; ++i) s += words[rng() % words.size()] + " ";
    return s;
  };
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i) {
    // Every seventh file is a .png that gets ordinary words as content; they must not become
    // searchable.
    std::string rel = (i % 3 == 0 ? "sub/" : "") + std::string("f") + std::to_string(i) + (i % 7 == 0 ? ".png" : ".md");
    files.push_back(rel);
    put(rel, text(5 + static_cast<int>(rng() % 20)));
  }
  ASSERT_TRUE(build());
  auto& env = platform::default_env();
  // Edits: rewrites (one of the same size), deletions, additions.
  int rewritten = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const unsigned r = rng() % 6;
    if (r == 0) {
      auto old = platform::read_file(env, at(files[i]), 1 << 20);
      ASSERT_TRUE(old.ok());
      std::string same = *old;
      // Swapping letters keeps the byte size, so size alone cannot reveal this edit.
      std::replace(same.begin(), same.end(), 'a', 'e');
      put(files[i], same);
      // The modification time is set back to 2001, distinct for each file, and the access time is
      // left alone. A build that looked only for newer times would miss the change and keep the
      // old text.
      struct timespec ts[2] = {{0, UTIME_OMIT}, {1000000000 + static_cast<time_t>(i), 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, at(files[i]).c_str(), ts, 0), 0);
      ++rewritten;
    } else if (r == 1) {
      put(files[i], text(3));
      ++rewritten;
    } else if (r == 2) {
      ASSERT_EQ(::unlink(at(files[i]).c_str()), 0);
    }
  }
  put("sub/added.md", text(8));
  // An unreadable file leaves no document behind to compare with, so later builds have to read it
  // again.
  put("broken.txt", std::string("\xff"));
  {
    // This build takes in the edits, and the reindex then plants a second document under a doubled
    // slash. The block closes this engine before the next build opens the same folder.
    auto e = build();
    ASSERT_TRUE(e);
    ASSERT_TRUE(reindex_search_file(env, *e, vault + "//sub/added.md").ok());
  }
  BuildReport rep;
  auto incremental = build({}, &rep);
  ASSERT_TRUE(incremental);
  EXPECT_TRUE(rep.reused_index);
  EXPECT_GT(rep.reused, 0u);
  EXPECT_EQ(rep.read, 1u);  // only the unreadable file is read again
  EXPECT_EQ(rep.removed, 1u);  // the stray form of sub/added.md

  const std::string fresh_dir = folder / "fresh-index";
  auto fresh_r = build_search_index(env, vault, fresh_dir, BuildOptions{false});
  ASSERT_TRUE(fresh_r.ok());
  auto& fresh = *fresh_r;
  auto a = stored_documents(*incremental);
  auto b = stored_documents(*fresh);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  auto sorted = [](std::vector<SearchHit> h) {
    std::sort(h.begin(), h.end(), [](const SearchHit& x, const SearchHit& y) { return x.path < y.path; });
    return h;
  };
  for (const char* q : {"alpha", "beta gamma", "東京", "会", "t1", "k2", "md", "png", "plan note delta", "tag"}) {
    // The limit of 1000 is far above the number of files, so no hit is cut off and tied scores
    // cannot make the two sides differ.
    EXPECT_EQ(sorted(query(*incremental, q, 1000)), sorted(query(*fresh, q, 1000))) << q;
  }
  // Guards the test itself: without a single rewrite the comparison would say little.
  EXPECT_GT(rewritten, 0);
}

TEST_F(ReuseTest, UnchangedVaultReadsNoFile) {
  put("a.md", "one");
  put("b/c.txt", "two");
  put("p.pdf", "%PDF");
  ASSERT_TRUE(build());
  BuildReport rep;
  auto e = build({}, &rep);
  ASSERT_TRUE(e);
  EXPECT_TRUE(rep.reused_index);
  EXPECT_EQ(rep.reused, 3u);
  EXPECT_EQ(rep.read, 0u);
  EXPECT_EQ(rep.removed, 0u);
  // No file was read in this build, so the answer comes from the text already in the index.
  EXPECT_EQ(query(*e, "two").size(), 1u);
}

}  // namespace
}  // namespace sv::search
