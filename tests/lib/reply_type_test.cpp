// Each row's reply type against the JSON its body's writer produces: the writer
// of every row's type yields the declared shape; a reply with a key too many or
// too few, a member of another JSON kind or an unknown variant is told apart,
// with the place of the first difference; and a dispatcher that checks replies
// answers a body's wrong-shaped value with an error naming the command.
#include <gtest/gtest.h>

#include <string>

#include "cfp/records.hpp"
#include "crystal_index/records.hpp"
#include "lib/bodies.hpp"
#include "lib/command_table.hpp"
#include "lib/lib_test_support.hpp"
#include "search/records.hpp"

namespace {

using namespace sv;
using dispatch::ReplyTypeOf;
using testing_support::Host;

// Gives the fault text for one reply, where an empty string means the shape fits. When the text
// does not parse, the failed expectation is recorded and "not JSON" comes back, so a broken sample
// can pass neither for a fitting reply nor for an expected fault, and the failed result is not
// dereferenced.
std::string fault_of(const dispatch::ReplyType& type, const std::string& json_text) {
  auto v = json::parse(json_text);
  EXPECT_TRUE(v.ok()) << json_text;
  return v.ok() ? type.mismatch(*v) : "not JSON";
}

TEST(ReplyType, EveryRowsWriterHasItsDeclaredShape) {
  dispatch::Bodies bodies = lib::all_bodies();
  // Raw pointers into the static rows and the extra commands of the bodies, so `bodies` has to
  // stay in scope until the last loop is done.
  std::vector<const dispatch::CommandDescriptor*> rows;
  for (const auto& d : lib::command_table()) rows.push_back(&d);
  for (const auto& d : bodies.extra_commands()) rows.push_back(d.get());
  for (const auto* d : rows) {
    // An assertion, not an expectation, because the next line dereferences `reply`. The first row
    // without a type ends the test.
    ASSERT_NE(d->reply, nullptr) << d->name;
    // One type supplies both sides: its writer makes the text and its shape judges it. A field
    // added to the writer but not to the shape, or the other way round, fails here under the
    // command's name.
    EXPECT_EQ(fault_of(*d->reply, d->reply->written_default()), "") << d->name;
  }
}

TEST(ReplyType, TellsTheFirstDifference) {
  // The cases below store the addresses of these type objects, one for each kind of reply under
  // test.
  const auto& hits = dispatch::reply_type<std::vector<SearchHit>>;
  const auto& build = dispatch::reply_type<SearchBuildResult>;
  const auto& health = dispatch::reply_type<CrystalIndexHealth>;
  const auto& nothing = dispatch::reply_type<void>;
  const auto& maybe = dispatch::reply_type<std::optional<std::string>>;
  const auto& domains = dispatch::reply_type<std::vector<CrystalDomainCount>>;
  const auto& recall = dispatch::reply_type<RecallResponse>;
  struct Case {
    const dispatch::ReplyType* type;
    std::string json;
    const char* fault;  // "" when the reply has the shape
  };
  // A complete hit, reused as the good first element so that a fault in the second one has to be
  // reported at index 1.
  const std::string hit = R"({"path":"a.md","filename":"a","snippet":"s","score":1.5,"tags":""})";
  // Stops inside the open `hits` array. The head of the hit then stops right after `"locator":`,
  // so a case supplies just the locator.
  const std::string recall_head = R"({"protocol_version":"cfp/0.1","request_id":"r","errors":null,"groups":[{"profile_id":"p","group_meta":null,"hits":[)";
  const std::string recall_hit_head =
      R"({"file_path":"a.md","revision_marker":"m","filename":"a","title":null,"snippet":"s","trust_evidence":{"routing_path":[],"confidence":1,"lineage":[],"access_scope":"internal","raw_scores":null},"artifact_type":"note","media_type":"text","mime_type":null,"crystal_meta":null,"locator":)";
  // The tail closes, from the inside out, the hit, the hits array, the group, the groups array and
  // the response.
  auto recall_with = [&](const std::string& locator) { return recall_head + recall_hit_head + locator + "}]}]}"; };
  // A fault names the place and then the difference. In the fourth row the second hit has the
  // score "1" as a string, which gives `[1].score`; a fault at the top has no path and is called
  // "the reply". A count of -1 is refused although it is an integer, since the member is unsigned.
  // A locator's members depend on its `kind`: `bbox` fits an image but not a text, a pdf needs
  // `page_range`, and a video may leave its range out.
  const std::vector<Case> cases = {
      {&hits, "[" + hit + "," + hit + "]", ""},
      {&hits, "[]", ""},
      {&hits, hit, "the reply: expected an array, found map"},
      {&hits, "[" + hit + R"(,{"path":"b","filename":"b","snippet":"","score":"1","tags":""}])", "`[1].score`: expected a number, found string \"1\""},
      {&hits, R"([{"path":"a","filename":"a","snippet":"","score":1,"tags":"","rank":2}])", "`[0]`: `rank` is not a field of SearchHit"},
      {&build, R"({"count":3})", "`.installed` is missing"},
      {&build, R"({"count":-1,"installed":true})", "`.count`: expected an unsigned integer, found integer `-1`"},
      {&build, R"({"count":1,"installed":null})", "`.installed`: expected a boolean, found null"},
      // An optional member may be null or left out; a float may be null.
      {&health, R"({"bootstrapped":true,"db_path":"d","count":0,"logic_version_stale":false})", ""},
      {&health, R"({"bootstrapped":true,"db_path":"d","count":0,"integrity_seal":null,"logic_version_stale":false})", ""},
      {&health, R"({"bootstrapped":true,"db_path":"d","count":0,"integrity_seal":5,"logic_version_stale":false})", "`.integrity_seal`: expected a string, found integer `5`"},
      {&nothing, "null", ""},
      {&nothing, "true", "the reply: expected null, found boolean `true`"},
      {&maybe, "null", ""},
      {&maybe, R"("text")", ""},
      {&domains, R"([["work",3],["home",0]])", ""},
      {&domains, R"([["work","3"]])", "`[0][1]`: expected an unsigned integer, found string \"3\""},
      {&domains, R"([{"domain":"work","count":3}])", "`[0]`: expected a [domain, count] pair, found map"},
      {&recall, recall_with(R"({"kind":"text","char_range":[0,4]})"), ""},
      {&recall, recall_with(R"({"kind":"video"})"), ""},
      {&recall, recall_with(R"({"kind":"image","bbox":[0.5,0,1,1]})"), ""},
      {&recall, recall_with(R"({"kind":"text","char_range":[0,4],"bbox":[0,0,1,1]})"), "`.groups[0].hits[0].locator`: `bbox` is not a member of the text locator"},
      {&recall, recall_with(R"({"kind":"pdf"})"), "`.groups[0].hits[0].locator.page_range` is missing"},
      {&recall, recall_with(R"({"kind":"slide"})"), "`.groups[0].hits[0].locator`: `kind` is not a locator variant"},
  };
  // Expectations let the remaining cases run after a failure, and the JSON is printed to tell
  // which case it was.
  for (const auto& c : cases) EXPECT_EQ(fault_of(*c.type, c.json), c.fault) << c.json;
}

TEST(ReplyType, TheLocatorWriterWritesEveryVariantInItsShape) {
  // Video and image are put together by hand, the kind together with the member that belongs to
  // it; the other kinds come from factory functions below.
  RecallHitLocator video;
  video.kind = LocatorKind::Video;
  video.ms_range = LocatorRange{10, 20};
  RecallHitLocator image;
  image.kind = LocatorKind::Image;
  image.bbox = {0.25f, 0.5f, 1.0f, 1.0f};
  const RecallHitLocator locators[] = {RecallHitLocator::whole_file(), RecallHitLocator::text(1, 9),
                                       RecallHitLocator::pdf(2, 3), RecallHitLocator::audio(0, 500), video, image};
  for (const auto& l : locators) {
    const std::string text = records::to_json(l);
    auto v = json::parse(text);
    ASSERT_TRUE(v.ok());
    // The shape is asked directly, because a locator is a part of a reply and not the reply of a
    // row.
    EXPECT_EQ(dispatch::Shape<RecallHitLocator>::mismatch(*v, ""), "") << text;
  }
}

TEST(ReplyType, ACheckingDispatcherRefusesAWrongShapedAnswer) {
  // The same bodies run with checking off and on. The first pass shows that a wrong shape goes
  // through unchanged in success when nobody checks, so the refusals in the second pass come from
  // the check alone.
  for (const bool checking : {false, true}) {
    // Built anew in each pass, since the host takes the bodies by move.
    dispatch::Bodies b;
    b.add("search_build_index", [](dispatch::Invocation&, const dispatch::VaultRoot&) {
      // Valid JSON without the `installed` member that the row's type requires.
      return dispatch::Reply::value(R"({"count":1})");
    });
    b.add("crystal_index_upsert", [](dispatch::Invocation&, const std::string&) {
      // The control: a boolean is what this row declares, so it has to pass in both modes.
      return dispatch::Reply::of(true);
    });
    // An answer sent later through the responder is held against the row too.
    b.add("greet", [](dispatch::Invocation& inv, const std::string&) {
      // The number 7 parses, but the row of `greet` declares a string. The responder is used
      // before the body returns, and the returned `later` leaves the answer to it.
      inv.responder().reply(dispatch::Reply::value("7"));
      return dispatch::Reply::later();
    });
    Host host(std::move(b), true, platform::default_env(), checking);
    auto wrong = host.call("search_build_index", R"({"vaultPath":"/tmp"})");
    auto later = host.call("greet", R"({"name":"x"})");
    auto right = host.call("crystal_index_upsert", R"({"filePath":"a.md"})");
    // Checked before the branch, so it holds with checking on as well as off.
    EXPECT_TRUE(right.ok);
    EXPECT_EQ(right.json, "true");
    if (!checking) {
      EXPECT_TRUE(wrong.ok);
      EXPECT_TRUE(later.ok);
      continue;
    }
    EXPECT_FALSE(wrong.ok);
    // An error travels as a JSON string, hence the quoting. The fault from `mismatch` follows the
    // command's name unchanged.
    EXPECT_EQ(wrong.json, testing_support::quoted("the reply of search_build_index differs from its row: "
                                                  "`.installed` is missing"));
    EXPECT_FALSE(later.ok);
    // "the reply" appears twice on purpose: first from the dispatcher's sentence, then as the name
    // `mismatch` gives to the top of the value.
    EXPECT_EQ(later.json, testing_support::quoted("the reply of greet differs from its row: the reply: expected a "
                                                  "string, found integer `7`"));
  }
}

}  // namespace
