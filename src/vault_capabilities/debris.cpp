/*
 * Finds and removes temporary files left by mutations that were cut off. A file must pass two
 * tests: is_debris_name accepts its name, and a fresh stat shows an old regular file with a single
 * link. The walk keeps a stack of open folders instead of paths, and stale copy locks are swept at
 * the end with the same cutoff.
 */
#include "vault_capabilities/debris.hpp"

#include <set>
#include <string>
#include <vector>

#include "vault_capabilities/recovery.hpp"

namespace sv::vault_capabilities {

namespace {

using platform::Env;
using platform::FileType;

constexpr size_t kUuidLength = 36;

// Only lower-case hex digits with dashes at positions 8, 13, 18 and 23 pass; upper-case letters do
// not.
bool is_uuid(std::string_view s) {
  if (s.size() != kUuidLength) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// "<head><marker><uuid>.tmp" with a head of at least `min_head` characters.
bool marked_uuid_tmp(std::string_view name, std::string_view marker, size_t min_head) {
  constexpr std::string_view kTmp = ".tmp";
  if (!name.ends_with(kTmp)) return false;
  std::string_view rest = name.substr(0, name.size() - kTmp.size());
  // Guards the cuts below. For ".facet-" with a head of 2, at least 36 + 7 + 2 = 45 characters
  // must remain after ".tmp" is taken off.
  if (rest.size() < kUuidLength + marker.size() + min_head) return false;
  if (!is_uuid(rest.substr(rest.size() - kUuidLength))) return false;
  rest = rest.substr(0, rest.size() - kUuidLength);
  return rest.ends_with(marker);
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

platform::OpenFlags folder_flags() {
  platform::OpenFlags flags;
  flags.directory = true;
  return flags;
}

}  // namespace

bool is_debris_name(std::string_view name) {
  if (name.empty() || name.front() != '.') return false;
  for (std::string_view exact : {std::string_view(".recovery-receipt-"), std::string_view(".recovery-journal-")}) {
    // The exact length leaves no room for anything besides prefix, uuid and the 4 characters of
    // ".tmp".
    if (name.size() == exact.size() + kUuidLength + 4 && name.substr(0, exact.size()) == exact) {
      return marked_uuid_tmp(name, exact, 0);
    }
  }
  // ".<target>" before the marker: the dot and at least one character.
  return marked_uuid_tmp(name, ".sarvoketra-", 2) || marked_uuid_tmp(name, ".facet-", 2);
}

size_t sweep_vault_debris(Env& env, const VaultRoot& root) {
  const int64_t cutoff = now_ns() - std::chrono::duration_cast<std::chrono::nanoseconds>(kDebrisAge).count();
  size_t removed = 0;
  std::vector<platform::Fd> pending;
  auto start = env.open(root.fd.get(), ".", folder_flags());
  if (!start) return 0;
  pending.push_back(std::move(start).value());
  while (!pending.empty()) {
    platform::Fd folder = std::move(pending.back());
    pending.pop_back();
    auto listing = env.list_dir(folder.get());
    if (!listing) continue;
    for (const auto& e : *listing) {
      if (e.type == FileType::Directory) {
        // Opened relative to its open parent. A folder that cannot be opened is passed over and
        // the walk goes on.
        auto child = env.open(folder.get(), e.name, folder_flags());
        if (child) pending.push_back(std::move(child).value());
        continue;
      }
      if (e.type != FileType::Regular || !is_debris_name(e.name)) continue;
      // The listing may be out of date, so type, link count and age are read just before the
      // removal. A file modified exactly at the cutoff stays.
      auto st = env.stat(folder.get(), e.name, false);
      if (!st || st->type != FileType::Regular || st->nlink != 1 || st->mtime_ns >= cutoff) continue;
      if (env.unlink(folder.get(), e.name)) ++removed;
    }
  }
  return removed + sweep_stale_copy_locks(env, root, cutoff);
}

void sweep_vault_debris_once(Env& env, const VaultRoot& root) {
  static std::set<std::string>* swept = new std::set<std::string>();
  // The root is recorded before the sweep, so a sweep that fails partway is not repeated in this
  // process.
  if (!swept->insert(root.path).second) return;
  (void)sweep_vault_debris(env, root);
}

}  // namespace sv::vault_capabilities
