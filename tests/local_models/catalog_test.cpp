/*
 * Checks how the files in a models folder and an optional configuration file become the model
 * list, and how lookup, deletion and folder creation report failure. Each fixture test works in
 * its own temporary folder, which stands for the application's data folder, with the models folder
 * below it. The tests put small files there under the names the catalogue expects and list again
 * after each change, because a list is a snapshot. Configuration is read from the data folder
 * itself, not from the models folder.
 */
#include "local_models/catalog.hpp"

#include <gtest/gtest.h>

#include "local_models/download.hpp"
#include "platform/fs.hpp"

namespace sv::local_models {
namespace {

class Catalog : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = platform::make_temp_dir("models-test-");
    ASSERT_TRUE(d.ok());
    tmp_ = *d;
    // The data folder is passed as a result, so that a failure to find it can be handed in as
    // well; `ModelsFolderErrors` uses that.
    auto dir = models_dir(env, Result<std::string, std::string>(tmp_));
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
  }
  void TearDown() override { (void)platform::remove_tree(env, tmp_); }
  // Only the length matters to these tests, so the content is filler. A failed assertion here ends
  // this helper, not the calling test.
  void write(const std::string& name, size_t n) {
    ASSERT_TRUE(platform::write_file_atomic(env, dir_ + "/" + name, std::string(n, 'm'), true).ok());
  }

  platform::Env& env = platform::default_env();
  std::string tmp_, dir_;
};

TEST_F(Catalog, EmptyFolderListsBothModels) {
  auto list = list_models(env, default_catalog(), dir_);
  // Compares the whole text, which pins the key order, the nulls for absent sizes and the built-in
  // catalogue; a change to any of them has to be made here too.
  EXPECT_EQ(records::to_json(list),
            "[{\"id\":\"whisper-small\",\"family\":\"transcription\",\"label\":\"Small\",\"sizeBytes\":487601967,"
            "\"installed\":false,\"installedBytes\":null,\"partialBytes\":null,\"desktopOnly\":false,"
            "\"recommended\":true},"
            "{\"id\":\"whisper-large-v3-turbo\",\"family\":\"transcription\",\"label\":\"Large v3 Turbo\","
            "\"sizeBytes\":1624555275,\"installed\":false,\"installedBytes\":null,\"partialBytes\":null,"
            "\"desktopOnly\":false,\"recommended\":false}]");
}

TEST_F(Catalog, InstalledAndPartialStates) {
  write("ggml-small.bin", 10);
  write("ggml-small.bin.part", 5);  // not reported beside an installed model
  write("ggml-large-v3-turbo.bin.part", 0);
  auto list = list_models(env, default_catalog(), dir_);
  EXPECT_TRUE(list[0].installed);
  // The size comes from the file. Ten bytes count as installed although the catalogue gives
  // 487601967 for this model.
  EXPECT_EQ(list[0].installedBytes, 10u);
  EXPECT_FALSE(list[0].partialBytes.has_value());
  EXPECT_FALSE(list[1].partialBytes.has_value());  // a zero-byte partial file is no partial download
  write("ggml-large-v3-turbo.bin.part", 7);
  EXPECT_EQ(list_models(env, default_catalog(), dir_)[1].partialBytes, 7u);
}

TEST_F(Catalog, LookupAndDelete) {
  // Kept in a variable because the lookup yields a pointer, dereferenced twice below, and the
  // catalogue must outlive it.
  auto cat = default_catalog();
  auto unknown = find_model(cat, "whisper-medium");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "local_models: 未知模型 id: whisper-medium");
  auto small = find_model(cat, "whisper-small");
  ASSERT_TRUE(small.ok());
  // Deleting is idempotent: with neither file present it still succeeds.
  EXPECT_TRUE(delete_model(env, **small, dir_).ok());  // never downloaded
  write("ggml-small.bin", 3);
  write("ggml-small.bin.part", 3);
  EXPECT_TRUE(delete_model(env, **small, dir_).ok());
  EXPECT_FALSE(list_models(env, cat, dir_)[0].installed);
  // Looked up on disk, since `installed` would be false even if the partial file had stayed
  // behind.
  EXPECT_FALSE(env.stat(platform::kCwd, dir_ + "/ggml-small.bin.part").ok());
}

TEST_F(Catalog, ModelsFolderErrors) {
  // The caller's error is passed on behind a prefix, and no folder is attempted.
  auto no_data = models_dir(env, Result<std::string, std::string>(fail(std::string("HOME is not set"))));
  EXPECT_EQ(no_data.error(), "local_models: 解析 app_data_dir 失败: HOME is not set");
  // A regular file where a parent directory is needed makes the creation of `blocker/Models` fail.
  write("blocker", 1);
  auto blocked = models_dir(env, Result<std::string, std::string>(dir_ + "/blocker"));
  ASSERT_FALSE(blocked.ok());
  // `rfind` with position 0 tests for a prefix; the system's own error text follows and is left
  // open.
  EXPECT_EQ(blocked.error().rfind("local_models: mkdir \"" + dir_ + "/blocker/Models\" 失败: ", 0), 0u) << blocked.error();
}

TEST_F(Catalog, ConfigurationOverlaysTheDefaults) {
  // No configuration file exists yet, which is no error: the defaults apply.
  auto plain = load_catalog(env, tmp_);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->rows[0].url, std::string(kDefaultEndpoint) + "/ggml-small.bin");
  std::string digest(64, 'a');
  // The endpoint ends in a slash, and the URLs below must not contain a double one.
  ASSERT_TRUE(platform::write_file_atomic(env, tmp_ + "/local-models.json",
                                          "{\"endpoint\":\"https://mirror.example/models/\",\"caFile\":\"/ca.pem\","
                                          "\"stallSeconds\":5,\"models\":{\"whisper-small\":{\"sha256\":\"" +
                                              digest + "\",\"sizeBytes\":42}}}",
                                          true)
                  .ok());
  auto c = load_catalog(env, tmp_);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->rows[0].url, "https://mirror.example/models/ggml-small.bin");
  // The endpoint applies to both rows, while the digest and size apply just to the model named
  // under `models`.
  EXPECT_EQ(c->rows[1].url, "https://mirror.example/models/ggml-large-v3-turbo.bin");
  EXPECT_EQ(c->rows[0].sha256, digest);
  EXPECT_EQ(c->rows[0].size_bytes, 42u);
  EXPECT_EQ(c->ca_file, "/ca.pem");
  EXPECT_EQ(c->stall_seconds, 5);
  // In order: broken JSON, a top level that is no object, a wrong type, an unknown model id, a
  // malformed digest and a zero stall time. Each fails the whole load instead of falling back to
  // the defaults.
  for (const char* bad : {"{", "[]", "{\"endpoint\":3}", "{\"models\":{\"whisper-tiny\":{}}}",
                          "{\"models\":{\"whisper-small\":{\"sha256\":\"ABC\"}}}", "{\"stallSeconds\":0}"}) {
    ASSERT_TRUE(platform::write_file_atomic(env, tmp_ + "/local-models.json", bad, true).ok());
    auto r = load_catalog(env, tmp_);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().rfind("local_models: 读取配置 ", 0), 0u) << r.error();
  }
}

TEST(LocalModelsStatus, ReasonPhrases) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(416), "416 Range Not Satisfiable");
  // A code without a known phrase still gives a text, so an error message can always be formed
  // from it.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace sv::local_models
