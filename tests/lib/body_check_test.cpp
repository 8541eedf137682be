// Start-up holds every body against its row: a read of a key the row does not
// declare, with another type or another kind, stops start-up with a message
// naming the body; the program's own bodies all match.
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

TEST(BodyCheck, TheProgramsBodiesMatchTheirRows) {
  auto r = lib::all_bodies().check(lib::command_table());
  EXPECT_TRUE(r.ok()) << r.error();
}

TEST(BodyCheck, AMismatchNamesTheBodyAndTheKey) {
  struct Case {
    const char* what;
    void (*bind)(Bodies&);
    const char* message;  // "" when the body matches
  };
  const Case cases[] = {
      {"matching", [](Bodies& b) { b.add("greet", {"name"}, [](Invocation&, const std::string&) { return Reply::null(); }); }, ""},
      {"a subset of the row",
       [](Bodies& b) { b.add("search_query", {"limit"}, [](Invocation&, std::optional<uint64_t>) { return Reply::null(); }); }, ""},
      {"a key the row lacks",
       [](Bodies& b) { b.add("greet", {"nom"}, [](Invocation&, const std::string&) { return Reply::null(); }); },
       "the body of greet reads `nom` as a required argument (a string), which its row does not declare"},
      {"another type",
       [](Bodies& b) { b.add("greet", {"name"}, [](Invocation&, int64_t) { return Reply::null(); }); },
       "the body of greet reads `name` as a required argument (i64), but its row declares a required argument (a string)"},
      {"an optional read as required",
       [](Bodies& b) { b.add("haptic_feedback", {"style"}, [](Invocation&, int32_t) { return Reply::null(); }); },
       "the body of haptic_feedback reads `style` as a required argument (i32), but its row declares an optional "
       "argument (i32)"},
      {"a Vault root read as text",
       [](Bodies& b) { b.add("search_build_index", {"vaultPath"}, [](Invocation&, const std::string&) { return Reply::null(); }); },
       "the body of search_build_index reads `vaultPath` as a required argument (a string), but its row declares a "
       "Vault root (a string)"},
      {"text read as a Vault root",
       [](Bodies& b) { b.add("search_reindex_file", {"filePath"}, [](Invocation&, const VaultRoot&) { return Reply::null(); }); },
       "the body of search_reindex_file reads `filePath` as a Vault root (a string), but its row declares a required "
       "argument (a string)"},
      {"fewer keys than parameters",
       [](Bodies& b) {
         b.add("embedding_check_skip", {"filePath"},
               [](Invocation&, const std::string&, const std::string&) { return Reply::null(); });
       },
       "the body of embedding_check_skip names a different number of keys than it takes arguments"},
      {"a key twice",
       [](Bodies& b) {
         b.add("embedding_check_skip", {"filePath", "filePath"},
               [](Invocation&, const std::string&, const std::string&) { return Reply::null(); });
       },
       "the body of embedding_check_skip reads `filePath` twice"},
      {"no row", [](Bodies& b) { b.add("greet_twice", [](Invocation&) { return Reply::null(); }); },
       "command body greet_twice has no row in the command table"},
  };
  for (const auto& c : cases) {
    Bodies b;
    c.bind(b);
    auto r = b.check(lib::command_table());
    if (*c.message) {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), c.message) << c.what;
    } else {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error();
    }
  }
}

}  // namespace
