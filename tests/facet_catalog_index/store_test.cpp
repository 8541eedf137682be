// The catalogue's files on a real folder: segment listing and reading, CURRENT,
// TAIL, the append order, replay, the delta binding and the durable write, with
// faults from the platform seam where an error must not look like absence.
#include <gtest/gtest.h>

#include <cerrno>

#include "facet_catalog_index/store.hpp"
#include "fixture.hpp"
#include "platform/fault_env.hpp"

namespace sv::facet_catalog_index {
namespace {

using namespace testing_support;

// Each test gets its own folder with one generation directory and no CURRENT, TAIL or segments, so
// the files it needs are written by hand. The members depend on each other in declaration order:
// tmp must exist before the paths built from it.
struct StoreFixture : ::testing::Test {
  platform::Env& env = platform::default_env();
  TempFolder tmp;
  std::string folder = tmp / "facet-catalog";
  std::string gen = token('g');
  std::string gdir = tmp / ("facet-catalog/generations/" + token('g'));

  void SetUp() override { ASSERT_TRUE(platform::mkdirs(env, gdir).ok()); }
  void file(const std::string& name, const std::string& bytes) { put(gdir + "/" + name, bytes); }
  // A segment is one record per line, so the line feed belongs to each record and counts towards
  // the segment size.
  std::string line(const SegmentRecord& r) { return write_segment_record(r) + "\n"; }
  std::string upsert_line(uint64_t i, const std::string& scan = token('s')) { return line(SegmentUpsert{1, scan, entry(i)}); }
};

// Listing reads the numbers from the file names. TAIL and temporary files are passed over, but any
// other stranger makes the whole generation corrupt instead of being ignored.
TEST_F(StoreFixture, ListsSegmentsAndRefusesStrangers) {
  file("TAIL", "4\n");
  file("segment-00000001.ndjson", upsert_line(1));
  // A number needs no zero padding, and the missing segment 2 is no error.
  file("segment-3.ndjson", upsert_line(3));
  file(".segment-00000002.ndjson." + token('t') + ".tmp", "x");
  auto l = list_generation_segments(env, folder, gen);
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0].first, 1u);
  EXPECT_EQ((*l)[1].first, 3u);

  for (const char* stranger : {"notes.txt", "segment-.ndjson", ".x", "segment--1.ndjson", "segment-1a.ndjson"}) {
    file(stranger, "x");
    EXPECT_EQ(outcome(list_generation_segments(env, folder, gen)), "FACET_CATALOG_CORRUPT") << stranger;
    // Each stranger is removed again, so that the next one is tested alone.
    ASSERT_EQ(::unlink((gdir + "/" + stranger).c_str()), 0);
  }
  ASSERT_TRUE(platform::mkdirs(env, gdir + "/sub").ok());
  EXPECT_EQ(outcome(list_generation_segments(env, folder, gen)), "FACET_CATALOG_CORRUPT");
  ASSERT_EQ(::rmdir((gdir + "/sub").c_str()), 0);

  // A plus sign is accepted before the digits, so this file is segment 5.
  file("segment-+5.ndjson", upsert_line(5));
  l = list_generation_segments(env, folder, gen);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->back().first, 5u);
  // Two names now stand for the number 5. The order of replay would be undecided, so the listing
  // refuses both.
  file("segment-00000005.ndjson", upsert_line(5));
  EXPECT_EQ(outcome(list_generation_segments(env, folder, gen)), "FACET_CATALOG_CORRUPT");

  // A generation without a folder is an empty one and not an error, and it loads with no entries.
  auto missing = list_generation_segments(env, folder, token('m'));
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
  auto loaded = load_catalog_generation(env, folder, token('m'), 100);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->live_entries, 0u);
  // The id has 17 characters, which is long enough, so it is the dots that make it unusable as a
  // folder name.
  EXPECT_EQ(outcome(list_generation_segments(env, folder, "bad.id.0123456789")), "FACET_CATALOG_CORRUPT");
}

// A delta record must stand alone in its segment, whichever side its neighbour is on. Blank lines
// between records are skipped, but a segment of blank lines only is as corrupt as an empty one.
TEST_F(StoreFixture, SegmentContentRules) {
  std::string many;
  // One record more than the 256 a segment may hold, each valid by itself.
  for (int i = 0; i < 257; ++i) many += upsert_line(i);
  const SegmentRecord delta = SegmentDelta{1, 1, 1, token('a'), token('e'), {delta_upsert(1)}};
  std::string v2 = upsert_line(1);
  // The replaced text is 18 characters long: 16 for the quoted name, one for the colon and one for
  // the digit.
  v2.replace(v2.find("\"schema_version\":1"), 18, "\"schema_version\":2");
  std::string rev0 = line(SegmentDelta{1, 1, 0, token('a'), token('e'), {delta_upsert(1)}});
  const std::pair<std::string, std::string> cases[] = {
      {"", "FACET_CATALOG_CORRUPT"},
      {"\n\n\n", "FACET_CATALOG_CORRUPT"},
      {many, "FACET_CATALOG_CORRUPT"},
      {v2, "FACET_CATALOG_CORRUPT"},
      {rev0, "FACET_CATALOG_CORRUPT"},
      {upsert_line(1, "short"), "FACET_CATALOG_CORRUPT"},
      {line(delta) + upsert_line(2), "FACET_CATALOG_CORRUPT"},
      {upsert_line(2) + line(delta), "FACET_CATALOG_CORRUPT"},
      {line(delta) + line(delta), "FACET_CATALOG_CORRUPT"},
      {upsert_line(1).substr(0, 40), "FACET_CATALOG_CORRUPT"},
      {"\n" + upsert_line(1) + "\n\n" + upsert_line(2), "ok"},
      {line(delta), "ok"},
      {write_segment_record(SegmentUpsert{1, token('s'), entry(1)}) + "\r\n", "ok"},
      {upsert_line(1) + "\r\n", "FACET_CATALOG_CORRUPT"},
  };
  // A carriage return at the end of a record is white space. On a line of its own it is not a
  // blank line, which is why the last row of the table is corrupt.
  for (const auto& [bytes, want] : cases) EXPECT_EQ(outcome(parse_catalog_segment(bytes)), want) << bytes.substr(0, 60);

  // An ordinary segment of exactly 1 MiB reads; one byte more does not.
  std::vector<SegmentRecord> recs;
  std::string bytes;
  // The loop stops while up to 33000 bytes are still free. Two more records can fill that exactly
  // without either location passing its limit of 16384 bytes.
  for (int i = 0; 1048576 - bytes.size() > 33000; ++i) {
    recs.push_back(SegmentUpsert{1, token('s'), entry(i, std::string(16000, 'x'))});
    bytes += line(recs.back());
  }
  // Two records share what is left, less one blank line at the end.
  const size_t overhead = line(SegmentUpsert{1, token('s'), entry(900, "y")}).size() - 1;
  const size_t left = 1048576 - bytes.size() - 1;
  // The first record takes half of the rest and the second takes what remains. With 30000 bytes
  // left and an overhead of 500, the first location gets 14500 and the second 30000 - 14500 - 1000
  // = 14500, so the two lines make 30000 together.
  const size_t first = left / 2 - overhead;
  recs.push_back(SegmentUpsert{1, token('s'), entry(900, std::string(first, 'y'))});
  bytes += line(recs.back());
  recs.push_back(SegmentUpsert{1, token('s'), entry(901, std::string(left - first - 2 * overhead, 'z'))});
  bytes += line(recs.back());
  bytes += "\n";
  ASSERT_EQ(bytes.size(), 1048576u);
  EXPECT_TRUE(parse_catalog_segment(bytes).ok());
  // The added byte is only a blank line, so the limit applies to the file size and not to the
  // records in it.
  EXPECT_EQ(outcome(parse_catalog_segment(bytes + "\n")), "FACET_CATALOG_CORRUPT");
  // Without the closing blank line the records take one byte less than 1 MiB and still fit. The
  // next record pushes them over the limit.
  EXPECT_EQ(outcome(encode_segment_records(recs)), "ok");
  recs.push_back(SegmentCompleteScan{1, token('s')});
  EXPECT_EQ(outcome(encode_segment_records(recs)), "FACET_CATALOG_INVALID_REQUEST");
  std::vector<SegmentRecord> small(257, SegmentCompleteScan{1, token('s')});
  EXPECT_EQ(outcome(encode_segment_records(small)), "FACET_CATALOG_INVALID_REQUEST");
  // The reader accepts a delta that stands alone, but this encoder is for ordinary segments and
  // refuses it.
  EXPECT_EQ(outcome(encode_segment_records({delta})), "FACET_CATALOG_INVALID_REQUEST");
}

TEST_F(StoreFixture, CurrentPointer) {
  // A missing CURRENT is a normal state: the call succeeds without a generation, and only damaged
  // content is an error.
  auto none = read_current_generation(env, folder);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // White space around the id is trimmed, including a no-break space. An id of 15 or 161
  // characters is refused, and so is one with a dot. The row padded with spaces holds a valid id
  // but is 193 bytes long, so the file size is limited before trimming can help.
  const std::pair<std::string, std::string> cases[] = {
      {gen + "\r\n", "ok"},
      {"  " + gen + "\n\t", "ok"},
      {"\xc2\xa0" + gen + "\n", "ok"},  // Unicode white space
      {std::string(15, 'g') + "\n", "FACET_CATALOG_CORRUPT"},
      {std::string(161, 'g') + "\n", "FACET_CATALOG_CORRUPT"},
      {gen.substr(0, 20) + "." + gen.substr(0, 4) + "\n", "FACET_CATALOG_CORRUPT"},
      {gen + std::string(193 - gen.size(), ' '), "FACET_CATALOG_CORRUPT"},
      {token('z') + "\n", "FACET_CATALOG_CORRUPT"},  // its folder is missing
      {"\xff" + gen, "FACET_CATALOG_CORRUPT"},
  };
  for (const auto& [bytes, want] : cases) {
    put(folder + "/CURRENT", bytes);
    auto r = read_current_generation(env, folder);
    EXPECT_EQ(outcome(r), want) << bytes;
    // Success can also mean that there is no generation, so both levels are tested before the id
    // is read.
    if (r && *r) {
      EXPECT_EQ(**r, gen);
    }
  }
}

TEST_F(StoreFixture, TailValues) {
  // The accepted range is 1 to 9007199254740991, which is 2^53 - 1. A leading plus and white space
  // at the ends pass, while a sign without digits and a second number do not.
  const std::pair<std::string, std::string> cases[] = {
      {" 12 \n", "12"},      {"+7\n", "7"},          {"0\n", "FACET_CATALOG_CORRUPT"},
      {"+\n", "FACET_CATALOG_CORRUPT"}, {"-\n", "FACET_CATALOG_CORRUPT"}, {"-3\n", "FACET_CATALOG_CORRUPT"},
      {"9007199254740992\n", "FACET_CATALOG_CORRUPT"}, {"9007199254740991", "9007199254740991"},
      {std::string(33, '1'), "FACET_CATALOG_CORRUPT"}, {"", "FACET_CATALOG_CORRUPT"}, {"1 2", "FACET_CATALOG_CORRUPT"},
  };
  for (const auto& [bytes, want] : cases) {
    put(gdir + "/TAIL", bytes);
    auto r = read_tail(env, folder, gen);
    // Puts the value and the error code into one string, so that a single table can expect either.
    EXPECT_EQ(r ? std::to_string(*r) : code_of(r.error()), want) << bytes;
  }
  ASSERT_EQ(::unlink((gdir + "/TAIL").c_str()), 0);
  // A missing TAIL asks for maintenance and is not called corrupt, because the number can be
  // rebuilt from the segments. A directory in its place gets the same answer.
  EXPECT_EQ(outcome(read_tail(env, folder, gen)), "FACET_CATALOG_DELTA_MAINTENANCE_REQUIRED");
  ASSERT_TRUE(platform::mkdirs(env, gdir + "/TAIL").ok());
  EXPECT_EQ(outcome(read_tail(env, folder, gen)), "FACET_CATALOG_DELTA_MAINTENANCE_REQUIRED");
  // Writing keeps the same range as reading, so a value that could not be read back is never
  // stored.
  EXPECT_EQ(outcome(write_tail(env, folder, gen, 0)), "FACET_CATALOG_CORRUPT");
  EXPECT_EQ(outcome(write_tail(env, folder, gen, 9007199254740992ull)), "FACET_CATALOG_CORRUPT");
}

TEST_F(StoreFixture, AppendWritesTailBeforeSegmentAndStopsAtTheLimit) {
  // The writer starts at the last number TAIL can hold. Using it would need a TAIL of 2^53, so the
  // append fails before it creates any file, as the two checks below show.
  GenerationWriter w{folder, token('n'), 9007199254740991ull, false, true};
  EXPECT_EQ(outcome(append_catalog_segment(env, w, {SegmentCompleteScan{1, token('s')}}, false)), "FACET_CATALOG_CORRUPT");
  EXPECT_TRUE(names_in(folder + "/generations/" + token('n')).empty());
  EXPECT_FALSE(contents(folder + "/CURRENT"));

  // One number lower still works: the segment takes 9007199254740990 and TAIL moves to
  // 9007199254740991, the highest value it may have.
  w.next_segment = 9007199254740990ull;
  auto m = append_catalog_segment(env, w, {SegmentCompleteScan{1, token('s')}}, false);
  ASSERT_TRUE(m.ok()) << outcome(m);
  EXPECT_EQ(contents(folder + "/generations/" + token('n') + "/TAIL"), "9007199254740991\n");
  EXPECT_TRUE(contents(folder + "/generations/" + token('n') + "/segment-9007199254740990.ndjson"));
  EXPECT_EQ(contents(folder + "/CURRENT"), token('n') + "\n");
  EXPECT_TRUE(w.current_published);
  // A segment that only closes a scan has no catalogue content, so it is not counted as a content
  // segment.
  EXPECT_EQ(m->content_segments_written, 0u);
  // 17 bytes are the 16 digits of TAIL with a line feed, and 33 are the 32 characters of the
  // generation id in CURRENT with theirs. The segment itself lies between them.
  EXPECT_EQ(m->index_bytes_written, 17u + m->serialized_operation_bytes + 33u);
}

// A scan's tombstones wait until the complete-scan record with the same scan id arrives, while an
// operation in a delta takes effect at once. Replay goes by segment number, so segment 4 removes
// what segment 3 added.
TEST_F(StoreFixture, ReplayAppliesScanTombstonesOnlyAtTheirCompleteScan) {
  const std::string a = std::string(20, 'A');
  const std::string b = std::string(20, 'B');
  file("segment-00000001.ndjson", upsert_line(1, a) + line(SegmentTombstone{1, a, asset_id(1)}) + upsert_line(1, a) +
                                      upsert_line(2, a) + line(SegmentTombstone{1, b, asset_id(2)}));
  file("segment-00000002.ndjson", line(SegmentCompleteScan{1, a}));
  file("segment-00000003.ndjson", line(SegmentDelta{1, 1, 1, token('x'), token('e'), {delta_upsert(3)}}));
  file("segment-00000004.ndjson", line(SegmentDelta{1, 1, 1, token('x'), token('e'), {delta_tombstone(3)}}));
  auto l = load_catalog_generation(env, folder, gen, 100);
  ASSERT_TRUE(l.ok()) << outcome(l);
  // K was tombstoned by scan A before its second upsert, and A completed: K is gone.
  EXPECT_EQ(l->entries.count(asset_id(1)), 0u);
  // B never completed: key 2 stays.
  EXPECT_EQ(l->entries.count(asset_id(2)), 1u);
  EXPECT_EQ(l->entries.count(asset_id(3)), 0u);
  EXPECT_EQ(l->last_complete_scan_id, a);
  EXPECT_EQ(l->segments_read, 4u);
  // Eight records were written and seven count as applied. The tombstone of scan B is the one that
  // takes no effect.
  EXPECT_EQ(l->records_applied, 7u);

  // With the limit 1 replay does not reach segment 2, where scan A completes. Its tombstone is
  // still waiting, so key 1 is live and no scan counts as complete.
  auto first_two = load_catalog_generation(env, folder, gen, 1);
  ASSERT_TRUE(first_two.ok());
  EXPECT_EQ(first_two->entries.count(asset_id(1)), 1u);
  EXPECT_FALSE(first_two->last_complete_scan_id);
}

TEST_F(StoreFixture, DeltaBindingOwnership) {
  const std::string s = token('s');
  const std::string e = token('e');
  // The list in braces names the sessions that are still alive. It decides whether another session
  // may take the binding over.
  auto first = write_delta_binding(env, folder, s, {s}, e);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->binding.revision, 1u);
  const auto stored = contents(folder + "/DELTA_BINDING.json");
  // Binding again with the same session and epoch changes nothing, so no bytes are written and the
  // revision stays at 1.
  auto same = write_delta_binding(env, folder, s, {s}, e);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->bytes_written, 0u);
  EXPECT_EQ(outcome(write_delta_binding(env, folder, s, {s}, token('f'))), "FACET_CATALOG_STALE_RUNTIME_EPOCH");
  // Session s is still in the live list, so t must not take over. Once s has left the list the
  // same request succeeds and raises the revision to 2.
  EXPECT_EQ(outcome(write_delta_binding(env, folder, token('t'), {s, token('t')}, e)), "FACET_CATALOG_WRITER_BUSY");
  EXPECT_EQ(contents(folder + "/DELTA_BINDING.json"), stored);
  auto taken = write_delta_binding(env, folder, token('t'), {token('t')}, e);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken->binding.revision, 2u);
  EXPECT_EQ(taken->binding.authority_session_id, token('t'));

  std::string extra = *contents(folder + "/DELTA_BINDING.json");
  // The binding reader refuses unknown keys, so the file is reported as corrupt and not replaced,
  // even for its current owner.
  extra.insert(1, R"("x":1,)");
  put(folder + "/DELTA_BINDING.json", extra);
  EXPECT_EQ(outcome(write_delta_binding(env, folder, token('t'), {token('t')}, e)), "FACET_CATALOG_CORRUPT");
  // An empty file is not treated like a missing one. Otherwise the binding would start over at
  // revision 1.
  put(folder + "/DELTA_BINDING.json", "");
  EXPECT_EQ(outcome(write_delta_binding(env, folder, token('t'), {token('t')}, e)), "FACET_CATALOG_CORRUPT");
}

TEST_F(StoreFixture, UnreadableFilesAreErrorsNotAbsence) {
  platform::FaultEnv fault(env);
  put(folder + "/CURRENT", gen + "\n");
  // Written through the working environment, so that a valid binding is in place before the faults
  // begin.
  ASSERT_TRUE(write_delta_binding(env, folder, token('s'), {token('s')}, token('e')).ok());
  const auto binding = contents(folder + "/DELTA_BINDING.json");

  // A missing CURRENT would succeed without a generation. A refused stat must not give that
  // answer, or an existing catalogue would look empty.
  fault.inject_path(platform::Op::Stat, EACCES, "CURRENT", 0, -1);
  EXPECT_EQ(outcome(read_current_generation(fault, folder)), "FACET_CATALOG_IO");
  // Faults are cleared between the cases, so that each error comes from the path named last.
  fault.clear();
  fault.inject_path(platform::Op::Stat, EACCES, "generations/" + gen, 0, -1);
  EXPECT_EQ(outcome(read_current_generation(fault, folder)), "FACET_CATALOG_IO");
  // For a missing folder this call returns an empty list, so the error is what keeps unreadable
  // segments from being taken for none.
  EXPECT_EQ(outcome(list_generation_segments(fault, folder, gen)), "FACET_CATALOG_IO");
  fault.clear();
  fault.inject_path(platform::Op::Stat, EACCES, "DELTA_BINDING", 0, -1);
  // A binding that cannot be looked at is never restarted at revision 1.
  EXPECT_EQ(outcome(write_delta_binding(fault, folder, token('t'), {token('t')}, token('e'))), "FACET_CATALOG_IO");
  EXPECT_EQ(contents(folder + "/DELTA_BINDING.json"), binding);
  fault.clear();
  fault.inject_path(platform::Op::Stat, EACCES, "generations", 0, -1);
  EXPECT_EQ(outcome(list_generations(fault, folder)), "FACET_CATALOG_IO");
}

TEST_F(StoreFixture, CreateOnlyWriteOntoAnExistingFile) {
  file("segment-00000001.ndjson", "old");
  // The last argument says whether an existing file may be replaced. With false the old content
  // stays, and the single name in the folder shows that no temporary file was left behind.
  EXPECT_EQ(outcome(write_catalog_file_durably(env, gdir + "/segment-00000001.ndjson", "new", false)),
            "FACET_CATALOG_CORRUPT");
  EXPECT_EQ(contents(gdir + "/segment-00000001.ndjson"), "old");
  EXPECT_EQ(names_in(gdir).size(), 1u);
  auto n = write_catalog_file_durably(env, gdir + "/TAIL", "2\n", true);
  ASSERT_TRUE(n.ok());
  // The result is the number of bytes written, here the digit and its line feed.
  EXPECT_EQ(*n, 2u);

  // A failed write removes its temporary file and leaves the target alone.
  platform::FaultEnv fault(env);
  // The sync fails after the temporary file has been created, which is the point where a leftover
  // would be possible.
  fault.inject(platform::Op::Fsync, EIO);
  EXPECT_EQ(outcome(write_catalog_file_durably(fault, gdir + "/TAIL", "3\n", true)), "FACET_CATALOG_IO");
  EXPECT_EQ(contents(gdir + "/TAIL"), "2\n");
  EXPECT_TRUE(platform::testing_support::temp_files_in(gdir).empty());
}

TEST_F(StoreFixture, WriterLockIsExclusive) {
  auto a = acquire_catalog_writer_lock(env, folder);
  ASSERT_TRUE(a.ok());
  // The lock also excludes a second attempt from the same process, so two sessions in one program
  // cannot both write.
  EXPECT_EQ(outcome(acquire_catalog_writer_lock(env, folder)), "FACET_CATALOG_WRITER_BUSY");
  // Dropping the lock object releases the lock; no separate call is needed.
  a->reset();
  EXPECT_TRUE(acquire_catalog_writer_lock(env, folder).ok());
  EXPECT_EQ(new_catalog_token().size(), 64u);
  EXPECT_TRUE(is_opaque_token(new_catalog_token()));
  // Index 12 comes after 8 + 4 hex digits, where a UUID without hyphens has its version digit, and
  // 4 marks a random one.
  EXPECT_EQ(new_catalog_token()[12], '4');
}

}  // namespace
}  // namespace sv::facet_catalog_index
