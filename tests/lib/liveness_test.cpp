// The core stays responsive while more long waits than the runtime has
// scheduler threads are under way: PDF exports whose browser waits for the test
// to let it go, slow model downloads from the loopback stand-in and thumbnails
// of large images. test_ping and a quick asynchronous command answer while
// every export is still waiting, and each long wait then ends with its own
// answer.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "facet_media/images.hpp"
#include "facet_media/support.hpp"
#include "json/json.hpp"
#include "lib/core.hpp"
#include "local_models/server.hpp"
#include "platform/fs.hpp"

namespace sv::lib {
namespace {

using namespace std::chrono_literals;
using facet_media::testing_support::Scratch;

// A call under way. what names it in failure messages and, for exports and downloads, is also the
// path of the file expected at the end. The future is shared because it is polled first and read
// several times later.
struct Pending {
  std::string what;
  std::shared_future<dispatch::Reply> reply;
};

class Liveness : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", (s / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (s / "cache").c_str(), 1);
    vault = s / "Vault";
    ASSERT_TRUE(platform::mkdirs(env, vault).ok());
    ASSERT_TRUE(platform::mkdirs(env, s / "bin").ok());
    // A browser that prints only once the test lets it go.
    gate = s / "go";
    // The script polls for the gate file every 0.05 s, then looks through its arguments for
    // --print-to-pdf= and writes "%PDF-1.7 x" to the path behind it. The doubled percent sign is
    // printf's way to print one.
    ASSERT_TRUE(platform::write_file_atomic(
                    env, s / "bin/chromium",
                    "#!/bin/sh\nwhile [ ! -e '" + gate + "' ]; do sleep 0.05; done\n"
                    "for a; do case $a in --print-to-pdf=*) printf '%%PDF-1.7 x' > \"${a#--print-to-pdf=}\";; esac; done\n",
                    true)
                    .ok());
    ASSERT_EQ(::chmod((s / "bin/chromium").c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    // The value is copied before setenv replaces it, as the pointer from getenv may not stay
    // valid. TearDown restores PATH from this copy.
    old_path = path ? path : "";
    // Putting the scratch directory first makes its chromium win over one installed on the
    // machine, while sh and sleep are still found behind it.
    setenv("PATH", ((s / "bin") + ":" + old_path).c_str(), 1);
    (void)app.allow_directory(vault, true);
    auto c = start_core(app, env);
    ASSERT_TRUE(c.ok()) << c.error();
    core = std::move(c).value();
  }
  // The gate is opened before draining: if a test stopped early, its exports would still be
  // waiting for that file and the drain would wait with them. core is null when SetUp failed
  // before it was started.
  void TearDown() override {
    (void)platform::write_file_atomic(env, gate, "", false);
    if (core) core->dispatcher->drain();
    core.reset();
    setenv("PATH", old_path.c_str(), 1);
  }

  // Returns at once with a future, unlike a helper that blocks for the reply, so many calls can be
  // under way together. The callback shares ownership of the promise, which keeps it alive until
  // the answer comes.
  std::shared_future<dispatch::Reply> send(const std::string& name, const std::string& args) {
    dispatch::Call c;
    c.name = name;
    auto v = json::parse(args);
    EXPECT_TRUE(v.ok()) << args;
    c.payload.value = std::move(v).value();
    c.payload.value.canonicalize();
    auto p = std::make_shared<std::promise<dispatch::Reply>>();
    std::shared_future<dispatch::Reply> f = p->get_future().share();
    c.responder = dispatch::Responder([p](dispatch::Reply r) { p->set_value(std::move(r)); });
    core->dispatcher->handle(std::move(c));
    return f;
  }

  static bool ready(const std::shared_future<dispatch::Reply>& f) { return f.wait_for(0s) == std::future_status::ready; }

  platform::Env& env = platform::default_env();
  Scratch s;
  std::string vault, gate, old_path;
  dispatch::App app;
  std::unique_ptr<Core> core;
};

TEST_F(Liveness, QuickCommandsAnswerWhileMoreLongWaitsThanThreadsAreUnderWay) {
  // The count is read from the running scheduler, so the test has more waits than threads on any
  // machine.
  const size_t threads = core->runtime.scheduler().threads();
  // Slow downloads: 16 KiB every 10 ms of a file of several seconds.
  const uint64_t size = 6 << 20;
  // The size is 6291456 bytes, or 384 pieces of 16 KiB; at 10 ms each, a download takes about 3.8
  // s.
  local_models::testing::ModelServer server(size, s / "models.log");
  ASSERT_GT(server.port(), 0);
  std::string data = s / "data/io.sarvoketra.app";
  ASSERT_TRUE(platform::mkdirs(env, data).ok());
  const std::string n = std::to_string(size);
  // The file directs the downloads to the server's /slow path and gives both models the size used
  // for the server, which the finished files are compared with below.
  ASSERT_TRUE(platform::write_file_atomic(env, data + "/local-models.json",
                                          R"({"endpoint":")" + server.base() + R"(/slow","models":{"whisper-small":{"sizeBytes":)" +
                                              n + R"(},"whisper-large-v3-turbo":{"sizeBytes":)" + n + "}}}",
                                          true)
                  .ok());
  // The session has to be open first, since the hash, thumbnail and cancel calls all carry its id.
  auto open = send("facet_vault_authority_open", "{\"vaultPath\":" + json::quote(vault) + "}").get();
  ASSERT_TRUE(open.ok) << open.json;
  const std::string session = json::parse(open.json)->find("authoritySessionId")->as_string();
  // The widths differ so that the thumbnails differ in height, which later shows that no two
  // answers were mixed up.
  std::vector<uint32_t> widths{3200, 3300, 3400};
  std::vector<std::string> prints;
  for (size_t i = 0; i < widths.size(); ++i) {
    std::string name = "big" + std::to_string(i) + ".png";
    facet_media::testing_support::write_png(vault + "/" + name, widths[i], 2400, 3);
    auto h = send("facet_media_hash", "{\"authoritySessionId\":" + json::quote(session) + ",\"vaultRelativePath\":\"" +
                                          name + "\",\"requestId\":\"hash-request-000" + std::to_string(i) + "\"}")
                 .get();
    ASSERT_TRUE(h.ok) << h.json;
    // The whole hash reply is kept, because the thumbnail request needs its sha256 and its
    // observationAfter.
    prints.push_back(h.json);
  }

  std::vector<Pending> exports, others;
  // One export more than there are threads: if each held a thread while its browser waits, none
  // would be left for other asynchronous work.
  for (size_t i = 0; i < threads + 1; ++i) {
    std::string target = vault + "/doc" + std::to_string(i) + ".pdf";
    exports.push_back({target, send("export_pdf_native", R"({"html":"<p>x</p>","paperSize":"a4","savePath":)" +
                                                             json::quote(target) + "}")});
  }
  for (auto [id, file] : {std::pair{"whisper-small", "ggml-small.bin"}, {"whisper-large-v3-turbo", "ggml-large-v3-turbo.bin"}}) {
    others.push_back({data + "/Models/" + file, send("local_models_download", std::string(R"({"modelId":")") + id + "\"}")});
  }
  for (size_t i = 0; i < widths.size(); ++i) {
    // The thumbnail request names the fingerprint and the observation from the hash of the same
    // image, so index i must pair both.
    auto hv = json::parse(prints[i]).value();
    std::string args = "{\"authoritySessionId\":" + json::quote(session) +
                       ",\"runtimeEpoch\":\"epoch-0123456789abcdef\",\"assetId\":\"asset-0123456789abcdef\","
                       "\"vaultRelativePath\":\"big" + std::to_string(i) + ".png\",\"verifiedFingerprint\":" +
                       json::quote(hv.find("sha256")->as_string()) +
                       ",\"expectedObservation\":" + json::to_string(*hv.find("observationAfter")) +
                       ",\"mimeType\":\"image/png\",\"targetPhysicalPixels\":256,\"requestId\":\"thumb-request-000" +
                       std::to_string(i) + "\"}";
    others.push_back({std::to_string(widths[i]), send("facet_media_thumbnail", args)});
  }

  // Quick commands, one of each kind, answer while every export still waits.
  auto ping = send("test_ping", "{}");
  // The request id belongs to no earlier call, so this cancels none of the work under way; the
  // expected answer is "signalled" all the same.
  auto cancel = send("facet_media_cancel", "{\"authoritySessionId\":" + json::quote(session) +
                                               ",\"requestId\":\"never-admitted-00001\"}");
  // The limits of 20 s turn a blocked core into a failed test instead of one that hangs. test_ping
  // stands for the synchronous route, cancel for the asynchronous one.
  ASSERT_EQ(ping.wait_for(20s), std::future_status::ready) << "test_ping waited behind the long waits";
  ASSERT_EQ(cancel.wait_for(20s), std::future_status::ready) << "an async command waited behind the long waits";
  EXPECT_EQ(ping.get().json, R"("pong_from_sarvoketra_v2")");
  EXPECT_EQ(cancel.get().json, R"({"disposition":"signalled"})");
  // Only the exports are required to be pending, since the gate holds them. Downloads and
  // thumbnails may finish at their own pace.
  for (const auto& e : exports) EXPECT_FALSE(ready(e.reply)) << e.what << " answered before its browser printed";

  // The one file releases every waiting browser.
  ASSERT_TRUE(platform::write_file_atomic(env, gate, "", false).ok());
  for (const auto& e : exports) {
    ASSERT_EQ(e.reply.wait_for(60s), std::future_status::ready) << e.what;
    EXPECT_TRUE(e.reply.get().ok) << e.reply.get().json;
    // The content is what the script writes, so it shows that each export reached its own target
    // path.
    EXPECT_EQ(*platform::read_file(env, e.what, 100), "%PDF-1.7 x") << e.what;
  }
  // Each thumbnail answers for its own image: the three widths scale 2400 rows
  // to three different heights.
  std::set<std::string> heights, leases;
  for (const auto& o : others) {
    ASSERT_EQ(o.reply.wait_for(120s), std::future_status::ready) << o.what;
    const dispatch::Reply& r = o.reply.get();
    ASSERT_TRUE(r.ok) << o.what << ": " << r.json;
    auto v = json::parse(r.json).value();
    if (v.is_string()) {  // a download answers the model file's path
      EXPECT_EQ(v.as_string(), o.what);
      auto st = env.stat(platform::kCwd, o.what, true);
      ASSERT_TRUE(st.ok()) << o.what;
      // The answer alone could come too early; the size on disk shows that the whole model was
      // stored.
      EXPECT_EQ(st->size, size);
    } else {
      // These are ASSERTs because the pointers are dereferenced just below.
      ASSERT_NE(v.find("pixelHeight"), nullptr) << r.json;
      ASSERT_NE(v.find("leaseId"), nullptr) << r.json;
      heights.insert(json::to_string(*v.find("pixelHeight")));
      leases.insert(v.find("leaseId")->as_string());
    }
  }
  // Equal values collapse in a set, so three entries mean that each image gave a height and a
  // lease of its own.
  EXPECT_EQ(heights.size(), widths.size());
  EXPECT_EQ(leases.size(), widths.size());
}

}  // namespace
}  // namespace sv::lib
