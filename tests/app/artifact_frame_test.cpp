#include "app/artifact_frame.hpp"

#include <gtest/gtest.h>

namespace sv::app {
namespace {

dispatch::SchemeResponse get(const std::string& uri) {
  dispatch::SchemeRequest rq;
  rq.uri = uri;
  return serve_artifact_frame(rq);
}

TEST(ArtifactFrame, OriginsAreValidatedBeforeTheyReachThePolicy) {
  struct Case {
    const char* text;
    const char* origin;
  } cases[] = {
      {"https://Fonts.Example.com", "https://fonts.example.com"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://a.example; script-src *", nullptr},
      {"https://a.example/path", nullptr},
      {"javascript:alert(1)", nullptr},
      {"https://", nullptr},
      {"https://a.example:99999x", nullptr},
      {"https://a.example 'unsafe-hashes'", nullptr},
  };
  for (const auto& c : cases) {
    auto o = artifact_origin(c.text);
    if (c.origin) EXPECT_EQ(o.value_or("(none)"), c.origin) << c.text;
    else EXPECT_FALSE(o) << c.text;
  }
}

TEST(ArtifactFrame, ServesTheLoaderUnderTheIsolationPolicy) {
  auto r = get("artifact://frame/");
  ASSERT_EQ(r.status, 200);
  const std::string* csp = r.header("Content-Security-Policy");
  ASSERT_TRUE(csp);
  EXPECT_NE(csp->find("default-src 'none'"), std::string::npos);
  EXPECT_NE(csp->find("connect-src 'none'"), std::string::npos);
  EXPECT_NE(csp->find("frame-src 'self'; object-src 'none'"), std::string::npos);
  EXPECT_NE(r.body.find("e.source!==window.parent"), std::string::npos);

  auto probe = get("artifact://frame/?o=https%3A%2F%2Ffonts.example&probe=1");
  ASSERT_EQ(probe.status, 200);
  EXPECT_NE(probe.header("Content-Security-Policy")->find("connect-src https://fonts.example"), std::string::npos);
  EXPECT_NE(probe.header("Content-Security-Policy")->find("frame-src data: blob: 'self' https://fonts.example"), std::string::npos);

  EXPECT_EQ(get("artifact://frame/?o=https%3A%2F%2Fa.example%3B%20script-src%20*").status, 400);
  EXPECT_EQ(get("artifact://frame/other").status, 404);
  EXPECT_EQ(get("artifact://elsewhere/").status, 404);
}

TEST(ArtifactFrame, NavigationsStayOnTheApplicationAndItsFrames) {
  (void)get("artifact://frame/?o=https%3A%2F%2Fembed.example");
  struct Case {
    const char* uri;
    bool admitted;
  } cases[] = {
      {"app://main/index.html", true},
      {"artifact://frame/?probe=1", true},
      {"about:blank", true},
      {"about:srcdoc", true},
      {"data:text/html,<p>x</p>", true},
      {"blob:app://main/2b4f", true},
      {"https://embed.example/watch?v=1", true},  // an origin an artifact frame was served with
      {"HTTPS://Embed.Example", true},
      {"https://embed.example.evil/x", false},
      {"https://embed.example:444/x", false},
      {"http://127.0.0.1:8917/nav", false},
      {"file:///etc/passwd", false},
      {"app://mainx/index.html", false},
      {"about:blankx", false},
      {"asset://localhost/%2Fhome%2Fa.png", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_navigation_admitted(c.uri), c.admitted) << c.uri;
}

TEST(ArtifactFrame, FramedServicesAreAdmittedByTheirExactOrigins) {
  struct HostCase {
    const char* setting;
    const char* origin;
  } hosts[] = {
      {"gamma.app", "https://gamma.app"},
      {"Localhost:8443", "https://localhost:8443"},
      {"gamma.app/embed", nullptr},
      {"gamma.app; frame-src *", nullptr},
      {"user@gamma.app", nullptr},
      {"https://gamma.app", nullptr},
      {"gamma.app:0", nullptr},
      {"gamma.app:70000", nullptr},
      {"gamma..app", nullptr},
      {"gamma.app.", nullptr},
      {"*.gamma.app", nullptr},
      {"", nullptr},
  };
  for (const auto& c : hosts) {
    auto o = service_frame_origin(c.setting);
    if (c.origin) EXPECT_EQ(o.value_or("(none)"), c.origin) << c.setting;
    else EXPECT_FALSE(o) << c.setting << " gave " << o.value_or("");
  }

  admit_service_frame_origins({*service_frame_origin("localhost:8443"), *service_frame_origin("www.youtube-nocookie.com")});
  struct Case {
    const char* uri;
    bool admitted;
  } cases[] = {
      {"https://localhost:8443/embed/abc", true},
      {"https://LOCALHOST:8443/embed/abc", true},
      {"https://localhost:8443", true},
      {"http://localhost:8443/embed/abc", false},
      {"https://localhost:8444/embed/abc", false},
      {"https://localhost/embed/abc", false},
      {"https://docs.localhost:8443/x", false},
      {"https://localhost:8443@evil.example/x", false},
      {"https://localhost:8443.evil.example/x", false},
      {"https://www.youtube-nocookie.com/embed/abcdefghijk?enablejsapi=1", true},
      {"https://youtube-nocookie.com/embed/abcdefghijk", false},
      {"https://www.youtube.com/embed/abcdefghijk", false},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_navigation_admitted(c.uri), c.admitted) << c.uri;
  admit_service_frame_origins({});
  EXPECT_FALSE(frame_navigation_admitted("https://localhost:8443/embed/abc"));
}

}  // namespace
}  // namespace sv::app
