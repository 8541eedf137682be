// Start-up holds every body against its row: a body takes the arguments its row
// sends, in the row's order; another number of them, another type or another
// kind stops start-up with a message naming the body and the row's key, as does
// a row without a reply type. The program's own bodies all match.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/bodies.hpp"
#include "lib/command_table.hpp"

namespace {

using namespace sv;
using dispatch::Bodies;
using dispatch::Invocation;
using dispatch::Reply;
using dispatch::VaultRoot;

// Bodies bound by the program are checked against the same table the commands use, so changing a
// row's arguments without changing its body, or the reverse, fails here first.
TEST(BodyCheck, TheProgramsBodiesMatchTheirRows) {
  auto r = lib::all_bodies().check(lib::command_table());
  // GoogleTest evaluates the streamed text only when the expectation fails, so `error()` is not
  // read from a successful result.
  EXPECT_TRUE(r.ok()) << r.error();
}

// Each case binds a single body into a fresh `Bodies` and checks it against the real table. The
// expected texts therefore depend on the real rows: giving `greet` another argument type would
// change several messages. The matching cases also show that `check` accepts rows that have no
// body.
TEST(BodyCheck, AMismatchNamesTheBodyAndTheKey) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; one with a capture
    // would not convert.
    void (*bind)(Bodies&);
    const char* message;  // "" when the body matches
  };
  const Case cases[] = {
      {"matching", [](Bodies& b) { b.add("greet", [](Invocation&, const std::string&) { return Reply::null(); }); }, ""},
      {"reads no argument", [](Bodies& b) { b.add("search_query", [](Invocation&) { return Reply::null(); }); }, ""},
      {"another type",
       [](Bodies& b) { b.add("greet", [](Invocation&, int64_t) { return Reply::null(); }); },
       "the body of greet reads `name` as a required argument (i64), but its row declares a required argument (a string)"},
      {"an optional read as required",
       [](Bodies& b) { b.add("haptic_feedback", [](Invocation&, int32_t) { return Reply::null(); }); },
       "the body of haptic_feedback reads `style` as a required argument (i32), but its row declares an optional "
       "argument (i32)"},
      {"a Vault root read as text",
       [](Bodies& b) { b.add("search_build_index", [](Invocation&, const std::string&) { return Reply::null(); }); },
       "the body of search_build_index reads `vaultPath` as a required argument (a string), but its row declares a "
       "Vault root (a string)"},
      {"text read as a Vault root",
       [](Bodies& b) { b.add("search_reindex_file", [](Invocation&, const VaultRoot&) { return Reply::null(); }); },
       "the body of search_reindex_file reads `filePath` as a Vault root (a string), but its row declares a required "
       "argument (a string)"},
      {"arguments out of the row's order",
       [](Bodies& b) {
         // Both arguments are out of place, yet the message speaks only of `query`, the first
         // position.
         b.add("search_query", [](Invocation&, std::optional<uint64_t>, const std::string&) { return Reply::null(); });
       },
       "the body of search_query reads `query` as an optional argument (u64), but its row declares a required "
       "argument (a string)"},
      {"fewer arguments than the row sends",
       [](Bodies& b) { b.add("embedding_check_skip", [](Invocation&, const std::string&) { return Reply::null(); }); },
       "the body of embedding_check_skip takes 1 arguments, but its row sends 2"},
      {"more arguments than the row sends",
       [](Bodies& b) {
         // Both parameters have the type the row declares, so only the count differs, and the
         // message gives 2 against 1.
         b.add("greet", [](Invocation&, const std::string&, const std::string&) { return Reply::null(); });
       },
       "the body of greet takes 2 arguments, but its row sends 1"},
      {"no row", [](Bodies& b) { b.add("greet_twice", [](Invocation&) { return Reply::null(); }); },
       "command body greet_twice has no row in the command table"},
  };
  for (const auto& c : cases) {
    Bodies b;
    c.bind(b);
    auto r = b.check(lib::command_table());
    // The first character is the terminating zero for "", which selects the branch that expects a
    // match.
    if (*c.message) {
      // An assertion rather than an expectation, because the next line reads the error, which
      // needs a failed result.
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), c.message) << c.what;
    } else {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error();
    }
  }
}

TEST(BodyCheck, EveryRowDeclaresItsReply) {
  for (const auto& d : lib::command_table()) EXPECT_NE(d.reply, nullptr) << d.name;
  // The initializer ends before `reply`, which leaves it null, while the rest of the row is plain:
  // no arguments and no worker failure.
  dispatch::CommandTable table = {{"undeclared", dispatch::Mode::Sync, {}, dispatch::WorkerFailure::none()}};
  // No body is bound, so the error can only come from `check` looking at the rows themselves.
  auto r = Bodies().check(table);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the row of undeclared declares no reply type");
}

}  // namespace
