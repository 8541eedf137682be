/*
 * Reduces folder state to SHA-256 text that can be compared later to tell whether something
 * changed. The tree revision looks at one folder level and rests on path, kind, size and
 * modification time, while the copy snapshot walks a whole source and hashes file contents as
 * well. The walk gets its children from scan_copy_subtree_dir, whose fixed order makes the digest
 * repeatable, and feeds one running hasher, so the order of hash updates is part of the format.
 * Both routes normalize names to NFC and refuse names that share a portable key.
 */
#include "vault_capabilities/tree_revisions.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "platform/unicode.hpp"
#include "vault_capabilities/revisions.hpp"
#include "vault_capabilities/vault_paths.hpp"

namespace sv::vault_capabilities {

namespace {

using platform::Env;
using platform::FileType;

constexpr size_t kSnapshotBlock = 131072;
constexpr std::string_view kSnapshotDomain = "sarvoketra-vault-copy-snapshot-v1";

// With nofollow, a folder that is replaced by a link after its stat fails to open instead of
// leading the walk elsewhere.
platform::OpenFlags folder_flags() {
  platform::OpenFlags f;
  f.directory = true;
  f.nofollow = true;
  return f;
}

// Writes the low byte first whatever the machine's own byte order, so digests agree across hosts:
// 258 becomes 02 01 followed by six zero bytes.
void put_u64(platform::Sha256& h, uint64_t v) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  h.update(b, sizeof b);
}

// Expects non-empty components, since front() on an empty string is undefined.
bool any_hidden(const Components& components) {
  return std::any_of(components.begin(), components.end(), [](const std::string& c) { return c.front() == '.'; });
}



// State of one depth-first snapshot. The hasher, both totals and rel are shared by the whole
// recursion, so a walk serves one snapshot and is abandoned after a failure. The read block can be
// shared because a file is read to its end before the next entry is visited.
struct SnapshotWalk {
  Env& env;
  const std::optional<SnapshotScope>& scope;
  platform::Sha256 hasher;
  uint64_t entries = 0;
  uint64_t bytes = 0;
  // Path below the source in NFC names, empty for the source itself. The source's own name
  // therefore never enters the hash, and equal trees under different names give the same revision.
  Components rel;
  std::vector<char> block = std::vector<char>(kSnapshotBlock);

  CapStatus visit(int parent_fd, const std::string& name) {
    auto st = env.stat(parent_fd, name, false);
    if (!st) return fail(adapter_error("Vault copy entry cannot be inspected."));
    if (st->type == FileType::Symlink || st->type == FileType::Other) {
      return fail(invalid_request_error("Vault copy source contains an unsupported entry type."));
    }
    if (entries < UINT64_MAX) ++entries;
    // The source counts as the first entry, so a folder may hold at most 9999 entries below it.
    if (entries > kCopyEntryLimit) return fail(invalid_request_error("Vault copy exceeds the bounded 10000-entry limit."));
    if (scope) {
      // The tests need the full Vault path, so the source's components are put before rel. With
      // source a/b and rel c/d the path tested is a/b/c/d.
      Components full = scope->source_components;
      full.insert(full.end(), rel.begin(), rel.end());
      std::string path = join_vault_path(full);
      if (is_system_managed_path(path)) {
        return fail(sovereign_data_violation_error("Vault copy source subtree contains a system-managed entry."));
      }
      if (classify_namespace(path, *scope->context).namespace_ != scope->namespace_) {
        return fail(sovereign_data_violation_error("Vault copy source subtree crosses a namespace boundary."));
      }
    }
    if (st->type == FileType::Directory) {
      // The folder is hashed before its children, so an empty folder still changes the digest. The
      // tags D and F keep a folder and a file of the same path apart.
      hash_tagged_strings(hasher, 'D', rel);
      auto dir = env.open(parent_fd, name, folder_flags());
      if (!dir) return fail(adapter_error("Vault copy subtree cannot be scanned."));
      auto children = scan_copy_subtree_dir(env, dir->get());
      if (!children) return fail(std::move(children).error());
      for (const auto& c : *children) {
        rel.push_back(c.nfc);
        // Opening goes by the on-disk name while rel carries the NFC one, as the two may differ in
        // bytes. A failure returns before pop_back, leaving rel unbalanced, which is harmless only
        // because the walk ends there.
        SV_TRY(visit(dir->get(), c.on_disk));
        rel.pop_back();
      }
      return {};
    }
    hash_tagged_strings(hasher, 'F', rel);
    auto fd = platform::open_regular(env, parent_fd, name);
    if (!fd) {
      int code = fd.error().code;
      if (code == ELOOP || code == EISDIR || code == EINVAL) {
        return fail(invalid_request_error("Vault copy source file is not a trusted regular file."));
      }
      return fail(adapter_error("Vault copy source file cannot be opened."));
    }
    // The first stat described a name, this one describes the opened file, so a swap to a folder
    // between the two is noticed before reading.
    auto again = env.fstat(fd->get());
    if (!again) return fail(adapter_error("Vault copy source file cannot be inspected after open."));
    if (again->type == FileType::Directory || again->type == FileType::Symlink) {
      return fail(invalid_request_error("Vault copy source file changed type during snapshot."));
    }
    for (;;) {
      auto n = env.read(fd->get(), block.data(), block.size());
      if (!n) return fail(adapter_error("Vault copy source cannot be hashed."));
      if (*n == 0) break;
      // Tested before the addition, because an unsigned sum would wrap to a small number and slip
      // under the limit.
      if (bytes > UINT64_MAX - *n) return fail(invalid_request_error("Vault copy byte count overflowed."));
      bytes += *n;
      if (bytes > kCopyByteLimit) return fail(invalid_request_error("Vault copy exceeds the bounded 2 GiB byte limit."));
      hasher.update(block.data(), *n);
    }
    // This is the running total of the walk, not the file's own size: files of 3 and 5 bytes write
    // 3 and then 8.
    put_u64(hasher, bytes);
    return {};
  }
};

}  // namespace

CapResult<std::vector<CopyChild>> scan_copy_subtree_dir(Env& env, int folder_fd) {
  auto listing = env.list_dir(folder_fd);
  if (!listing) return fail(adapter_error("Vault copy subtree cannot be scanned."));
  std::vector<CopyChild> out;
  std::set<std::string> keys;
  for (auto& e : *listing) {
    if (!platform::is_valid_utf8(e.name)) return fail(invalid_request_error("Vault entry name is not valid UTF-8."));
    std::string nfc = nfc_name(e.name);
    // Two different spellings with one portable key stop the scan, so equal NFC names never reach
    // the sort and its order is unambiguous.
    if (!keys.insert(portable_key(nfc)).second) {
      return fail(invalid_request_error("Vault contains names that collide under portable normalization."));
    }
    out.push_back({std::move(nfc), std::move(e.name)});
  }
  std::stable_sort(out.begin(), out.end(), [](const CopyChild& a, const CopyChild& b) { return a.nfc < b.nfc; });
  return out;
}

void hash_tagged_strings(platform::Sha256& hasher, char tag, const Components& strings) {
  hasher.update(&tag, 1);
  put_u64(hasher, strings.size());
  for (const auto& s : strings) {
    put_u64(hasher, s.size());
    hasher.update(s);
  }
}

CapResult<std::string> observe_tree_revision(Env& env, int folder_fd, const Components& components,
                                             std::string_view namespace_, const ResidentRootsContext& context) {
  auto listing = env.list_dir(folder_fd);
  if (!listing) return fail(adapter_error("Vault folder parent cannot be observed."));
  // Under a hidden folder all entries are skipped, and the result is the digest of an empty list.
  // Names are still tested for UTF-8 and collisions.
  const bool under_hidden = any_hidden(components);
  std::set<std::string> keys;
  std::vector<std::pair<std::string, std::string>> records;
  for (const auto& e : *listing) {
    if (!platform::is_valid_utf8(e.name)) return fail(invalid_request_error("Vault entry name is not valid UTF-8."));
    std::string nfc = nfc_name(e.name);
    // Runs before the filters below, so a collision between entries that would be left out also
    // fails the call.
    if (!keys.insert(portable_key(nfc)).second) {
      return fail(invalid_request_error("Vault contains names that collide under portable normalization."));
    }
    if (under_hidden || nfc.front() == '.') continue;
    Components full = components;
    full.push_back(nfc);
    std::string path = join_vault_path(full);
    if (is_system_managed_path(path)) continue;
    if (classify_namespace(path, context).namespace_ != namespace_) continue;
    auto st = env.stat(folder_fd, e.name, false);
    if (!st) return fail(adapter_error("Vault entry cannot be inspected."));
    if (st->type == FileType::Symlink) continue;
    // Whatever is neither a link nor a folder is recorded as a file.
    EntryKind kind = st->type == FileType::Directory ? EntryKind::Folder : EntryKind::File;
    std::string revision = entry_revision(path, kind, {st->size, st->mtime_ns});
    records.emplace_back(std::move(path), std::move(revision));
  }
  // Listing order depends on the file system, and sorting removes it from the digest.
  std::sort(records.begin(), records.end());
  return "tree:" + listing_snapshot_digest(records);
}

CapResult<CopySnapshot> copy_snapshot_revision(Env& env, int parent_fd, const std::string& name,
                                               const std::optional<SnapshotScope>& scope) {
  SnapshotWalk walk{env, scope, {}, 0, 0, {}};
  // The domain text and its closing NUL come before any entry, so these digests share no input
  // prefix with hashes made for another purpose.
  walk.hasher.update(kSnapshotDomain);
  const char nul = '\0';
  walk.hasher.update(&nul, 1);
  SV_TRY(walk.visit(parent_fd, name));
  return CopySnapshot{"snapshot:" + walk.hasher.hex(), walk.entries, walk.bytes};
}

bool is_hex_revision(std::string_view text, std::string_view prefix) {
  // The length test comes first and keeps the iterator offset below inside the text. For "tree:"
  // the length must be 5 + 64 = 69.
  if (text.size() != prefix.size() + 64 || text.substr(0, prefix.size()) != prefix) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(prefix.size()), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

CapStatus expected_tree_revision_error(std::string_view text) {
  if (is_hex_revision(text, "tree:")) return {};
  return fail(invalid_request_error("Expected destination revision must use tree:<64 lowercase hex>."));
}

CapStatus expected_entry_revision_error(std::string_view text) {
  if (is_hex_revision(text, "entry:")) return {};
  return fail(invalid_request_error("Expected source revision must use entry:<64 lowercase hex>."));
}

}  // namespace sv::vault_capabilities
