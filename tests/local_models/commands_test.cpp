// The speech-model commands through the headless host, with the catalogue's
// configuration pointing at the loopback stand-in.
#include <gtest/gtest.h>

#include "local_models/server.hpp"
#include "platform/fs.hpp"
#include "support/invoke_host.hpp"

namespace sv::local_models {
namespace {

class ModelCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = platform::make_temp_dir("model-commands-");
    ASSERT_TRUE(d.ok());
    tmp_ = *d;
    // The folder the host uses when its data home is `tmp_/xdg`; the tests put the configuration
    // there and look there for the models.
    data_ = tmp_ + "/xdg/io.sarvoketra.app";
  }
  void TearDown() override { (void)platform::remove_tree(env, tmp_); }
  // Sends one request per line and returns the output lines. With `events` on, event lines are
  // mixed in with the answers, so the caller has to separate them before counting.
  std::vector<std::string> invoke(const std::vector<std::string>& lines, bool events = false) {
    testing_support::InvokeOptions opts;
    opts.data_home = tmp_ + "/xdg";
    if (events) opts.extra_flags = "--events";
    return testing_support::run_invoke(lines, opts, tmp_);
  }
  // `args` is spliced in as raw JSON and must already be valid; nothing is escaped.
  static std::string call(const std::string& cmd, const std::string& args = "{}") {
    return R"({"cmd":")" + cmd + R"(","args":)" + args + "}";
  }

  platform::Env& env = platform::default_env();
  std::string tmp_, data_;
};

TEST_F(ModelCommands, UnknownIdIsRefusedBeforeTheModelsFolderExists) {
  auto r = invoke({call("local_models_delete", R"({"modelId":"whisper-medium"})"),
                   call("local_models_download", R"({"modelId":"whisper-medium"})")});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], R"({"err":"local_models: 未知模型 id: whisper-medium"})");
  EXPECT_EQ(r[1], R"({"err":"local_models: 未知模型 id: whisper-medium"})");
  // The id is checked first, so a mistyped one leaves no empty folder behind.
  EXPECT_FALSE(env.stat(platform::kCwd, data_ + "/Models").ok());
}

TEST_F(ModelCommands, DownloadListDelete) {
  // Between one and two MiB, so exactly one progress step, at 1048576 bytes, falls between start
  // and end.
  const uint64_t size = 1500000;
  testing::ModelServer server(size, tmp_ + "/log");
  // The configuration has to be in place before the host runs, so the test makes the data folder
  // itself.
  ASSERT_TRUE(platform::mkdirs(env, data_).ok());
  // The `/ok` at the end of the endpoint becomes the first part of the model's path, which selects
  // the server's behaviour. The size is overridden to match what the server sends.
  ASSERT_TRUE(platform::write_file_atomic(env, data_ + "/local-models.json",
                                          R"({"endpoint":")" + server.base() + R"(/ok","models":{"whisper-small":{"sizeBytes":)" +
                                              std::to_string(size) + "}}}",
                                          true)
                  .ok());
  std::string model = data_ + "/Models/ggml-small.bin";
  auto lines = invoke({call("local_models_download", R"({"modelId":"whisper-small"})"), call("local_models_list"),
                       call("local_models_delete", R"({"modelId":"whisper-small"})"), call("local_models_list")},
                      true);
  // The download's progress events come before its answer: the start, one step (1 MiB), the end.
  std::vector<std::string> events, r;
  // Sorts each line by its opening key and keeps the order within both groups.
  for (auto& l : lines) (l.rfind(R"({"event":)", 0) == 0 ? events : r).push_back(l);
  const std::string ev = R"({"event":"local-model:progress","payload":{"modelId":"whisper-small","downloadedBytes":)";
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], ev + R"(0,"totalBytes":1500000}})");
  // Just the prefix is compared: the step is reported once a MiB has been passed, and the exact
  // count depends on how the data was split in transit.
  EXPECT_EQ(events[1].rfind(ev, 0), 0u) << events[1];
  EXPECT_EQ(events[2], ev + R"(1500000,"totalBytes":1500000}})");
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], R"({"ok":")" + model + R"("})");
  EXPECT_NE(r[1].find(R"("installed":true,"installedBytes":1500000,"partialBytes":null)"), std::string::npos) << r[1];
  EXPECT_EQ(r[2], R"({"ok":null})");
  EXPECT_NE(r[3].find(R"("sizeBytes":1500000,"installed":false)"), std::string::npos) << r[3];
  // One request in all, and the dash means it carried no range. Listing and deleting do not reach
  // the server.
  EXPECT_EQ(server.requests(), std::vector<std::string>{"ok -"});
}

}  // namespace
}  // namespace sv::local_models
