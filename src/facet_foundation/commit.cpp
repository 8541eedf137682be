/*
 * Publishes facet files in a Vault in two ways: a media file that is created but never replaced,
 * and a text file that is replaced whole. Both check their paths first, take the writer lock, make
 * the parent folders and resolve the target again before publishing. The media path hashes the
 * staged file, links it to the final name and then confirms that the name leads to the hashed
 * inode. The text path hands a temporary sibling to publish_file and removes the folders it made
 * if that fails before the rename.
 */
#include "facet_foundation/commit.hpp"

#include <cerrno>
#include <climits>
#include <vector>

#include "facet_foundation/file_steps.hpp"
#include "filesystem_durability/vault_writer_lock.hpp"
#include "facet_foundation/hashing.hpp"
#include "facet_foundation/paths.hpp"
#include "facet_foundation/vault_paths.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "platform/unicode.hpp"

namespace sv {

namespace {

using platform::kCwd;

// Uppercase digits are refused because digests are compared as plain text against lowercase
// hexadecimal, so an uppercase one could not match.
bool is_lower_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<void, std::string> refuse_reserved(const std::string& relative, std::string_view field) {
  if (is_foundation_reserved_path(relative)) return fail("VAULT_PATH_RESERVED: " + std::string(field));
  return {};
}

Result<void, std::string> create_parent(platform::Env& env, const std::string& path) {
  std::string parent = platform::parent_path(path);
  if (parent.empty() || parent == path) return fail(path + " has no parent");
  if (auto m = platform::mkdirs(env, parent); !m) return fail("create directory " + parent + ": " + m.error().message());
  return {};
}

// A path the platform cannot name (longer than PATH_MAX, or a component longer
// than NAME_MAX) is refused before any folder for it is made.
Result<void, std::string> refuse_too_deep(const std::string& path, std::string_view field) {
  // PATH_MAX counts the terminating null, so a path of exactly that many bytes is already too
  // long. For "/a/bc" the loop measures components of 0, 1 and 2 bytes.
  bool too_deep = path.size() >= PATH_MAX;
  for (size_t i = 0; !too_deep && i < path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    too_deep = j - i > NAME_MAX;
    i = j + 1;
  }
  if (too_deep) return fail("VAULT_PATH_TOO_DEEP: " + std::string(field));
  return {};
}

// Makes the missing folders between the Vault `root` and the parent of `path`,
// outermost first, recording each one made in `created` (no link is followed).
Result<void, std::string> create_parent_tracked(platform::Env& env, const std::string& root, const std::string& path,
                                                std::vector<std::string>& created) {
  std::string parent = platform::parent_path(path);
  if (parent.empty() || parent == path) return fail(path + " has no parent");
  std::vector<std::string> missing;
  // Climbs from the parent and stops at the first folder that exists. With root "/v", path
  // "/v/a/b/f" and only "/v" present, missing becomes "/v/a/b", "/v/a"; the length test ends the
  // climb at "/v", and the reverse loop below makes "/v/a" first.
  for (std::string at = parent; at.size() > root.size(); at = platform::parent_path(at)) {
    auto st = env.stat(kCwd, at, false);
    if (st) {
      if (st->type != platform::FileType::Directory) return fail("create directory " + at + ": not a directory");
      break;
    }
    if (st.error().code != ENOENT) return fail("create directory " + at + ": " + st.error().message());
    missing.push_back(at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto m = env.mkdir(kCwd, *it, 0755);
    // EEXIST means someone else took the name after the check above. It is accepted but not
    // recorded, so remove_created leaves it alone.
    if (!m && m.error().code != EEXIST) return fail("create directory " + *it + ": " + m.error().message());
    if (m) created.push_back(*it);
  }
  return {};
}

// Removes the folders a failed call made, innermost first; a folder that is no
// longer empty (someone else put something there) stays.
void remove_created(platform::Env& env, const std::vector<std::string>& created) {
  for (auto it = created.rbegin(); it != created.rend(); ++it) (void)env.unlink(kCwd, *it, true);
}

// The Vault's writer lock, shared with every process that writes the Vault.
Result<filesystem_durability::VaultWriterLock, std::string> lock_writer(platform::Env& env, const std::string& root) {
  auto writer = filesystem_durability::lock_vault_writer(env, root);
  if (!writer) return fail(std::string("Vault write lock is unavailable."));
  return std::move(writer).value();
}

// Settles a final path that is already taken: if its bytes hash to the expected value, the call
// counts as done and the staged file is dropped, ignoring the outcome. Otherwise neither file is
// touched.
Result<FacetCommitResult, std::string> conflict_check(platform::Env& env, const std::string& staging,
                                                      const std::string& final_path, const std::string& expected,
                                                      const std::string& final_relative) {
  auto h = sha256_file(env, final_path);
  if (!h) return fail(std::move(h).error());
  if (h->sha256 != expected) return fail(std::string("FINAL_PATH_CONFLICT"));
  (void)env.unlink(kCwd, staging);
  return FacetCommitResult{CommitDisposition::IdempotentExisting, final_relative};
}

}  // namespace

Result<FacetCommitResult, std::string> commit_media_exclusive(platform::Env& env, const std::string& root,
                                                              const std::string& staging_relative,
                                                              const std::string& final_relative,
                                                              const std::string& expected) {
  auto staging = resolve_vault_relative_path(env, root, staging_relative, "stagingVaultRelativePath", true);
  if (!staging) return fail(std::move(staging).error());
  auto final_path = resolve_vault_relative_path(env, root, final_relative, "finalVaultRelativePath", false);
  if (!final_path) return fail(std::move(final_path).error());
  SV_TRY(refuse_reserved(staging_relative, "stagingVaultRelativePath"));
  SV_TRY(refuse_reserved(final_relative, "finalVaultRelativePath"));
  // Equal paths must be refused: the stat below would find the file, and conflict_check would see
  // the expected hash and unlink the only copy as if it were staging.
  if (platform::normalize_for_comparison(*staging) == platform::normalize_for_comparison(*final_path))
    return fail(std::string("staging and final paths must differ"));
  if (!is_lower_hex64(expected)) return fail(std::string("expectedSha256 must be lowercase SHA-256 hex"));
  auto writer = lock_writer(env, root);
  if (!writer) return fail(std::move(writer).error());
  SV_TRY(create_parent(env, *final_path));
  // Resolved again under the lock, since the folders just made, or another writer's changes before
  // the lock was taken, can alter where the path leads.
  final_path = resolve_vault_relative_path(env, root, final_relative, "finalVaultRelativePath", false);
  if (!final_path) return fail(std::move(final_path).error());

  if (env.stat(kCwd, *final_path, true)) return conflict_check(env, *staging, *final_path, expected, final_relative);

  // One descriptor: what is hashed is what gets linked, checked by inode, size and time.
  auto fd = platform::open_regular(env, kCwd, *staging);
  if (!fd) return fail("open " + *staging + ": " + fd.error().message());
  auto before = env.fstat(fd->get());
  if (!before) return fail("read " + *staging + ": " + before.error().message());
  auto digest = sha256_fd(env, fd->get(), nullptr);
  if (!digest) {
    if (digest.error().failure == HashFailure::Overflow) return fail(std::string("byte length overflow"));
    return fail("read " + *staging + ": " + digest.error().error.message());
  }
  if (digest->sha256 != expected) return fail(std::string("STAGING_SHA256_MISMATCH"));

  // A hard link fails with EEXIST instead of replacing, so the name is claimed in one step even if
  // it was taken after the stat above. The link goes by path, not by descriptor, which is why the
  // inode is compared afterwards.
  if (auto l = env.link(kCwd, *staging, kCwd, *final_path); !l) {
    if (l.error().code == EEXIST) return conflict_check(env, *staging, *final_path, expected, final_relative);
    return fail("ATOMIC_NO_REPLACE_UNSUPPORTED: hard_link " + *staging + " -> " + *final_path +
                " failed: " + l.error().message());
  }
  auto linked = env.stat(kCwd, *final_path, false);
  auto after = env.fstat(fd->get());
  // Device and inode tie the final name to the file hashed through fd. Size and modification time
  // reveal writes made meanwhile: 100 bytes hashed but a size of 120 now is a mismatch.
  bool same = linked && after && linked->dev == before->dev && linked->ino == before->ino &&
              after->size == before->size && after->mtime_ns == before->mtime_ns &&
              after->size == digest->byte_length;
  if (!same) {
    // Only a name that leads to the hashed inode is taken back, so a file someone else put there
    // is not deleted.
    if (linked && linked->dev == before->dev && linked->ino == before->ino) (void)env.unlink(kCwd, *final_path);
    return fail(std::string("STAGING_SHA256_MISMATCH"));
  }
  // The descriptor and the final name share one inode, so this syncs the published bytes; the
  // folder sync that follows makes the name itself durable.
  if (auto s = env.fsync(fd->get()); !s) return fail("sync final " + *final_path + ": " + s.error().message());
  if (auto s = platform::fsync_dir(env, platform::parent_path(*final_path)); !s)
    return fail("sync final " + *final_path + ": " + s.error().message());
  // Staging goes last, once the final name is synced. If this removal fails the file is already
  // published, and a repeated call ends in conflict_check with IdempotentExisting.
  if (auto u = env.unlink(kCwd, *staging); !u) return fail("remove staging " + *staging + ": " + u.error().message());
  return FacetCommitResult{CommitDisposition::Created, final_relative};
}

Result<void, std::string> atomic_replace_text(platform::Env& env, const std::string& root, const std::string& relative,
                                              const std::string& contents) {
  auto target = resolve_vault_relative_path(env, root, relative, "vaultRelativePath", false);
  if (!target) return fail(std::move(target).error());
  SV_TRY(refuse_reserved(relative, "vaultRelativePath"));
  SV_TRY(refuse_too_deep(*target, "vaultRelativePath"));
  auto writer = lock_writer(env, root);
  if (!writer) return fail(std::move(writer).error());
  std::vector<std::string> created;
  if (auto made = create_parent_tracked(env, root, *target, created); !made) {
    remove_created(env, created);
    return fail(std::move(made).error());
  }
  target = resolve_vault_relative_path(env, root, relative, "vaultRelativePath", false);
  if (!target) {
    remove_created(env, created);
    return fail(std::move(target).error());
  }

  std::string name = platform::file_name(*target);
  // bounded_name cuts at UTF-8 boundaries, so a name that is not UTF-8 is swapped for a plain
  // word. Only the temporary file is affected.
  if (name.empty() || !platform::is_valid_utf8(name)) name = "record";
  // The temporary file sits beside the target so that the rename stays within one folder. With a
  // 36-character UUID the suffix takes 47 bytes and the dot one, leaving 207 of 255 for the name.
  const std::string temp = platform::join_path(
      platform::parent_path(*target), facet_foundation::bounded_name(".", name, ".facet-" + platform::uuid_v4() + ".tmp"));
  auto p = facet_foundation::publish_file(env, temp, *target, contents);
  if (p) return {};
  // After a failed folder sync the rename has already put the new file into these folders, so they
  // are kept.
  if (p.error().step != facet_foundation::PublishStep::SyncDir) remove_created(env, created);
  const std::string detail = p.error().error.message();
  switch (p.error().step) {
    case facet_foundation::PublishStep::Create: return fail("create " + temp + ": " + detail);
    case facet_foundation::PublishStep::Write: return fail("write " + temp + ": " + detail);
    case facet_foundation::PublishStep::Sync: return fail("sync " + temp + ": " + detail);
    case facet_foundation::PublishStep::Rename: return fail("atomic replace " + temp + " -> " + *target + ": " + detail);
    case facet_foundation::PublishStep::SyncDir: return fail("sync " + platform::parent_path(*target) + ": " + detail);
  }
  return {};
}

}  // namespace sv
