// Self-update from the signed release feed: the feed ("latest.json") names the
// newest version and, per target, the artifact's URL and its minisign signature.
// The feed and the artifact are fetched over https only; the artifact is written
// to a private folder, verified there against the configured public key (key id,
// "Ed" or prehashed "ED" signature, and the trusted comment's global signature),
// and only then installed by an atomic replace of the program file. The feed itself
// is not signed, so what it says is only taken when the signed trusted comment says
// the same: the comment names the release's version, target and file
// ("timestamp:... file:NAME version:X.Y.Z target:linux-x86_64"), and each must match
// the feed, this machine's target and the artifact's address. A version not newer
// than the running one is never installed, and the artifact must be an executable of
// this machine before it replaces anything. Nothing restarts the program.
// Updater keeps the update found by the last check behind its own mutex; check and
// download_and_install block (network), so call them from a worker thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.hpp"
#include "platform/result.hpp"

namespace sv::app {

struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 of the data
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

// The public key as configured: Base64 of the two-line key file (comment, key
// line), or the key line itself.
Result<MinisignKey, std::string> parse_minisign_public_key(std::string_view configured);
// A signature file's text ("untrusted comment", signature line, "trusted
// comment", global signature line), or Base64 of that text.
Result<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);
// Every error text contains "signature" (or "minisign"), which the interface
// classifies as a refusal that is never retried.
Result<void, std::string> minisign_verify(const MinisignKey& key, const MinisignSignature& sig, std::string_view data);

// The release fields of a trusted comment: blank-separated "key:value" words.
struct ReleaseClaim {
  std::string version, target, file;
};
Result<ReleaseClaim, std::string> parse_release_claim(std::string_view trusted_comment);

// Whether `bytes` start as an ELF executable (or position-independent executable)
// for `arch` ("x86_64", "aarch64") of a 64-bit little-endian Linux machine.
bool is_program_for(std::string_view bytes, std::string_view arch);

// -1, 0, 1 like strcmp for "MAJOR.MINOR.PATCH[-pre]" (an optional leading "v");
// nullopt when either is not such a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

struct UpdateManifest {
  std::string version;
  std::string notes;     // empty when the feed has none
  std::string pub_date;  // empty when the feed has none
  std::string url;
  std::string signature;
};

// Reads "latest.json" for `target` ("linux-x86_64"); refuses a non-https URL.
Result<UpdateManifest, std::string> parse_update_manifest(std::string_view json_text, std::string_view target);

// The machine this program was built for, as release files and the feed name it.
#if defined(__aarch64__)
inline constexpr const char* kBuildArch = "aarch64";
#elif defined(__x86_64__)
inline constexpr const char* kBuildArch = "x86_64";
#else
inline constexpr const char* kBuildArch = "unknown";  // no release is made for it: the feed has no entry
#endif

struct UpdaterConfig {
  std::string endpoint;         // URL template with "{{target}}", "{{arch}}", "{{current_version}}"
  std::string pubkey;           // empty: this build has no update channel
  std::string ca_file;          // an extra trusted certificate bundle (tests); empty: the system's
  std::string install_path;     // the program file an update replaces
  std::string work_dir;         // where private download folders are made
  std::string current_version;  // the running program's version
  std::string target = "linux";
  std::string arch = kBuildArch;
};

// The build's own settings: its feed, its release key, the system's certificates
// and the running executable as the file an update replaces. Nothing outside the
// build (no environment variable) can change which key a release must be signed with.
UpdaterConfig updater_config(const std::string& work_dir);

struct DownloadProgress {
  enum Kind { Started, Progress, Finished } kind;
  uint64_t value = 0;  // Started: content length (0 unknown); Progress: bytes in this chunk
};

class Updater {
 public:
  Updater(platform::Env& env, UpdaterConfig config) : env_(env), config_(std::move(config)) {}

  // The newer update the feed offers, or nullopt (also for a build without a key).
  Result<std::optional<UpdateManifest>, std::string> check();
  // Downloads, verifies and installs the update of the last check.
  Result<void, std::string> download_and_install(const std::function<void(const DownloadProgress&)>& progress);

  const UpdaterConfig& config() const { return config_; }

 private:
  platform::Env& env_;
  const UpdaterConfig config_;
  std::mutex mu_;
  std::optional<UpdateManifest> pending_;
};

}  // namespace sv::app
