/*
 * Runs the model download against a local server whose behaviour is chosen by the first part of
 * the URL path, and checks the files left on disk, the progress events and the requests the server
 * logged. Data goes to a `.part` file beside the model, and the final name appears once the
 * content is complete and verified. Most tests call `run` and hand its result to
 * `expect_installed` or `expect_failed`. The fixture's bytes are the same as the server's, so a
 * resumed file can be compared byte for byte.
 */
#include "local_models/download.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>

#include <chrono>
#include <thread>

#include "local_models/server.hpp"
#include "platform/fs.hpp"
#include "platform/sha256.hpp"

namespace sv::local_models {
namespace {

using testing::fixture_bytes;
using testing::ModelServer;

// 3158073 bytes: three full MiB and a remainder, so the last progress event does not coincide with
// a step.
constexpr uint64_t kSize = (3u << 20) + 12345;

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = platform::make_temp_dir("download-test-");
    ASSERT_TRUE(d.ok());
    tmp_ = *d;
    dir_ = tmp_ + "/Models";
    ASSERT_TRUE(platform::mkdirs(env, dir_).ok());
    fixture_ = fixture_bytes(kSize);
    catalog_ = default_catalog();
    // Short, so that the case in which the server stops sending ends after about two seconds.
    catalog_.stall_seconds = 2;
    catalog_.rows[0].size_bytes = kSize;
  }
  void TearDown() override { (void)platform::remove_tree(env, tmp_); }

  // Changes the shared catalogue row and returns a reference to it, so a later call also changes
  // what an earlier one returned.
  const LocalModelSpec& model_spec(const std::string& base, const std::string& mode) {
    catalog_.rows[0].url = base + "/" + mode + "/ggml-small.bin";
    return catalog_.rows[0];
  }
  Result<std::string, std::string> run(const ModelServer& server, const std::string& mode, bool https = false) {
    // The recorded events are those of the latest run alone.
    events_.clear();
    return download_model(env, catalog_, model_spec(server.base(https), mode), dir_,
                          [this](const ModelDownloadProgress& p) { events_.push_back(p); });
  }
  std::string model() const { return dir_ + "/ggml-small.bin"; }
  std::string part() const { return dir_ + "/ggml-small.bin.part"; }
  // A missing file reads as a marker text, not as empty, so its size is not zero; check `exists`
  // first where that matters.
  std::string read(const std::string& path) const {
    auto r = platform::read_file(env, path, 1u << 30);
    return r ? *r : std::string("<missing>");
  }
  bool exists(const std::string& path) const { return env.stat(platform::kCwd, path, false).ok(); }
  // Writes a true prefix of the model. Other bytes would survive a resume and make the finished
  // file differ.
  void write_part(uint64_t n) const {
    ASSERT_TRUE(platform::write_file_atomic(env, part(), fixture_.substr(0, n), true).ok());
  }
  void expect_installed(const Result<std::string, std::string>& r) {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, model());
    // A plain truth test keeps a failure from printing megabytes of both files.
    EXPECT_TRUE(read(model()) == fixture_) << "installed file differs from the fixture";
    EXPECT_FALSE(exists(part()));
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back().downloadedBytes, kSize);
    EXPECT_EQ(events_.back().totalBytes, kSize);
    // Progress may repeat a value but must not go back within a run.
    for (size_t i = 1; i < events_.size(); ++i) EXPECT_LE(events_[i - 1].downloadedBytes, events_[i].downloadedBytes);
  }
  // Compares the start of the message, as the rest may hold system text or byte counts, and
  // requires that no model was installed.
  void expect_failed(const Result<std::string, std::string>& r, const std::string& prefix) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
    EXPECT_FALSE(exists(model()));
  }

  platform::Env& env = platform::default_env();
  std::string tmp_, dir_, fixture_;
  CatalogConfig catalog_;
  std::vector<ModelDownloadProgress> events_;
};

TEST_F(Download, FreshDownloadReportsProgress) {
  ModelServer server(kSize, tmp_ + "/log");
  ASSERT_GT(server.port(), 0);
  expect_installed(run(server, "ok"));
  EXPECT_EQ(server.requests(), std::vector<std::string>{"ok -"});
  EXPECT_EQ(events_.front().downloadedBytes, 0u);
  EXPECT_EQ(events_.front().totalBytes, kSize);
  EXPECT_EQ(events_.front().modelId, "whisper-small");
  // Steps at 1, 2 and 3 MiB with the start and the end make five; the bounds leave room for one
  // fewer or one more.
  EXPECT_GE(events_.size(), 4u);  // start, a step per MiB, the end
  EXPECT_LE(events_.size(), 6u);
  // Installed already: no request, no event.
  auto again = run(server, "ok");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Download, ResumeAndRestartCases) {
  ModelServer server(kSize, tmp_ + "/log");
  // Seven bytes past a MiB, so an offset rounded to a block would show up in the logged range.
  const uint64_t have = (1u << 20) + 7;
  const std::string range = "bytes=" + std::to_string(have) + "-";
  // Each case gives the partial file's size, the exact requests and the first count reported. With
  // `wrongstart` the answer to the ranged request is given up and a second request without a range
  // starts from 0. With `ignorerange` one request is enough, but the count still starts from 0,
  // because the old bytes are not kept.
  struct Case {
    const char* mode;
    uint64_t part;
    std::vector<std::string> requests;
    uint64_t first_event;  // downloadedBytes of the first event
  } cases[] = {
      {"ok", have, {std::string("ok ") + range}, have},
      {"wrongstart", have, {std::string("wrongstart ") + range, "wrongstart -"}, 0},
      {"ignorerange", have, {std::string("ignorerange ") + range}, 0},
      {"r416", kSize, {}, kSize},           // complete: verified and installed without a request
      {"ok", kSize + 10, {"ok -"}, 0},      // larger than the model: start again
      {"ok", 0, {"ok -"}, 0},               // an empty partial file sends no range
      {"nolength", 0, {"nolength -"}, 0},
  };
  for (const auto& c : cases) {
    // The model and the log are reset for each case: an installed model would end the run without
    // a request, and earlier log entries would spoil the exact comparison.
    SCOPED_TRACE(c.mode + std::string(" part ") + std::to_string(c.part));
    (void)env.unlink(platform::kCwd, model());
    ::truncate((tmp_ + "/log").c_str(), 0);
    if (c.part > kSize) {
      // The whole model followed by ten extra bytes. The good beginning does not save it; the size
      // alone makes the download start again.
      ASSERT_TRUE(platform::write_file_atomic(env, part(), fixture_ + std::string(c.part - kSize, 'x'), true).ok());
    } else {
      write_part(c.part);
    }
    expect_installed(run(server, c.mode));
    EXPECT_EQ(server.requests(), c.requests);
    EXPECT_EQ(events_.front().downloadedBytes, c.first_event);
    if (std::string(c.mode) == "ok" && c.part == have) {
      // The total is the full size even on a resume, where just 2109490 bytes remain to be
      // fetched.
      EXPECT_EQ(events_.front().totalBytes, kSize);
    }
  }
}

TEST_F(Download, FailureCases) {
  ModelServer server(kSize, tmp_ + "/log");
  // Two MiB, a valid partial file that an HTTP error must not cost the user.
  const uint64_t have = 2u << 20;
  struct Case {
    const char* mode;
    uint64_t part;
    const char* error;
    bool part_kept;  // untouched when true, gone when false
  } cases[] = {
      {"r416", have, "local_models: 下载失败 · HTTP 416 Range Not Satisfiable", true},
      {"nf", have, "local_models: 下载失败 · HTTP 404 Not Found", true},
      {"nf", 0, "local_models: 下载失败 · HTTP 404 Not Found", true},
      {"short", 0, "local_models: 下载不完整: 收到 ", false},
      {"chunkdrop", 0, "local_models: 读取数据流失败: ", true},
      {"stall", 0, "local_models: 读取数据流失败: ", true},
      {"redirect-http", 0, "local_models: 请求失败: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    (void)env.unlink(platform::kCwd, part());
    // With size 0 this still creates a file, so the cases also cover an empty partial file left
    // from before.
    write_part(c.part);
    std::string before = read(part());
    expect_failed(run(server, c.mode), c.error);
    if (c.part_kept && c.part > 0) {
      // Byte for byte: the body of an error answer must not have been appended to the model's
      // data.
      EXPECT_EQ(read(part()), before);
    } else if (!c.part_kept || c.part == 0) {
      EXPECT_TRUE(!exists(part()) || read(part()).size() > 0);  // an empty partial file is not left behind
    }
  }
}

TEST_F(Download, DroppedBodyResumesFromThePartialFile) {
  ModelServer server(kSize, tmp_ + "/log");
  expect_failed(run(server, "drop"), "local_models: 读取数据流失败: ");
  uint64_t kept = read(part()).size();
  // The server drops the connection after two fifths, 1263229 bytes by integer division. All of
  // them must have reached the disk, or the next run would fetch them again.
  EXPECT_EQ(kept, kSize * 2 / 5);
  EXPECT_EQ(read(part()), fixture_.substr(0, kept));
  expect_installed(run(server, "ok"));
  // The last log entry, as the dropped request stands before it.
  EXPECT_EQ(server.requests().back(), "ok bytes=" + std::to_string(kept) + "-");
}

TEST_F(Download, WrongDigestInstallsNothing) {
  ModelServer server(kSize, tmp_ + "/log");
  // The right length for a digest, but not the fixture's, so the transfer succeeds and the
  // verification fails.
  catalog_.rows[0].sha256 = std::string(64, '0');
  expect_failed(run(server, "ok"), "local_models: 校验失败: ");
  // The partial file has to go. At full size it would be verified again on the next run without a
  // request, and would fail each time.
  EXPECT_FALSE(exists(part()));
  catalog_.rows[0].sha256 = platform::sha256_hex(fixture_);
  expect_installed(run(server, "ok"));
}

TEST_F(Download, OneDownloadPerModelAtATime) {
  ModelServer server(kSize, tmp_ + "/log");
  // A `flock` lock belongs to the open file description, so this descriptor shuts out the one the
  // download opens, even within the same process.
  int fd = ::open(part().c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  expect_failed(run(server, "ok"), "local_models: 请求失败: ");
  // The lock is taken before the server is contacted, so a second download causes no traffic.
  EXPECT_TRUE(server.requests().empty());
  ::close(fd);
  // Closing the descriptor released the lock. The empty file it created remains and counts as no
  // partial download.
  expect_installed(run(server, "ok"));
}

TEST_F(Download, OverHttpsWithACertificateMadeNow) {
  auto tls = testing::make_certificate(tmp_);
  // The first of the two paths serves as the CA file below, so a missing certificate must stop the
  // test here.
  ASSERT_EQ(tls.size(), 2u) << "openssl could not make a certificate";
  ModelServer server(kSize, tmp_ + "/log", tls);
  ASSERT_GT(server.port(), 0);
  // Not trusted by the system store.
  expect_failed(run(server, "ok", true), "local_models: 请求失败: ");
  catalog_.ca_file = tls[0];
  expect_installed(run(server, "redirect-https", true));
  // The redirect was followed to the `ok` path, again without a range.
  EXPECT_EQ(server.requests().back(), "ok -");
  (void)env.unlink(platform::kCwd, model());
  // The CA file is still set, so this refusal is due to the redirect from HTTPS to plain HTTP. The
  // model had to be removed first, since an installed one would end the run before any request.
  expect_failed(run(server, "redirect-http", true), "local_models: 请求失败: ");
}

TEST_F(Download, KilledMidDownloadResumes) {
  ModelServer server(kSize, tmp_ + "/log");
  pid_t child = ::fork();
  // The child downloads with its own copy of the fixture and no progress callback. `_exit` keeps
  // it from running the parent's destructors and the rest of the tests.
  if (child == 0) {
    (void)download_model(env, catalog_, model_spec(server.base(), "slow"), dir_, nullptr);
    ::_exit(0);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  uint64_t seen = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    auto st = env.stat(platform::kCwd, part(), false);
    // Waits for more than a MiB on disk, so the kill falls in the middle of the transfer; the
    // deadline bounds the wait if nothing arrives.
    if (st && st->size > (1u << 20)) {
      seen = st->size;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_GT(seen, 0u) << "the child never wrote a MiB";
  // Read after the child has been reaped, when the file can no longer grow. It may be larger than
  // `seen`, as the child went on writing until the signal, so the range below uses this size.
  uint64_t kept = read(part()).size();
  // Makes sure the kill came before the end; otherwise there would be nothing left to resume.
  ASSERT_LT(kept, kSize);
  EXPECT_FALSE(exists(model()));
  // The lock ended with the child's process, so the new run can take over the partial file at
  // once.
  expect_installed(run(server, "ok"));
  EXPECT_EQ(server.requests().back(), "ok bytes=" + std::to_string(kept) + "-");
}

}  // namespace
}  // namespace sv::local_models
