/*
 * Turns a path given under an authority session into an open regular file, and tells whether a
 * file is still the one seen earlier. Resolution yields a root and a remainder; open_source walks
 * the remainder from a descriptor of that root, and fstat on an open descriptor supplies the facts
 * to compare. A later check opens the path afresh, so a file put in its place under the same name
 * shows up through its own identity.
 */
#include "facet_media/observe.hpp"

#include <cinttypes>
#include <cstdio>

#include "platform/fs.hpp"

namespace sv::facet_media {

MediaResult<SourcePath> resolve_media_source(platform::Env& env, const FacetVaultAuthorityState& authorities,
                                             std::string_view session, std::string_view relative) {
  auto root = vault_authority_root(authorities, session);
  if (!root) return fail(std::move(root).error());
  auto path = resolve_vault_relative_path(env, *root, relative, "vaultRelativePath", true);
  if (!path) return code(kPathRejected);
  const std::string& p = *path;
  std::string prefix = *root;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  // The trailing slash keeps siblings out: with root "/v/a" the prefix is "/v/a/", so "/v/ab/x" is
  // rejected, while "/v/a/x" leaves "x". A path equal to the prefix would leave an empty
  // remainder.
  if (p.compare(0, prefix.size(), prefix) != 0 || p.size() == prefix.size()) return code(kPathRejected);
  return SourcePath{*root, p.substr(prefix.size())};
}

MediaResult<platform::Fd> open_source(platform::Env& env, const SourcePath& source) {
  platform::OpenFlags dir_flags;
  dir_flags.directory = true;
  auto root = env.open(platform::kCwd, source.root, dir_flags);
  if (!root) return code(kIoFailed);
  platform::OpenFlags flags;
  // The file type is known only from fstat after the open, and a plain read-only open of a FIFO
  // would wait for a writer before that check ran.
  flags.nonblock = true;
  auto fd = platform::open_beneath(env, root->get(), source.relative, flags);
  if (!fd) return code(kIoFailed);
  auto st = env.fstat(fd->get());
  if (!st) return code(kIoFailed);
  if (st->type != platform::FileType::Regular) return code(kNotFile);
  return std::move(*fd);
}

FacetMediaObservation observation_of(const platform::FileStat& st) {
  FacetMediaObservation o;
  o.byte_length = st.size;
  // A time before the epoch leaves modified_ns at its default; change_token still carries the
  // signed value.
  if (st.mtime_ns >= 0) o.modified_ns = std::to_string(st.mtime_ns);
  char id[64];
  // Gives 16 digits, a colon and 32 digits, 49 characters in all, so the buffer suffices. Device 1
  // with inode 255 ends in "ff" after a zero upper half.
  std::snprintf(id, sizeof id, "%016" PRIx64 ":%016" PRIx64 "%016" PRIx64, static_cast<uint64_t>(st.dev),
                static_cast<uint64_t>(0), static_cast<uint64_t>(st.ino));
  o.file_identity = id;
  // The status change time is included because a rewrite can restore both size and modification
  // time.
  o.change_token = std::to_string(st.mtime_ns) + ":" + std::to_string(st.ctime_ns) + ":" +
                   std::to_string(st.btime_ns) + ":" + std::to_string(st.mode);
  return o;
}

MediaResult<FacetMediaObservation> observe_fd(platform::Env& env, int fd) {
  auto st = env.fstat(fd);
  if (!st) return code(kIoFailed);
  if (st->type != platform::FileType::Regular) return code(kNotFile);
  return observation_of(*st);
}

MediaResult<FacetMediaObservation> observe_source_file(platform::Env& env, const SourcePath& source) {
  auto fd = open_source(env, source);
  if (!fd) return fail(std::move(fd).error());
  return observe_fd(env, fd->get());
}

MediaResult<FacetMediaObservation> check_source_unchanged(platform::Env& env, const SourcePath& source,
                                                          const FacetMediaObservation& expected) {
  auto now = observe_source_file(env, source);
  if (!now) return now;
  if (!(*now == expected)) return code(kSourceChanged);
  return now;
}

bool source_changed(platform::Env& env, const SourcePath& source, const FacetMediaObservation& expected) {
  // Any failure counts as a change, so a file that can no longer be opened also answers true.
  return !check_source_unchanged(env, source, expected).ok();
}

MediaResult<std::string> validate_sha256_fingerprint(std::string_view text) {
  // 71 is the 7 characters of the prefix plus 64 digits; testing the size first also keeps
  // substr(7) within bounds.
  if (text.size() != 71 || text.substr(0, 7) != "sha256:") return code(kInvalidFingerprint);
  for (char c : text.substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return code(kInvalidFingerprint);
  }
  return std::string(text.substr(7));
}

}  // namespace sv::facet_media
