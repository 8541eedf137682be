// The media commands and schemes through the real dispatcher and shared states:
// argument reading, the answers' JSON, the thumbnail scheme on a blocking
// worker, the custom video scheme's 404, and revocation through
// facet_vault_authority_revoke reaching the media service's hooks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>

#include "dispatch/scheme.hpp"
#include "images.hpp"
#include "json/json.hpp"
#include "lib/core.hpp"
#include "support.hpp"

namespace sv::facet_media {
namespace {

using namespace testing_support;

// Gives every test its own scratch directory, app and running core, with one vault already open. A
// fatal failure in SetUp keeps the test body from running, so tests can rely on core and session
// being set.
class MediaCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the core starts, so that XDG paths resolved from then on lie in the scratch
    // directory. The final 1 overwrites inherited values.
    setenv("XDG_DATA_HOME", (s / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (s / "cache").c_str(), 1);
    vault = s / "Vault";
    ASSERT_TRUE(platform::mkdirs(platform::default_env(), vault).ok());
    (void)app.allow_directory(vault, true);
    auto c = lib::start_core(app, platform::default_env());
    ASSERT_TRUE(c.ok()) << c.error();
    core = std::move(c).value();
    auto open = call("facet_vault_authority_open", "{\"vaultPath\":" + json::quote(vault) + "}");
    ASSERT_TRUE(open.ok) << open.json;
    session = json::parse(open.json)->find("authoritySessionId")->as_string();
  }

  // Runs one command to its answer: the responder fulfils a promise and get() waits for it,
  // whichever thread answers. The wait also keeps p alive, which is captured by reference. The
  // responder has to run exactly once: a second set_value throws, and none leaves the test
  // waiting.
  dispatch::Reply call(const std::string& name, const std::string& args) {
    dispatch::Call c;
    c.name = name;
    auto v = json::parse(args);
    EXPECT_TRUE(v.ok()) << args;
    c.payload.value = std::move(v).value();
    c.payload.value.canonicalize();
    std::promise<dispatch::Reply> p;
    auto f = p.get_future();
    c.responder = dispatch::Responder([&p](dispatch::Reply r) { p.set_value(std::move(r)); });
    core->dispatcher->handle(std::move(c));
    return f.get();
  }

  // Waits on a promise as call() does. The returned flag is checked apart from the response, which
  // comes through the callback.
  dispatch::SchemeResponse scheme(const std::string& name, const std::string& uri) {
    dispatch::SchemeRequest rq;
    rq.uri = uri;
    rq.window_label = "main";
    std::promise<dispatch::SchemeResponse> p;
    auto f = p.get_future();
    EXPECT_TRUE(core->dispatcher->serve_scheme(name, rq, [&p](dispatch::SchemeResponse r) { p.set_value(r); }));
    return f.get();
  }

  // rest holds JSON members without braces and must not be empty, because the comma before it is
  // fixed: "requestId":"x" becomes {"authoritySessionId":"...","requestId":"x"}.
  std::string with_session(const std::string& rest) {
    return "{\"authoritySessionId\":" + json::quote(session) + "," + rest + "}";
  }

  // Declared first and so destroyed last: core goes before app, and the directory after both.
  Scratch s;
  std::string vault, session;
  dispatch::App app;
  std::unique_ptr<lib::Core> core;
};

TEST_F(MediaCommands, HashThumbnailSchemeAndRevocation) {
  write_png(vault + "/a.png", 300, 200, 3);
  auto h = call("facet_media_hash", with_session("\"vaultRelativePath\":\"a.png\",\"requestId\":\"hash-request-0001\""));
  ASSERT_TRUE(h.ok) << h.json;
  auto hv = json::parse(h.json).value();
  std::string print = hv.find("sha256")->as_string();
  std::string obs = json::to_string(*hv.find("observationAfter"));
  std::string thumb_args = "\"runtimeEpoch\":\"epoch-0123456789abcdef\",\"assetId\":\"asset-0123456789abcdef\","
                           "\"vaultRelativePath\":\"a.png\",\"verifiedFingerprint\":" + json::quote(print) +
                           ",\"mimeType\":\"image/png\",\"targetPhysicalPixels\":256,";
  auto t = call("facet_media_thumbnail",
                with_session(thumb_args + "\"expectedObservation\":" + obs + ",\"requestId\":\"thumb-request-0001\""));
  ASSERT_TRUE(t.ok) << t.json;
  auto tv = json::parse(t.json).value();
  EXPECT_EQ(tv.find("cacheDisposition")->as_string(), "generated");
  // 300 by 200 fits the 256 square by its width, so pixelWidth is 256, while sourcePixelHeight
  // stays the file's own 200.
  EXPECT_EQ(tv.find("pixelWidth")->as_uint(), 256u);
  EXPECT_EQ(tv.find("sourcePixelHeight")->as_uint(), 200u);
  std::string url = tv.find("sourceUrl")->as_string();
  auto served = scheme("facet-thumbnail", url);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body.size(), tv.find("encodedByteLength")->as_uint());
  // A live thumbnail lease must not be reachable through the video scheme, even with the right id.
  EXPECT_EQ(scheme("facet-media", "http://facet-media.localhost/lease/" + tv.find("leaseId")->as_string()).status, 404);

  // Argument errors come from the dispatcher before the body runs.
  auto null_obs = call("facet_media_thumbnail", with_session(thumb_args + "\"expectedObservation\":null,"
                                                                          "\"requestId\":\"thumb-request-0002\""));
  EXPECT_FALSE(null_obs.ok);
  EXPECT_NE(null_obs.json.find("expectedObservation"), std::string::npos) << null_obs.json;

  auto lease_id = tv.find("leaseId")->as_string();
  auto rel = call("facet_media_thumbnail_release", with_session("\"leaseId\":" + json::quote(lease_id)));
  // Release leaves the lease in place. The 410 and the unknown disposition below appear after the
  // session is revoked.
  EXPECT_EQ(rel.json, "{\"disposition\":\"retained_until_authority_revoke\"}");
  auto revoke = call("facet_vault_authority_revoke", "{\"authoritySessionId\":" + json::quote(session) + "}");
  EXPECT_TRUE(revoke.ok) << revoke.json;
  EXPECT_EQ(scheme("facet-thumbnail", url).status, 410);
  EXPECT_EQ(call("facet_media_thumbnail_release", with_session("\"leaseId\":" + json::quote(lease_id))).json,
            "{\"disposition\":\"unknown\"}");
  auto after = call("facet_media_probe", with_session("\"vaultRelativePath\":\"a.png\",\"mimeType\":\"image/png\","
                                                      "\"requestId\":\"probe-request-0001\""));
  // Errors come back as a bare JSON string, so the quotes are part of the compared text.
  EXPECT_EQ(after.json, "\"FACET_VAULT_AUTHORITY_REVOKED\"");
}

TEST_F(MediaCommands, VideoAcquireAnswersALoopbackAddressAndCancelAnswersADisposition) {
  // A thousand x bytes are no playable video, yet the acquire succeeds, and byteLength is the
  // plain file size.
  write_bytes(vault + "/clip.mp4", std::string(1000, 'x'));
  auto h = call("facet_media_hash", with_session("\"vaultRelativePath\":\"clip.mp4\",\"requestId\":\"hash-request-0002\""));
  auto hv = json::parse(h.json).value();
  auto v = call("facet_media_viewer_video_acquire",
                with_session("\"runtimeEpoch\":\"epoch-0123456789abcdef\",\"assetId\":\"asset-0123456789abcdef\","
                             "\"vaultRelativePath\":\"clip.mp4\",\"verifiedFingerprint\":" +
                             json::quote(hv.find("sha256")->as_string()) + ",\"expectedObservation\":" +
                             json::to_string(*hv.find("observationAfter")) +
                             ",\"mimeType\":\"video/mp4\",\"requestId\":\"video-request-0001\""));
  ASSERT_TRUE(v.ok) << v.json;
  auto vv = json::parse(v.json).value();
  // rfind from position 0 is a prefix test, and it leaves the port number open.
  EXPECT_EQ(vv.find("sourceUrl")->as_string().rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(vv.find("byteLength")->as_uint(), 1000u);
  auto c = call("facet_media_cancel", with_session("\"requestId\":\"never-seen-request\""));
  // An id that no request has used still answers signalled, so the answer does not show that
  // something was running.
  EXPECT_EQ(c.json, "{\"disposition\":\"signalled\"}");
  auto bad = call("facet_media_cancel", with_session("\"requestId\":\"short\""));
  // The id above was just as unknown but accepted, so this refusal rests on the form of the id.
  EXPECT_EQ(bad.json, "\"FACET_MEDIA_INVALID_REQUEST\"");
}

}  // namespace
}  // namespace sv::facet_media
