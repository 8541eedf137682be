// Figures of project members, audio saves and speech-model downloads, printed in
// one run:
//  - member hashing (fingerprint of one large file) in MB/s beside `sha256sum`;
//  - the expected-hash resolution walk over a Vault of 50,000 entries;
//  - one 16 MiB audio save for the assistant (Base64 decode, sniff, stage,
//    read-back hash, publication);
//  - a 200 MiB download from the loopback stand-in beside `curl -o` from the
//    same server (ours includes the fsync and the rename that install the model).
// SV_BENCH_SHA_MIB sets the hashed file's size (default 1024), SV_BENCH_DOWNLOAD_MIB
// the download (default 200), SV_BENCH_DIR the scratch folder (default $TMPDIR).
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio_local/save.hpp"
#include "local_models/download.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "project_member_identity/members.hpp"
#include "project_member_identity/resolve.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using sv::platform::Env;

// Measured on the steady clock, which a change of the system time does not move.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Only an unset or empty variable gives the fallback; a value of "0" is taken as zero.
size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

// The time includes starting the shell. A command that exits with anything but 0 gives -1, which
// callers must test for before dividing.
double timed_shell(const std::string& cmd) {
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) return -1;
  return seconds_since(t0);
}

// Hashes the file twice through fingerprint_member and times the second pass, so sha256sum, which
// follows, also reads a file that has been read before.
void bench_member_hash(Env& env, const std::string& vault) {
  const size_t mib = env_size("SV_BENCH_SHA_MIB", 1024);
  const std::string file = vault + "/big.bin";
  {
    auto fd = sv::platform::create_exclusive(env, file);
    std::string chunk(1 << 20, '\0');
    sv::platform::fill_random(chunk.data(), chunk.size());
    // If the file could not be created the loop does not run. A failed write leaves the function
    // without printing a figure.
    for (size_t i = 0; fd && i < mib; ++i) {
      chunk[i % chunk.size()] = static_cast<char>(i);
      if (!env.write_all(fd->get(), chunk.data(), chunk.size())) return;
    }
  }
  // The callback accepts one path, the Vault exactly as spelled here; another spelling of the same
  // folder would be refused.
  auto scope = [&](const std::string& p) { return p == vault; };
  std::atomic<bool> cancel{false};
  (void)sv::project_member_identity::fingerprint_member(env, vault, "big.bin", scope, cancel);  // warm the cache
  auto t0 = Clock::now();
  auto ours = sv::project_member_identity::fingerprint_member(env, vault, "big.bin", scope, cancel);
  double ours_s = seconds_since(t0);
  double theirs_s = timed_shell("sha256sum '" + file + "' > /dev/null");
  // The size is in MiB but the rate is in MB of a million bytes: 1024 MiB is 1073.7 MB.
  double mb = static_cast<double>(mib) * 1048576.0 / 1e6;
  std::printf("member hash: %zu MiB, %.0f MB/s (%s); sha256sum %.0f MB/s; ratio %.2f\n", mib, mb / ours_s,
              ours ? "ok" : "failed", theirs_s > 0 ? mb / theirs_s : 0.0, theirs_s > 0 ? ours_s / theirs_s : 0.0);
  (void)env.unlink(sv::platform::kCwd, file);
}

// The walk runs twice and the second is timed, so the figure is for folders whose entries have
// been read shortly before.
void bench_walk(Env& env, const std::string& vault) {
  // 50 folders of 999 files: 50 + 49,950 = 50,000 listed entries, the bound.
  for (int d = 0; d < 50; ++d) {
    std::string dir = vault + "/d" + std::to_string(d);
    (void)env.mkdir(sv::platform::kCwd, dir, 0755);
    for (int f = 0; f < 999; ++f) {
      // The files are created and left empty, since the listing is what is being measured.
      sv::platform::OpenFlags fl;
      fl.mode = sv::platform::OpenMode::WriteOnly;
      fl.create = true;
      (void)env.open(sv::platform::kCwd, dir + "/" + std::to_string(f) + ".md", fl);
    }
  }
  // The expected hash is the letter a 64 times, which is not the SHA-256 of empty content, so none
  // of the files made here has it.
  std::vector<sv::ProjectMemberHashExpectation> e{{"k", std::string(64, 'a'), uint64_t{7}}};
  std::atomic<bool> cancel{false};
  (void)sv::project_member_identity::resolve_member_hashes(env, vault, e, cancel);
  auto t0 = Clock::now();
  auto r = sv::project_member_identity::resolve_member_hashes(env, vault, e, cancel);
  std::printf("resolution walk: 50,000 entries in %.1f ms (%s)\n", seconds_since(t0) * 1e3, r ? "ok" : "failed");
}

std::string base64(const std::string& in) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL,
  // hence the + 1. For 16 MiB that is 22,369,624 characters and the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  // The returned length leaves out the NUL, so this trims it. The input length is passed as an
  // int, so in must stay below 2 GiB.
  out.resize(static_cast<size_t>(n));
  return out;
}

void bench_audio_save(Env& env, const std::string& vault) {
  std::string bytes(16u << 20, '\0');
  sv::platform::fill_random(bytes.data(), bytes.size());
  // The first bytes become an MPEG audio frame header, so that the content agrees with the mp3
  // type declared below; random bytes would rarely do so. The rest stays random.
  bytes[0] = '\xff';
  bytes[1] = '\xfb';
  bytes[2] = '\x90';
  bytes[3] = '\x64';
  sv::SaveAudioRequest req;
  // The size given is that of the decoded audio, 16,777,216 bytes, not of the longer Base64 text.
  // The encoding is done here, before the clock starts.
  req.source = sv::EncodedAudio{base64(bytes), "mp3", "audio/mpeg", bytes.size()};
  req.display_title = "Benchmark episode";
  req.conflict_policy = "create_unique";
  req.vault_context = sv::SaveAudioVaultContext{"master", "public"};
  auto t0 = Clock::now();
  auto r = sv::audio_local::save_audio_to_vault(env, req, vault, vault, {});
  std::printf("audio save: 16 MiB MP3 in %.1f ms (%s)\n", seconds_since(t0) * 1e3, r ? "ok" : r.error().message.c_str());
}

// Starts the Python server as a child, learns its port from the first line it prints, then fetches
// the same URL with download_model and with curl. The server is killed and reaped at the end.
void bench_download(Env& env, const std::string& dir) {
  // The variable counts MiB and the shift makes bytes: 200 becomes 209,715,200.
  const uint64_t size = env_size("SV_BENCH_DOWNLOAD_MIB", 200) << 20;
  int out[2];
  if (::pipe(out) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    // In the child, standard output is now the pipe. _exit is reached only when python3 cannot be
    // started; the pipe then closes with nothing written and the parent sees an empty port.
    std::string sz = std::to_string(size);
    ::execlp("python3", "python3", SV_MODEL_SERVER, "--size", sz.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The read waits until the server has printed its line, so no request goes out too early. The
  // parent's write end has to be closed by now, or a server that died would never show as end of
  // file.
  std::string port;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') port += c;
  ::close(out[0]);
  if (port.empty()) {
    std::printf("download: the loopback server did not start\n");
    return;
  }
  std::string url = "http://127.0.0.1:" + port + "/ok/ggml-small.bin";
  // A local copy of the catalog: its first row is pointed at the loopback server, with the size
  // the server was told to send, so the two must be changed together.
  sv::local_models::CatalogConfig cat = sv::local_models::default_catalog();
  cat.rows[0].size_bytes = size;
  cat.rows[0].url = url;
  std::string models = dir + "/Models";
  (void)sv::platform::mkdirs(env, models);
  auto t0 = Clock::now();
  auto r = sv::local_models::download_model(env, cat, cat.rows[0], models, nullptr);
  double ours_s = seconds_since(t0);
  double curl_s = timed_shell("curl -s -o '" + dir + "/curl.bin' '" + url + "'");
  double mb = static_cast<double>(size) / 1e6;
  // When curl fails its seconds print as -1.00, while its rate and the ratio print as 0.
  std::printf("download: %llu MiB in %.2f s, %.0f MB/s (%s); curl -o %.2f s, %.0f MB/s; ratio %.2f\n",
              static_cast<unsigned long long>(size >> 20), ours_s, mb / ours_s, r ? "ok" : r.error().c_str(), curl_s,
              curl_s > 0 ? mb / curl_s : 0.0, curl_s > 0 ? ours_s / curl_s : 0.0);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main() {
  Env& env = sv::platform::default_env();
  const char* base = std::getenv("SV_BENCH_DIR");
  auto dir = sv::platform::make_temp_dir("members-audio-bench-", base ? base : "");
  if (!dir) {
    std::printf("cannot make a scratch folder\n");
    return 1;
  }
  char* real = ::realpath(dir->c_str(), nullptr);
  std::string root = real;
  std::free(real);
  std::string vault = root + "/Vault";
  (void)sv::platform::mkdirs(env, vault);
  // The order matters, as the runs share one Vault. The big file is removed before the walk, and
  // the audio is saved only after it, so the walk meets exactly the 50,000 entries it makes.
  bench_member_hash(env, vault);
  bench_walk(env, vault);
  bench_audio_save(env, vault);
  // Takes the scratch root, so the models folder and curl's file lie beside the Vault, not in it.
  bench_download(env, root);
  (void)sv::platform::remove_tree(env, root);
  return 0;
}
