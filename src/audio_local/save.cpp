/*
 * Turns one save request into a verified audio file inside the Vault's managed folder. Checks on
 * the request and the decoding happen in memory first; the shared lock is taken only for the steps
 * that touch the managed folder. From there the bytes go into a staging file, are read back and
 * hashed, and receive their final name by a rename that does not replace. The first error ends the
 * save and becomes its answer, and the staging name is removed on the way out.
 */
#include "audio_local/save.hpp"

#include <cerrno>
#include <mutex>

#include "audio_local/payload.hpp"
#include "facet_foundation/paths.hpp"
#include "filesystem_durability/durable_rename.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "platform/sha256.hpp"

namespace sv::audio_local {

namespace {

using platform::Env;
using platform::FileType;

// Refusals come in three kinds: `invalid` for input that cannot be accepted, `adapter` for file
// work that fails, and `sovereign` for anything that would cross the Vault's boundary.
CapabilityError invalid(std::string m) { return invalid_request_error(std::move(m)); }
CapabilityError adapter(std::string m) { return adapter_error(std::move(m)); }
CapabilityError sovereign(std::string m) { return sovereign_data_violation_error(std::move(m)); }

// Serializes saves. It guards no data, so a holder that throws simply releases it.
std::mutex& audio_write_lock() {
  // A function-local static is built on first use and C++ makes that construction thread-safe, so
  // two first saves at once still share one mutex.
  static std::mutex mu;
  return mu;
}

// Removes the staging name when the save ends, whatever the outcome; after a
// publication the name no longer exists and the removal finds nothing.
class StagingCleanup {
 public:
  explicit StagingCleanup(Env& env) : env_(env) {}
  ~StagingCleanup() {
    // An empty path means the guard was not armed. The result is dropped because a destructor has
    // nobody to report it to, and a missing file is the normal case after a publication.
    if (!path_.empty()) (void)env_.unlink(platform::kCwd, path_);
  }
  // A copy would unlink the same name a second time.
  StagingCleanup(const StagingCleanup&) = delete;
  StagingCleanup& operator=(const StagingCleanup&) = delete;
  void arm(std::string path) { path_ = std::move(path); }

 private:
  Env& env_;
  std::string path_;
};

// Resolves the Vault path to its canonical form. The containment check in ensure_managed_audio_dir
// compares against this string, so it must already be free of links.
Result<std::string, CapabilityError> trusted_vault_root(Env& env, const std::string& vault_path) {
  if (vault_path.empty()) return fail(invalid("The trusted active Vault root is missing."));
  auto canonical = env.realpath(vault_path);
  if (!canonical) return fail(adapter("The active Vault is unavailable."));
  auto st = env.stat(platform::kCwd, *canonical, true);
  if (!st || st->type != FileType::Directory) return fail(invalid("The active Vault root is not a directory."));
  return std::move(canonical).value();
}

// Makes the managed folder if needed and answers its canonical path. The entry is inspected
// without following a link, so a link placed under the folder's name is refused even when it leads
// to a real directory.
Result<std::string, CapabilityError> ensure_managed_audio_dir(Env& env, const std::string& root) {
  std::string dir = platform::join_path(root, kManagedAudioDir);
  auto st = env.stat(platform::kCwd, dir, false);
  if (!st) {
    if (st.error().code != ENOENT) return fail(adapter("The managed audio directory could not be inspected."));
    auto made = env.mkdir(platform::kCwd, dir, 0755);
    // EEXIST is accepted because another process may create the folder between the stat and the
    // mkdir; the process-wide lock does not cover that. The second stat then judges whatever is
    // there now.
    if (!made && made.error().code != EEXIST) return fail(adapter("The managed audio directory could not be created."));
    st = env.stat(platform::kCwd, dir, false);
    if (!st) return fail(adapter("The managed audio directory could not be inspected."));
  }
  if (st->type != FileType::Directory) return fail(sovereign("The managed audio path is not a trusted directory."));
  auto canonical = env.realpath(dir);
  if (!canonical) return fail(adapter("The managed audio directory is unavailable."));
  // The type check covers only the last path component; comparing canonical paths covers the whole
  // of it. Equality with the root is refused too, since the result has to lie below the Vault
  // root, not be it.
  if (*canonical == root || !path_starts_with(*canonical, root)) {
    return fail(sovereign("The managed audio directory escapes the active Vault."));
  }
  return std::move(canonical).value();
}

// Writes and verifies the staging file; answers its SHA-256 as read back.
Result<std::string, CapabilityError> stage_audio_file(Env& env, const std::string& staging, std::string_view bytes) {
  {
    // The inner scope ends the writing handle before the checks, which open the file again by
    // name. Exclusive creation means an entry already under the staging name is an error and is
    // not overwritten.
    auto fd = platform::create_exclusive(env, staging, 0644);
    if (!fd) return fail(adapter("Audio staging file could not be created."));
    auto w = env.write_all(fd->get(), bytes.data(), bytes.size());
    if (!w) return fail(adapter("Audio staging write failed: " + w.error().message()));
    // Synced before the rename, so that the final name does not appear for bytes that have not
    // been flushed.
    auto s = env.fsync(fd->get());
    if (!s) return fail(adapter("Audio staging write failed: " + s.error().message()));
  }
  auto st = env.stat(platform::kCwd, staging, false);
  if (!st) return fail(adapter("Audio staging file could not be verified."));
  // A cheap test that catches a short file before any hashing; the read-back below counts the
  // bytes again.
  if (st->size != bytes.size()) return fail(adapter("Audio staging length verification failed."));
  auto fd = platform::open_regular(env, platform::kCwd, staging);
  if (!fd) return fail(adapter("Saved audio could not be reopened."));
  platform::Sha256 sha;
  std::string block(64 * 1024, '\0');
  uint64_t count = 0;
  for (;;) {
    auto n = env.read(fd->get(), block.data(), block.size());
    if (!n) {
      // An interrupted read delivered nothing, so it is simply repeated; neither the hash nor the
      // count has moved.
      if (n.error().code == EINTR) continue;
      return fail(adapter("Saved audio could not be verified."));
    }
    if (*n == 0) break;
    sha.update(block.data(), *n);
    count += *n;
  }
  // The hash alone would not reveal a file cut short, because nothing here compares it with a hash
  // of the input; the count does.
  if (count != bytes.size()) return fail(adapter("Audio staging read-back verification failed."));
  return sha.hex();
}

struct Published {
  std::string filename;
  // False when a numbered name was used; the caller turns it into conflict_resolution.
  bool first_name = true;
};

// Tries names in order until a rename succeeds. The rename itself detects the conflict, so there
// is no gap between testing a name and taking it. The staging file stays in place after a conflict
// and serves the next attempt.
Result<Published, CapabilityError> publish_audio_file(Env& env, const std::string& staging, const std::string& dir,
                                                      const std::string& stem, const std::string& ext,
                                                      bool create_unique) {
  const int names = create_unique ? kMaxUniqueNames : 1;
  for (int i = 0; i < names; ++i) {
    // For the stem "talk" and "mp3" the names run "talk.mp3", "talk-2.mp3", "talk-3.mp3" and so
    // on; with 10000 names the last is "talk-10000.mp3".
    std::string name = i == 0 ? stem + "." + ext : stem + "-" + std::to_string(i + 1) + "." + ext;
    std::string target = platform::join_path(dir, name);
    auto moved = filesystem_durability::durable_rename(env, staging, target, false);
    if (moved) return Published{name, i == 0};
    if (moved.error().code != EEXIST) {
      // An error other than EEXIST still counts as a conflict if something holds the name. Both
      // stats are needed for that: a link whose target is gone fails the first and passes the
      // second, and is then refused below as a symbolic link.
      if (!env.stat(platform::kCwd, target, true).ok() && !env.stat(platform::kCwd, target, false).ok()) {
        return fail(adapter("The verified audio file could not be published."));
      }
    }
    auto there = env.stat(platform::kCwd, target, false);
    if (!there) return fail(adapter("Conflicting audio entry could not be inspected."));
    // Refused under both policies, so create_unique does not step past a link to the next number.
    if (there->type == FileType::Symlink) {
      return fail(sovereign("A symbolic link occupies the requested audio filename."));
    }
    if (!create_unique) return fail(invalid("An audio file with the requested title already exists."));
  }
  return fail(adapter("No unique audio filename was available."));
}

}  // namespace

// The declared length and the text length are bounded before decoding, so an oversized request is
// turned away without allocating its output. The decoded size must then equal the declared one
// exactly.
Result<std::string, CapabilityError> decode_audio_base64(std::string_view text, uint64_t byte_length) {
  if (byte_length < 1 || byte_length > kMaxAudioBytes) {
    return fail(invalid("Decoded audio must be between 1 and " + std::to_string(kMaxAudioBytes) + " bytes."));
  }
  if (text.empty() || text.size() > kMaxAudioBase64) return fail(invalid("Base64 audio exceeds the inline transport limit."));
  auto decoded = decode_base64_strict(text);
  if (!decoded) return fail(invalid("audio_base64 is not strict standard Base64."));
  if (decoded->size() != byte_length) return fail(invalid("Decoded audio length does not match byte_length."));
  return std::move(decoded).value();
}

// Both kinds of payload end as a complete file image: PCM samples are wrapped in a WAV container,
// while encoded audio passes through unchanged after its format, MIME type and content are found
// to agree.
Result<DecodedAudio, CapabilityError> decode_audio_payload(const SaveAudioSource& source) {
  if (const auto* pcm = std::get_if<PcmAudio>(&source)) {
    if (pcm->encoding != "pcm_s16le" || pcm->sample_width_bits != 16) {
      return fail(invalid("PCM input must be little-endian signed 16-bit samples."));
    }
    if (pcm->sample_rate_hz < 8000 || pcm->sample_rate_hz > 192000 || pcm->channels < 1 || pcm->channels > 8) {
      return fail(invalid("PCM sample rate or channel count is outside the supported range."));
    }
    auto samples = decode_audio_base64(pcm->audio_base64, pcm->byte_length);
    if (!samples) return fail(std::move(samples).error());
    // A frame is one 16-bit sample for each channel. Stereo frames take 4 bytes, so 10 bytes would
    // leave half a frame and are refused, while 12 bytes make 3 frames.
    if (samples->size() % (2u * pcm->channels) != 0) {
      return fail(invalid("PCM byte length is not aligned to complete sample frames."));
    }
    auto wav = pcm_to_wav(*samples, pcm->sample_rate_hz, pcm->channels);
    if (!wav) return fail(invalid(std::move(wav).error()));
    return DecodedAudio{std::move(wav).value(), "wav", "audio/wav"};
  }
  const auto& enc = std::get<EncodedAudio>(source);
  if (enc.format != "mp3" && enc.format != "wav") return fail(invalid("Encoded audio format must be mp3 or wav."));
  if (enc.mime_type != (enc.format == "mp3" ? "audio/mpeg" : "audio/wav")) {
    return fail(invalid("Audio format and mime_type do not agree."));
  }
  auto bytes = decode_audio_base64(enc.audio_base64, enc.byte_length);
  if (!bytes) return fail(std::move(bytes).error());
  if (enc.format == "wav" && !is_valid_wav(*bytes)) return fail(invalid("The decoded payload is not a valid WAV container."));
  if (enc.format == "mp3" && !looks_like_mp3(*bytes)) return fail(invalid("The decoded payload is not a valid MP3 stream."));
  return DecodedAudio{std::move(bytes).value(), enc.format, enc.mime_type};
}

Result<SaveAudioResult, CapabilityError> save_audio_to_vault(Env& env, const SaveAudioRequest& request,
                                                             const std::string& vault_path,
                                                             const std::string& normalized_vault,
                                                             const std::vector<std::string>& sanctum_roots) {
  if (request.vault_context.namespace_ != "master" || request.vault_context.sovereignty_scope != "public") {
    return fail(sovereign("Managed audio storage is available only in the public master Vault namespace."));
  }
  if (path_within_roots(kManagedAudioDir, normalized_vault, sanctum_roots)) {
    return fail(sovereign("The managed audio directory belongs to a private Vault boundary."));
  }
  if (request.conflict_policy != "fail" && request.conflict_policy != "create_unique") {
    return fail(invalid("conflict_policy must be create_unique or fail."));
  }
  auto stem = audio_file_stem_from_title(request.display_title);
  if (!stem) return fail(invalid(std::move(stem).error()));
  auto audio = decode_audio_payload(request.source);
  if (!audio) return fail(std::move(audio).error());
  auto root = trusted_vault_root(env, vault_path);
  if (!root) return fail(std::move(root).error());

  // Taken after decoding, so a large payload does not hold up other saves. `cleanup` is declared
  // later and therefore destroyed earlier, which keeps the removal of the staging file under the
  // lock.
  std::lock_guard<std::mutex> lock(audio_write_lock());
  auto dir = ensure_managed_audio_dir(env, *root);
  if (!dir) return fail(std::move(dir).error());
  // Staging in the target folder keeps the rename within one directory, and the random part keeps
  // separate processes off each other's files.
  std::string staging = platform::join_path(*dir, ".sarvoketra-audio-" + platform::uuid_v4() + ".tmp");
  StagingCleanup cleanup(env);
  // Armed before the file is created, so a write that fails halfway is cleaned up as well.
  cleanup.arm(staging);
  auto digest = stage_audio_file(env, staging, audio->bytes);
  if (!digest) return fail(std::move(digest).error());
  auto published = publish_audio_file(env, staging, *dir, *stem, audio->extension, request.conflict_policy == "create_unique");
  if (!published) return fail(std::move(published).error());

  SaveAudioResult r;
  r.saved_path = std::string(kManagedAudioDir) + "/" + published->filename;
  r.filename = published->filename;
  r.format = audio->extension;
  r.mime_type = audio->mime_type;
  // The size of the file as stored; for PCM that is the WAV container, not the request's
  // byte_length.
  r.bytes_written = audio->bytes.size();
  r.sha256 = std::move(digest).value();
  r.conflict_resolution = published->first_name ? "created_requested_name" : "created_unique_name";
  return r;
}

}  // namespace sv::audio_local
