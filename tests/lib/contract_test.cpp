// The interface's command contract as generated from a table: sent arguments with
// their TypeScript types, filled parameters left out, records declared once.
#include <gtest/gtest.h>

#include <string>

#include "dispatch/contract.hpp"
#include "lib/app_args.hpp"
#include "records/shared.hpp"

namespace {

using namespace sv;
using namespace sv::dispatch;

// An empty type that gives the "mixed" row a state to ask for, so the test can check that such a
// parameter never reaches the generated text.
struct Marker {};

TEST(CommandContract, SpellsArgumentsAndLeavesFilledParametersOut) {
  // The rows cover a command that sends nothing, one with plain, optional, nested, free-form and
  // enum arguments, and one that names the same record as required argument, optional argument and
  // reply.
  const CommandTable table = {
      {"none", Mode::Sync, {app_handle(), calling_window()}, WorkerFailure::none(), returns<void>},
      {"mixed",
       Mode::Async,
       {arg<std::string>("name"), opt_arg<uint64_t>("limit"), arg<std::vector<float>>("vector"),
        arg<std::vector<std::optional<std::string>>>("maybe"), arg<json::Value>("anything"),
        arg<IndexReadiness>("readiness"), state<Marker>("state")},
       WorkerFailure::none(), returns<std::vector<std::string>>},
      {"records", Mode::Sync, {arg<PrismLangState>("a"), opt_arg<PrismLangState>("b")}, WorkerFailure::none(),
       returns<PrismLangState>},
  };
  // The pointers refer into table, so it must outlive them. They keep the table's order, on which
  // the run of modes expected below depends.
  std::vector<const CommandDescriptor*> rows;
  for (const auto& d : table) rows.push_back(&d);
  const std::string ts = command_contract(rows);
  EXPECT_NE(ts.find("  none: Record<string, never>;\n"), std::string::npos) << ts;
  // An optional argument gets both the question mark and null, as it may be missing or null. An
  // optional element gets null alone, inside parentheses: without them string | null[] would mean
  // a string or an array of nulls.
  EXPECT_NE(ts.find("  mixed: { name: string; limit?: number | null; vector: number[]; maybe: (string | null)[]; "
                    "anything: unknown; readiness: 'ready' | 'not-open' | 'missing' | 'corrupt' | "
                    "'permission-denied' | 'unavailable'; };\n"),
            std::string::npos)
      << ts;
  EXPECT_NE(ts.find("  records: { a: PrismLangState; b?: PrismLangState | null; };\n"), std::string::npos) << ts;
  EXPECT_NE(ts.find("export interface PrismLangState {\n  deckLang?: string | null;\n  userOverride: boolean;\n"
                    "  syncDismissed: boolean;\n}\n"),
            std::string::npos)
      << ts;
  // Equal first and last positions mean a single declaration. Two misses would be equal as well,
  // so the check above has to establish that the declaration is there.
  EXPECT_EQ(ts.find("export interface PrismLangState"), ts.rfind("export interface PrismLangState"));
  EXPECT_NE(ts.find("  none: 'sync',\n  mixed: 'async',\n  records: 'sync',\n"), std::string::npos) << ts;
  EXPECT_EQ(ts.find(" state"), std::string::npos);  // the filled state is not sent
}

TEST(CommandContract, SpellsEveryRowsReplyWithTheRecordsItNames) {
  const CommandTable table = {
      {"nothing", Mode::Sync, {}, WorkerFailure::none(), returns<void>},
      {"words", Mode::Sync, {}, WorkerFailure::none(), returns<std::vector<std::string>>},
      {"maybe", Mode::Sync, {}, WorkerFailure::none(), returns<std::optional<uint64_t>>},
      {"status", Mode::Sync, {}, WorkerFailure::none(), returns<IndexStatusMember>},
      {"lang", Mode::Sync, {}, WorkerFailure::none(), returns<PrismLangState>},
  };
  std::vector<const CommandDescriptor*> rows;
  for (const auto& d : table) rows.push_back(&d);
  const std::string ts = command_contract(rows);
  // An optional reply is spelled number | null without a question mark, since the key itself is
  // always there. A void reply becomes null.
  EXPECT_NE(ts.find("export interface CommandReplies {\n  nothing: null;\n  words: string[];\n  maybe: number | null;\n"
                    "  status: IndexStatusMember;\n  lang: PrismLangState;\n}\n"),
            std::string::npos)
      << ts;
  // A record named only by a reply is declared as well.
  EXPECT_NE(ts.find("export interface IndexStatusMember {\n"), std::string::npos) << ts;
}

}  // namespace
