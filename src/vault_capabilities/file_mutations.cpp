/*
 * Creates, replaces, appends to or patches one text file in a Vault, with the caller's expected
 * revision guarding changes to an existing file. A request first passes its own checks, then
 * lock_target admits the path, takes the mutation lock and resolves the target. The operation
 * works out the full new content and fills in its result, and stage_and_publish puts the bytes in
 * place and updates the folder cache. The result has to be complete before publishing, because it
 * travels inside the error when the outcome is uncertain. Appends and patches also publish a whole
 * new file instead of editing in place.
 */
#include <algorithm>
#include <limits>
#include <optional>

#include "platform/fs.hpp"
#include "platform/unicode.hpp"
#include "vault_capabilities/folder_cache.hpp"
#include "vault_capabilities/markdown_names.hpp"
#include "vault_capabilities/mutation.hpp"
#include "vault_capabilities/mutations.hpp"
#include "vault_capabilities/receipts.hpp"
#include "vault_capabilities/revisions.hpp"
#include "vault_capabilities/tree_revisions.hpp"
#include "vault_capabilities/vault_paths.hpp"

namespace sv::vault_capabilities {

namespace {

using platform::Env;

constexpr std::string_view kRevisionFormat = "Expected revision must use sha256:<64 lowercase hex>.";
// Used by writes and appends; vault_patch shares the format message above but words its mismatch
// differently.
constexpr std::string_view kRevisionMismatch = "Vault target revision does not match expected_revision.";

std::vector<std::string_view> extensions_of(const std::string_view* begin, const std::string_view* end) {
  return std::vector<std::string_view>(begin, end);
}

const std::vector<std::string_view>& write_extensions() {
  // Initialised once, on the first call, even when threads race here. The reference stays valid
  // until static destruction, so lock_target can take it without a copy.
  static const auto list = extensions_of(std::begin(kReadTextExtensions), std::end(kReadTextExtensions));
  return list;
}

const std::vector<std::string_view>& append_extensions() {
  static const auto list = extensions_of(std::begin(kAppendTextExtensions), std::end(kAppendTextExtensions));
  return list;
}

// The checks of a new file under the lock: nothing of that name, nothing whose
// portable key equals it in the folder, and a free Vault-wide Markdown name.
CapStatus check_creatable(Env& env, const VaultRoot& root, const WriteTarget& target) {
  if (target.existing_path) return fail(invalid_request_error("create_new target already exists."));
  // Names that differ in bytes can still share a portable key, so a miss on the exact name is not
  // enough to allow a creation.
  auto taken = portable_key_taken(target, target.target_name);
  if (!taken) return fail(std::move(taken).error());
  if (*taken) {
    return fail(invalid_request_error("Vault target already exists or cannot be created."));
  }
  // A name without a Markdown key skips the Vault-wide check and has to be free in its own folder
  // alone.
  if (markdown_name_key(target.target_name)) {
    auto choice = markdown_name_authority(env, root, target.target_name, std::nullopt, "fail");
    if (!choice) return fail(std::move(choice).error());
  }
  return {};
}

// The folder's change time now, or -1.
int64_t folder_ctime(Env& env, int fd) {
  auto st = env.fstat(fd);
  // The -1 of a failed fstat is turned away by the `now >= 0` test in stage_and_publish, which
  // then has the cache forget the listing.
  return st ? st->ctime_ns : -1;
}

// Stages `content` beside the target and publishes it: without overwriting for
// a creation, over the target re-hashed against `checked` for a replacement. A
// folder sync that fails once the new bytes are visible becomes the
// indeterminate-publication error carrying `receipt`, the result the caller
// would have answered. A publication into a folder whose cached listing the
// target was resolved with is recorded there when the folder's change time
// shows nothing but this call's own staging and rename.
template <class Receipt>
CapStatus stage_and_publish(Env& env, const VaultRoot& root, const WriteTarget& target, std::string_view content,
                            const std::optional<std::string>& checked, std::string_view word,
                            const Receipt& receipt) {
  const int folder = target.parent.dir.get();
  const auto& base = target.parent_cached;
  // The cached listing has to match the folder before anything is staged; otherwise an earlier
  // foreign change would be absorbed into the one recorded below.
  bool unchanged = base && folder_ctime(env, folder) == base->ctime_ns;
  auto staged = stage_temp_file(env, folder, target.target_name, content, checked.has_value());
  if (!staged) return fail(std::move(staged).error());
  // Staging itself moves the change time, so the comparison is now with the time noted by
  // stage_temp_file. A zero there, or a different time, means the change cannot be put down to
  // this call alone.
  unchanged = unchanged && staged->folder_ctime_ns != 0 && folder_ctime(env, folder) == staged->folder_ctime_ns;
  auto published = checked ? commit_replace_if_unchanged(env, folder, *staged, target.target_name, *checked)
                           : publish_no_overwrite(env, folder, *staged, target.target_name);
  if (base) {
    if (auto cache = folder_cache_of(root)) {
      // After a failed publication `now` is -1, so the listing is forgotten even when the rename
      // went through and only the sync failed.
      const int64_t now = published ? folder_ctime(env, folder) : -1;
      if (unchanged && now >= 0) {
        cache->record_own_change(env, base, now, target.target_name, !checked.has_value(), staged->name);
      } else {
        cache->forget(base);
      }
    }
  }
  if (published) return {};
  PublishError e = std::move(published).error();
  if (!e.after_rename) return fail(std::move(e.error));
  return fail(indeterminate_publication_error(word, receipt_value(word, receipt), std::move(e.error)));
}

// Reads the existing target through its folder's descriptor, at most `limit` + 1 bytes.
Result<std::string, bool> read_target(Env& env, const WriteTarget& target, uint64_t limit, uint64_t size_hint) {
  auto fd = platform::open_regular(env, target.parent.dir.get(), target.target_name);
  if (!fd) return fail(false);
  std::string bytes;
  // The one extra byte lets callers tell a file of exactly `limit` bytes from a longer one: with a
  // limit of 10, a result of 11 bytes means too large. The error is a bare false because the
  // callers supply their own messages.
  if (!read_bounded(env, fd->get(), limit, size_hint, bytes)) return fail(false);
  return bytes;
}

// Run before lock_target, so a malformed revision is refused without waiting for the Vault's lock.
bool fits_revision(const std::string& text) { return is_hex_revision(text, "sha256:"); }

// What a write, append or patch holds once its request passed its own checks: the
// admitted path, the active Vault root, the Vault mutation lock and the resolved
// target, taken in that order (members are released in the reverse one).
struct LockedTarget {
  WritePath checked;
  VaultRoot root;
  VaultMutationLock guard;
  WriteTarget target;
};

// The target is resolved after the lock is held, so existing_path and the cached parent describe a
// folder that other lock holders are not changing. The guard moves into the returned struct, so
// the caller has to keep that struct alive until stage_and_publish is done. `lock_error` lets the
// caller choose the error for a lock that is not granted.
template <class Request>
CapResult<LockedTarget> lock_target(Env& env, const Request& request, const std::vector<std::string_view>& extensions,
                                    const std::string& vault_path, const ResidentRootsContext& context,
                                    CapabilityError (*lock_error)(MutationGuard)) {
  auto checked = validate_ai_write_path(request.path, request.vault_context.namespace_, extensions, context);
  if (!checked) return fail(std::move(checked).error());
  auto root = resolve_active_vault_root(env, vault_path);
  if (!root) return fail(std::move(root).error());
  auto guard = lock_vault_mutation(env, *root, lock_error);
  if (!guard) return fail(std::move(guard).error());
  auto target = resolve_write_target(env, *root, checked->components);
  if (!target) return fail(std::move(target).error());
  return LockedTarget{std::move(checked).value(), std::move(root).value(), std::move(guard).value(), std::move(target).value()};
}

// The path and namespace fields every mutation result repeats from its admission.
template <class Result>
void stamp_admission(Result& result, const WritePath& checked) {
  result.path = checked.path;
  result.namespace_ = checked.classification.namespace_;
  result.egress_policy = checked.classification.egress_policy;
}

}  // namespace

CapResult<VaultWriteResult> vault_write(Env& env, const VaultWriteRequest& request, const std::string& vault_path,
                                        const ResidentRootsContext& context) {
  if (request.content.size() > kWriteContentLimit) {
    return fail(invalid_request_error("Vault write content exceeds the 4 MiB UTF-8 byte limit."));
  }
  const bool create = request.operation == "create_new";
  if (create) {
    // A creation has no earlier content to compare with, so a revision sent with it is treated as
    // a contradictory request instead of being ignored.
    if (request.expected_revision) return fail(invalid_request_error("create_new requires expected_revision to be null."));
  } else if (request.operation == "replace_existing") {
    if (!request.expected_revision) return fail(invalid_request_error("replace_existing requires expected_revision."));
    if (!fits_revision(*request.expected_revision)) return fail(invalid_request_error(std::string(kRevisionFormat)));
  } else {
    return fail(invalid_request_error("Vault write operation must be create_new or replace_existing."));
  }
  auto locked = lock_target(env, request, write_extensions(), vault_path, context, &write_lock_error);
  if (!locked) return fail(std::move(locked).error());
  const WritePath& checked = locked->checked;
  const VaultRoot& root = locked->root;
  const WriteTarget& target = locked->target;

  VaultWriteResult result;
  if (create) {
    SV_TRY(check_creatable(env, root, target));
    result.disposition = "created";
  } else {
    if (!target.existing_path) return fail(invalid_request_error("replace_existing target was not found."));
    // This first hash gives an early mismatch error and the value for previous_revision. The
    // second comparison at publication covers a change made in between by something that does not
    // take the lock.
    auto current = read_and_hash_file(env, target.parent.dir.get(), target.target_name);
    if (!current) return fail(std::move(current).error());
    if (*current != *request.expected_revision) return fail(invalid_request_error(std::string(kRevisionMismatch)));
    result.disposition = "replaced";
    result.previous_revision = std::move(current).value();
  }
  result.new_revision = format_sha256_revision(request.content);
  result.bytes_written = request.content.size();
  stamp_admission(result, checked);
  // previous_revision does double duty: left empty by a creation, it selects publishing without
  // overwriting; set by a replacement, it is the hash the old file must still have. Setting it for
  // a created file would turn the publication into a replacement.
  SV_TRY(stage_and_publish(env, root, target, request.content, result.previous_revision, "write", result));
  return result;
}

CapResult<VaultAppendResult> vault_append(Env& env, const VaultAppendRequest& request, const std::string& vault_path,
                                          const ResidentRootsContext& context) {
  // Empty content is refused here for creations too, although vault_write accepts it.
  if (request.content.empty() || request.content.size() > kAppendContentLimit) {
    return fail(invalid_request_error("Vault append content must be 1..=262144 UTF-8 bytes."));
  }
  const bool create = request.operation == "create_new";
  if (request.operation == "append_existing") {
    if (!request.expected_revision) return fail(invalid_request_error("append_existing requires expected_revision."));
    if (!fits_revision(*request.expected_revision)) return fail(invalid_request_error(std::string(kRevisionFormat)));
  } else if (create) {
    if (request.expected_revision) return fail(invalid_request_error("create_new requires expected_revision to be null."));
  } else {
    return fail(invalid_request_error("Vault append operation must be create_new or append_existing."));
  }
  auto locked = lock_target(env, request, append_extensions(), vault_path, context, &append_lock_error);
  if (!locked) return fail(std::move(locked).error());
  const WritePath& checked = locked->checked;
  const VaultRoot& root = locked->root;
  const WriteTarget& target = locked->target;

  VaultAppendResult result;
  std::string content;
  if (create) {
    SV_TRY(check_creatable(env, root, target));
    content = request.content;
    result.disposition = "created";
  } else {
    if (!target.existing_path) return fail(invalid_request_error("append_existing target was not found."));
    auto st = env.stat(target.parent.dir.get(), target.target_name, true);
    if (!st) return fail(target_inspect_error());
    // Written as a subtraction because the sum of the two sizes could itself wrap around and then
    // pass the limit.
    if (st->size > std::numeric_limits<uint64_t>::max() - request.content.size()) {
      return fail(invalid_request_error("Vault append result size overflows."));
    }
    // The space left for the old bytes. The content is already capped at 262144 bytes, so this
    // does not go below zero: a full-sized append under the 16 MiB limit leaves 16777216 - 262144
    // = 16515072.
    const uint64_t room = kMutableFileLimit - request.content.size();
    if (st->size > room) return fail(invalid_request_error("Vault append result exceeds the 16 MiB limit."));
    auto bytes = read_target(env, target, room, st->size);
    if (!bytes) return fail(append_target_read_error());
    // The size from stat may be out of date by the time of the read, so the bytes actually read
    // are measured again.
    if (bytes->size() > room) return fail(invalid_request_error("Vault append result exceeds the 16 MiB limit."));
    if (!platform::is_valid_utf8(*bytes)) return fail(invalid_request_error("Vault append target is not valid UTF-8 text."));
    // The hash covers the very bytes that are extended below, so the new file is the expected
    // revision plus the request's content and not a mix of two states.
    std::string revision = format_sha256_revision(*bytes);
    if (revision != *request.expected_revision) return fail(invalid_request_error(std::string(kRevisionMismatch)));
    content = std::move(bytes).value();
    content += request.content;
    result.disposition = "appended";
    result.previous_revision = std::move(revision);
  }
  result.new_revision = format_sha256_revision(content);
  // appended_bytes counts the request alone and total_bytes the whole file; for a creation the two
  // are equal.
  result.appended_bytes = request.content.size();
  result.total_bytes = content.size();
  stamp_admission(result, checked);
  SV_TRY(stage_and_publish(env, root, target, content, result.previous_revision, "append", result));
  return result;
}

CapResult<VaultPatchResult> vault_patch(Env& env, const VaultPatchRequest& request, const std::string& vault_path,
                                        const ResidentRootsContext& context) {
  // A patch has no creation form, so the revision is mandatory and a missing target is an error.
  if (!fits_revision(request.expected_revision)) return fail(invalid_request_error(std::string(kRevisionFormat)));
  auto locked = lock_target(env, request, write_extensions(), vault_path, context, &write_lock_error);
  if (!locked) return fail(std::move(locked).error());
  const WritePath& checked = locked->checked;
  const VaultRoot& root = locked->root;
  const WriteTarget& target = locked->target;
  if (!target.existing_path) return fail(invalid_request_error("Vault patch target was not found."));
  auto st = env.stat(target.parent.dir.get(), target.target_name, true);
  if (!st) return fail(patch_target_inspect_error());
  const std::string too_large = "Vault patch source exceeds the 16 MiB UTF-8 byte limit.";
  // Tested here to avoid reading a file already known to be too large, and again on the bytes
  // read, since the file may have grown.
  if (st->size > kMutableFileLimit) return fail(invalid_request_error(too_large));
  auto baseline = read_target(env, target, kMutableFileLimit, st->size);
  if (!baseline) return fail(patch_target_read_error());
  if (baseline->size() > kMutableFileLimit) return fail(invalid_request_error(too_large));
  if (!platform::is_valid_utf8(*baseline)) return fail(invalid_request_error("Vault patch target is not valid UTF-8 text."));
  std::string revision = format_sha256_revision(*baseline);
  if (revision != request.expected_revision) {
    return fail(invalid_request_error("Vault patch target revision does not match the bound source snapshot."));
  }
  // Works in memory on the verified baseline, so a hunk that fails leaves the file on disk as it
  // was.
  auto edited = apply_patch_hunks(*baseline, request.hunks);
  if (!edited) return fail(std::move(edited).error());

  VaultPatchResult result;
  // Copied, not moved, since the same revision is needed again as the check at publication.
  result.previous_revision = revision;
  result.new_revision = format_sha256_revision(*edited);
  result.hunks_applied = request.hunks.size();
  result.bytes_before = baseline->size();
  result.bytes_after = edited->size();
  // Both sizes are made signed before subtracting: 7 bytes after and 10 before give -3, where an
  // unsigned difference would wrap.
  result.bytes_delta = static_cast<int64_t>(edited->size()) - static_cast<int64_t>(baseline->size());
  stamp_admission(result, checked);
  SV_TRY(stage_and_publish(env, root, target, *edited, std::optional<std::string>(revision), "patch", result));
  return result;
}

// Finds each old_text exactly once in the baseline, sorts the matches and rejects overlaps, then
// checks the final size and builds the text. Hunks are matched against the original baseline and
// not against the output of earlier hunks, so their order in the request does not change the
// resulting text, and a hunk cannot target text that another one inserts. One bad hunk fails the
// whole set.
CapResult<std::string> apply_patch_hunks(std::string_view baseline, const std::vector<VaultPatchHunk>& hunks) {
  if (hunks.empty() || hunks.size() > kPatchHunkLimit) {
    return fail(invalid_request_error("Vault patch requires 1..=64 hunks."));
  }
  // `start` and `end` are byte offsets in the baseline, with `end` exclusive. `n` is the hunk's
  // index in the request, kept because sorting breaks the link between a position in `matches` and
  // one in `hunks`.
  struct Match {
    size_t start;
    size_t end;
    size_t n;
  };
  std::vector<Match> matches;
  matches.reserve(hunks.size());
  uint64_t total = 0;
  for (size_t i = 0; i < hunks.size(); ++i) {
    const VaultPatchHunk& h = hunks[i];
    const std::string n = std::to_string(i + 1);
    if (h.expected_occurrences.value != 1) {
      return fail(invalid_request_error("Patch hunk " + n + " expected_occurrences must be 1."));
    }
    // An empty text would match at the very start, and two matches of no length at one place would
    // escape the overlap test.
    if (h.old_text.empty()) return fail(invalid_request_error("Patch hunk " + n + " old_text must not be empty."));
    if (h.old_text == h.new_text) {
      return fail(invalid_request_error("Patch hunk " + n + " old_text and new_text must differ."));
    }
    // Old and new texts count towards one total across the hunks, and it is checked before the
    // search, so an oversized request stops early.
    for (uint64_t len : {static_cast<uint64_t>(h.old_text.size()), static_cast<uint64_t>(h.new_text.size())}) {
      if (total > std::numeric_limits<uint64_t>::max() - len) {
        return fail(invalid_request_error("Vault patch hunk bytes overflow."));
      }
      total += len;
    }
    if (total > kPatchHunkBytesLimit) {
      return fail(invalid_request_error("Vault patch old_text and new_text exceed the 1 MiB UTF-8 byte limit."));
    }
    size_t at = baseline.find(h.old_text);
    if (at == std::string_view::npos) {
      return fail(invalid_request_error("Patch hunk " + n + " old_text matched 0 occurrences."));
    }
    // Searching from at + 1, not from the end of the match, also catches overlapping repeats: "aa"
    // in "aaa" is found at 0 and again at 1, so the hunk is ambiguous and refused.
    if (baseline.find(h.old_text, at + 1) != std::string_view::npos) {
      return fail(invalid_request_error("Patch hunk " + n + " old_text matched more than 1 occurrence."));
    }
    matches.push_back({at, at + h.old_text.size(), i});
  }
  std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) { return a.start < b.start; });
  // Once sorted, comparing neighbours is enough. Ranges that merely touch pass, such as [0, 3) and
  // [3, 5). If hunk 1 covers [10, 15) and hunk 2 covers [4, 11), the sorted order is 2 then 1, and
  // 10 < 11 reports them as "2 and 1".
  for (size_t i = 1; i < matches.size(); ++i) {
    if (matches[i].start < matches[i - 1].end) {
      return fail(invalid_request_error("Patch hunks " + std::to_string(matches[i - 1].n + 1) + " and " +
                                        std::to_string(matches[i].n + 1) + " overlap in the baseline snapshot."));
    }
  }
  // The final size is worked out first, so the limit applies before the result is allocated and
  // the reserve is exact. A 10-byte baseline with 3 bytes replaced by 5 gives 10 - 3 + 5 = 12.
  uint64_t size = baseline.size();
  for (const Match& m : matches) {
    const uint64_t removed = m.end - m.start;
    const uint64_t added = hunks[m.n].new_text.size();
    if (size < removed || size - removed > std::numeric_limits<uint64_t>::max() - added) {
      return fail(invalid_request_error("Vault patch result size overflows."));
    }
    size = size - removed + added;
  }
  if (size > kMutableFileLimit) return fail(invalid_request_error("Vault patch result exceeds the 16 MiB UTF-8 byte limit."));
  std::string out;
  out.reserve(static_cast<size_t>(size));
  size_t from = 0;
  // Copies the untouched gap before a match, then its replacement. With "abcdef", "b" becoming
  // "XY" and "e" becoming nothing, the pieces "a", "XY", "cd", "" and the tail "f" give "aXYcdf".
  // Matches must be sorted and disjoint, or m.start - from would wrap.
  for (const Match& m : matches) {
    out.append(baseline.substr(from, m.start - from));
    out.append(hunks[m.n].new_text);
    from = m.end;
  }
  out.append(baseline.substr(from));
  return out;
}

}  // namespace sv::vault_capabilities
