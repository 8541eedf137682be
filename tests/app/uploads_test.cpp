/*
 * Checks how upload parts are admitted, stored and handed over. A window first gets a ticket;
 * admit then judges a request by its headers alone and yields a slot, put stores the body for that
 * slot, and take gives the joined bytes to the window that sent them, once. Failures found in the
 * headers therefore show up at admit, and those that need the real body at put or take.
 * pending_bytes shows what the store still holds after each outcome.
 */
#include "app/uploads.hpp"

#include <gtest/gtest.h>

namespace sv::app {
namespace {

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A store limited to 1000 bytes with a ticket for the window main. part builds a request that
// admit accepts, with a zero-based index, so a test has to spoil only the field it is about.
struct Fixture {
  UploadStore store{1000};
  std::string ticket = store.issue_ticket("main");

  UploadRequest part(uint32_t index, uint32_t count, uint64_t total) const {
    UploadRequest r;
    r.window = "main";
    r.method = "POST";
    r.referer = "app://main/index.html";
    r.ticket = ticket;
    r.id = kId;
    r.part = std::to_string(index) + "/" + std::to_string(count);
    r.total = std::to_string(total);
    return r;
  }
  // Runs admit and put in their required order. A failed ASSERT here returns from send only, so
  // the calling test goes on with the failure recorded.
  void send(const UploadRequest& r, std::string body) {
    auto slot = store.admit(r);
    ASSERT_TRUE(slot) << slot.error().message;
    ASSERT_TRUE(store.put(*slot, std::move(body)));
  }
};

TEST(Uploads, PartsArriveInAnyOrderAndTheCallTakesThemWholeOnce) {
  Fixture f;
  f.send(f.part(2, 3, 9), "ghi");
  f.send(f.part(0, 3, 9), "abc");
  f.send(f.part(1, 3, 9), "def");
  // The refused take must leave the upload in place, since the next take by its own window still
  // gets all of it.
  EXPECT_FALSE(f.store.take("detached", kId)) << "another window's call does not reach the upload";
  auto taken = f.store.take("main", kId);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->bytes, "abcdefghi");
  EXPECT_EQ(taken->parts, 3u);
  EXPECT_FALSE(f.store.take("main", kId)) << "an upload is taken once";
  EXPECT_EQ(f.store.pending_bytes(), 0u);
}

TEST(Uploads, RequestsNotFromTheAppPagesBridgeAreRefusedBeforeTheirBody) {
  Fixture f;
  struct Case {
    const char* what;
    void (*change)(UploadRequest&);
    int status;
  };
  const Case cases[] = {
      {"no app window", [](UploadRequest& r) { r.window = ""; }, 403},
      {"a window without a ticket", [](UploadRequest& r) { r.window = "other"; }, 403},
      {"another origin", [](UploadRequest& r) { r.origin = "artifact://frame"; }, 403},
      {"a sandboxed frame", [](UploadRequest& r) { r.origin = "null"; }, 403},
      {"no referer", [](UploadRequest& r) { r.referer.reset(); }, 403},
      {"a referer of another origin", [](UploadRequest& r) { r.referer = "app://mainx/index.html"; }, 403},
      {"no ticket (a frame or the page's own scripts)", [](UploadRequest& r) { r.ticket.reset(); }, 403},
      {"a wrong ticket", [](UploadRequest& r) { r.ticket = std::string(64, '0'); }, 403},
      {"GET", [](UploadRequest& r) { r.method = "GET"; }, 405},
      {"a malformed id", [](UploadRequest& r) { r.id = "../x"; }, 400},
      {"no part", [](UploadRequest& r) { r.part.reset(); }, 400},
      {"a part past the count", [](UploadRequest& r) { r.part = "3/3"; }, 400},
      {"a part that is not a number", [](UploadRequest& r) { r.part = "-1/3"; }, 400},
      {"zero parts", [](UploadRequest& r) { r.part = "0/0"; }, 400},
      {"an empty upload", [](UploadRequest& r) { r.total = "0"; }, 400},
      {"a size that is not a number", [](UploadRequest& r) { r.total = "9 "; }, 400},
      {"over the size limit", [](UploadRequest& r) { r.total = "1001"; }, 413},
      {"a part larger than the whole", [](UploadRequest& r) { r.length = "10"; }, 413},
  };
  for (const Case& c : cases) {
    // Each case starts again from a valid request for part 0 of 3 with 9 bytes in total, so the
    // refusal comes from the one field changed.
    UploadRequest r = f.part(0, 3, 9);
    c.change(r);
    auto slot = f.store.admit(r);
    ASSERT_FALSE(slot) << c.what;
    EXPECT_EQ(slot.error().status, c.status) << c.what;
  }
  f.store.forget_window("main");
  EXPECT_FALSE(f.store.admit(f.part(0, 3, 9))) << "a closed window's ticket is void";
}

TEST(Uploads, BytesThatDoNotMatchTheirHeadersNeverReachACall) {
  {
    Fixture f;  // a missing part
    f.send(f.part(0, 2, 6), "abc");
    // Asking too early is final: the failed take drops the three bytes already stored, and the
    // missing part cannot complete this upload later.
    auto taken = f.store.take("main", kId);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "the upload is incomplete");
    EXPECT_EQ(f.store.pending_bytes(), 0u);
  }
  {
    Fixture f;  // parts shorter than the declared size
    f.send(f.part(0, 2, 7), "abc");
    f.send(f.part(1, 2, 7), "def");
    EXPECT_FALSE(f.store.take("main", kId));
  }
  {
    Fixture f;  // parts beyond the declared size drop the upload
    f.send(f.part(0, 2, 4), "abc");
    // The headers agree with the first part, so admit lets this through. Only put sees that 3 + 3
    // = 6 bytes exceed the declared 4, and it then drops the first part too.
    auto slot = f.store.admit(f.part(1, 2, 4));
    ASSERT_TRUE(slot);
    auto kept = f.store.put(*slot, "def");
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().status, 400);
    EXPECT_FALSE(f.store.take("main", kId));
    EXPECT_EQ(f.store.pending_bytes(), 0u);
  }
  {
    Fixture f;  // a part sent twice, parts that disagree on the whole, an empty part
    f.send(f.part(0, 2, 6), "abc");
    EXPECT_EQ(f.store.admit(f.part(0, 2, 6)).error().status, 400);
    EXPECT_EQ(f.store.admit(f.part(1, 3, 6)).error().status, 400);
    EXPECT_EQ(f.store.admit(f.part(1, 2, 7)).error().status, 400);
    // The three refusals above did not harm the upload: the second part that matches it is still
    // admitted.
    auto slot = f.store.admit(f.part(1, 2, 6));
    ASSERT_TRUE(slot);
    EXPECT_EQ(f.store.put(*slot, "").error().status, 400);
  }
  {
    Fixture f;  // a part over the part limit
    UploadStore big(kUploadPartLimit * 4);
    std::string t = big.issue_ticket("main");
    // The declared size is twice the part limit and the store holds four times that limit, so the
    // 413 can come only from the one byte too many in this part.
    UploadRequest r = f.part(0, 2, kUploadPartLimit * 2);
    r.ticket = t;
    auto slot = big.admit(r);
    ASSERT_TRUE(slot);
    EXPECT_EQ(big.put(*slot, std::string(kUploadPartLimit + 1, 'x')).error().status, 413);
  }
  {
    Fixture f;  // uploads waiting for their calls hold at most the limit together
    UploadRequest a = f.part(0, 2, 1000);
    f.send(a, std::string(600, 'a'));
    UploadRequest b = f.part(0, 1, 500);
    b.id = "1f8fad5b-d9cb-469f-a165-70867728950e";
    // Admission passes because 500 is within the limit by itself. The limit counts bytes that have
    // arrived, so put refuses when 600 + 500 = 1100 exceeds 1000, and the 600 bytes of the first
    // upload stay.
    auto slot = f.store.admit(b);
    ASSERT_TRUE(slot);
    EXPECT_EQ(f.store.put(*slot, std::string(500, 'b')).error().status, 413);
    EXPECT_EQ(f.store.pending_bytes(), 600u);
  }
}

}  // namespace
}  // namespace sv::app
