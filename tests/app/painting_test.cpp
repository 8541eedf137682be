#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "app/painting.hpp"
#include "platform/fixture.hpp"

namespace sv::app {
namespace {

using platform::testing_support::TempFolder;

constexpr const char* kCpu = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
constexpr const char* kGl = "GDK_GL";
constexpr const char* kDmaBuf = "WEBKIT_DISABLE_DMABUF_RENDERER";

// Gives the painting variables the values of a case and puts the test's own back.
class PaintingEnv {
 public:
  PaintingEnv() {
    for (const char* n : {kCpu, kGl, kDmaBuf}) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n);
    }
  }
  ~PaintingEnv() {
    for (const auto& [n, v] : saved_) {
      if (v) setenv(n.c_str(), v->c_str(), 1);
      else unsetenv(n.c_str());
    }
  }
  static std::optional<std::string> get(const char* n) {
    const char* v = std::getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Painting, ARenderNodeIsARenderDeviceOnly) {
  struct Case {
    std::vector<const char*> entries;
    bool render_node;
  };
  const Case cases[] = {{{}, false}, {{"card0"}, false}, {{"card0", "renderD128"}, true}, {{"renderD129"}, true}};
  for (const Case& c : cases) {
    TempFolder dri;
    for (const char* e : c.entries) std::ofstream(dri / e).put('\n');
    EXPECT_EQ(has_render_node(dri.path()), c.render_node) << c.entries.size() << " entries";
  }
  EXPECT_FALSE(has_render_node("/nonexistent-sv-dri"));
}

TEST(Painting, WithoutAGpuPaintsOnTheCpuWithoutGlKeepingTheUsersValues) {
  using Env = std::optional<std::string>;
  struct Case {
    bool render_node;
    bool automated;
    std::vector<Env> before;       // what the user set: CPU painting, GDK's GL, DMA-BUF renderer
    std::vector<std::string> set;  // what the program sets
    std::vector<Env> after;
  };
  const Case cases[] = {
      {true, false, {{}, {}, {}}, {}, {{}, {}, {}}},
      {true, false, {"0", "always", "0"}, {}, {"0", "always", "0"}},
      {false, false, {{}, {}, {}}, {kCpu, kGl, kDmaBuf}, {"1", "disable", "1"}},
      {false, false, {{}, "always", {}}, {kCpu, kDmaBuf}, {"1", "always", "1"}},
      {false, false, {"0", {}, "0"}, {kGl}, {"0", "disable", "0"}},
      {false, false, {"0", "", ""}, {}, {"0", "", ""}},
      // A driven window paints on the CPU but keeps GL for its compositor.
      {false, true, {{}, {}, {}}, {kCpu}, {"1", {}, {}}},
      {true, true, {{}, {}, {}}, {}, {{}, {}, {}}},
  };
  const char* names[] = {kCpu, kGl, kDmaBuf};
  for (const Case& c : cases) {
    PaintingEnv env;
    std::string label = std::string(c.render_node ? "render node" : "no render node") +
                        (c.automated ? ", driven" : "") + "; user set";
    for (size_t i = 0; i < 3; ++i) {
      if (c.before[i]) setenv(names[i], c.before[i]->c_str(), 1);
      label += ' ';
      label += c.before[i].value_or("-");
    }
    EXPECT_EQ(choose_painting(c.render_node, c.automated), c.set) << label;
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(PaintingEnv::get(names[i]), c.after[i]) << label << ": " << names[i];
  }
}

// Starts `sh` under `context` and answers the environment it started with.
std::string launched_environment(const TempFolder& dir, GAppLaunchContext* context) {
  std::string out = dir / "env.txt";
  std::string command = "/bin/sh -c 'env > " + out + ".part && mv " + out + ".part " + out + "'";
  GError* e = nullptr;
  GAppInfo* app = g_app_info_create_from_commandline(command.c_str(), "env", G_APP_INFO_CREATE_NONE, &e);
  EXPECT_NE(app, nullptr) << (e ? e->message : "");
  if (!app) return {};
  EXPECT_TRUE(g_app_info_launch(app, nullptr, context, &e)) << (e ? e->message : "");
  g_object_unref(app);
  if (e) g_error_free(e);
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(out);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      std::remove(out.c_str());
      return text.str();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the launched program wrote no environment";
  return {};
}

TEST(Painting, ProgramsTheShellOpensDoNotInheritItsOwnPaintingChoice) {
  PaintingEnv env;
  TempFolder dir;
  ASSERT_EQ(choose_painting(false, false), (std::vector<std::string>{kCpu, kGl, kDmaBuf}));
  setenv("SV_PAINTING_TEST_KEPT", "kept", 1);
  // Without the context a launched program inherits both (what the fixture sees).
  std::string plain = launched_environment(dir, nullptr);
  EXPECT_NE(plain.find("\nGDK_GL=disable\n"), std::string::npos);
  GAppLaunchContext* context = launch_context({kCpu, kGl, kDmaBuf});
  std::string opened = launched_environment(dir, context);
  g_object_unref(context);
  EXPECT_EQ(opened.find("GDK_GL="), std::string::npos) << opened;
  EXPECT_EQ(opened.find("WEBKIT_SKIA_ENABLE_CPU_RENDERING="), std::string::npos) << opened;
  EXPECT_EQ(opened.find("WEBKIT_DISABLE_DMABUF_RENDERER="), std::string::npos) << opened;
  EXPECT_NE(opened.find("\nSV_PAINTING_TEST_KEPT=kept\n"), std::string::npos) << opened;
  unsetenv("SV_PAINTING_TEST_KEPT");
}

}  // namespace
}  // namespace sv::app
