/*
 * Checks the registry that admits hash requests by id and hands out a cancel flag for each.
 * Admitting an id makes it active until it is removed, and a second admission meanwhile conflicts.
 * Cancelling an active id sets its flag; cancelling an unknown one is remembered, so that a later
 * admission starts out cancelled.
 */
#include "project_member_identity/hash_requests.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sv::project_member_identity {
namespace {

// Pads with zeros to the minimum length of 16, so id(1) is "request-1" plus seven zeros. id(10)
// gives the same text, so numbers used together must differ in more than trailing zeros.
std::string id(int n) {
  std::string s = "request-" + std::to_string(n);
  while (s.size() < 16) s += '0';
  return s;
}

TEST(MemberHashRequests, AdmitsOnlyTokens) {
  // Lengths from 16 to 160 pass, made of ASCII letters, digits, underscore and hyphen. The rows
  // with a space, a dot or é are long enough and fail on the character alone.
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {std::string(16, 'a'), true},     {std::string(15, 'a'), false}, {std::string(160, 'Z'), true},
      {std::string(161, 'Z'), false},   {"abcdefgh_1234-XY", true},    {"abcdefgh 1234-XY", false},
      {"abcdefgh.1234-XY", false},      {"abcdéfgh12345-XY", false},
  };
  MemberHashRequests reg;
  for (const auto& c : cases) {
    auto r = reg.admit(c.id);
    EXPECT_EQ(r.ok(), c.ok) << c.id;
    if (!r) {
      EXPECT_EQ(r.error(), MemberError::RequestInvalid);
    }
    // Also runs for ids that were refused, so removing an unknown id must do no harm.
    reg.remove(c.id);
  }
}

TEST(MemberHashRequests, SecondAdmissionOfARunningIdConflictsUntilRemoved) {
  MemberHashRequests reg;
  auto first = reg.admit(id(1));
  ASSERT_TRUE(first.ok());
  auto second = reg.admit(id(1));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), MemberError::RequestConflict);
  // The refused second admission must not have touched the flag of the running request.
  EXPECT_FALSE((*first)->load());
  reg.remove(id(1));
  EXPECT_TRUE(reg.admit(id(1)).ok());
}

TEST(MemberHashRequests, CancelSetsARunningFlag) {
  MemberHashRequests reg;
  auto flag = reg.admit(id(2));
  ASSERT_TRUE(flag.ok());
  EXPECT_TRUE(reg.cancel(id(2)));
  EXPECT_TRUE((*flag)->load());
  // A cancellation that reached a running request is not also remembered, or the next use of the
  // id would start cancelled.
  EXPECT_EQ(reg.pending_count(), 0u);
}

TEST(MemberHashRequests, EarlyCancellationIsRememberedOnceAndStartsTheRequestCancelled) {
  MemberHashRequests reg;
  EXPECT_FALSE(reg.cancel(id(3)));
  EXPECT_FALSE(reg.cancel(id(3)));
  EXPECT_EQ(reg.pending_count(), 1u);
  auto flag = reg.admit(id(3));
  ASSERT_TRUE(flag.ok());
  EXPECT_TRUE((*flag)->load());
  // Admission uses up the remembered cancellation.
  EXPECT_EQ(reg.pending_count(), 0u);
  // The cancel command does not check the token rule.
  EXPECT_FALSE(reg.cancel("short"));
  EXPECT_EQ(reg.pending_count(), 1u);
}

TEST(MemberHashRequests, KeepsThe256MostRecentCancellations) {
  MemberHashRequests reg;
  // Cancels ids 100 to 356, one more than is kept, so 100 is forgotten and 101 becomes the oldest
  // one remembered.
  for (int i = 0; i < 257; ++i) reg.cancel(id(100 + i));
  EXPECT_EQ(reg.pending_count(), 256u);
  auto oldest = reg.admit(id(100));
  ASSERT_TRUE(oldest.ok());
  EXPECT_FALSE((*oldest)->load());
  auto second = reg.admit(id(101));
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE((*second)->load());
}

TEST(MemberHashRequests, AdmittedRequestLeavesTheRegistryOnScopeExit) {
  MemberHashRequests reg;
  {
    auto flag = reg.admit(id(4));
    ASSERT_TRUE(flag.ok());
    // The guard removes the id when the block ends, so an early return can't leave it active.
    AdmittedRequest guard(reg, id(4), *flag);
    EXPECT_TRUE(reg.is_active(id(4)));
  }
  EXPECT_FALSE(reg.is_active(id(4)));
  EXPECT_FALSE(reg.cancel(id(4)));
}

}  // namespace
}  // namespace sv::project_member_identity
