/*
 * Answers a request to list a Vault folder, one page at a time. vault_list checks the request,
 * resolves the folder, and lets scan_listing_directory gather entries depth-first into one shared
 * Scan. The result is sorted by path, digested, filtered, and cut at the offset held in the
 * cursor. A cursor ties that offset to a fingerprint of the query and a digest of the scanned
 * tree, so decode_list_cursor can only accept it after the folder has been scanned again. Nothing
 * is remembered between calls.
 */
#include <algorithm>
#include <limits>

#include "platform/sha256.hpp"
#include "platform/unicode.hpp"
#include "vault_capabilities/capabilities.hpp"
#include "vault_capabilities/revisions.hpp"
#include "vault_capabilities/vault_paths.hpp"

namespace sv::vault_capabilities {

namespace {

using platform::Env;
using platform::FileType;

// One Scan is passed by reference through the whole recursion, so the entry limit applies to the
// tree and not to each folder. It borrows the context, which must outlive it.
struct Scan {
  const ResidentRootsContext& context;
  uint8_t depth;
  std::vector<VaultListEntry> out;
};

bool is_alnum_ascii(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Appends the visible entries of one folder to scan.out and descends while level is below
// scan.depth. With depth 2, folders found at level 1 are opened, and those found at level 2 are
// listed but not entered. An error at any level abandons the listing, so a partial tree is never
// returned.
CapStatus scan_listing_directory(Env& env, int folder_fd, const Components& components, uint8_t level, Scan& scan) {
  auto listing = env.list_dir(folder_fd);
  if (!listing) return fail(adapter_error("Vault directory cannot be read."));
  // Both spellings are kept: the NFC form goes into paths, sorting and collision checks, while
  // calls on the folder need the name exactly as the disk has it.
  struct Kept {
    std::string nfc;
    std::string disk;
  };
  std::vector<Kept> kept;
  kept.reserve(listing->size());
  for (auto& e : *listing) {
    // Names are checked before hidden and private entries are skipped, so one unusable hidden name
    // also fails the listing.
    if (!platform::is_valid_utf8(e.name)) return fail(invalid_request_error("Vault entry name is not valid UTF-8."));
    std::string nfc = nfc_name(e.name);
    if (nfc.empty() || nfc.find('\\') != std::string::npos || has_control_character(nfc)) {
      return fail(invalid_request_error("Vault entry name cannot be represented by the AI path contract."));
    }
    kept.push_back({std::move(nfc), std::move(e.name)});
  }
  // Sorting by NFC name puts equal names side by side, so comparing neighbours finds a collision.
  // Two disk names, one with a composed "é" and one with a decomposed "é", would otherwise yield
  // two entries with the same path.
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.nfc < b.nfc; });
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0 && kept[i].nfc == kept[i - 1].nfc) {
      return fail(invalid_request_error("Vault contains normalization-colliding entry names."));
    }
  }
  platform::OpenFlags dir_flags;
  dir_flags.directory = true;
  // A folder replaced by a link between the stat and the open below is refused rather than
  // followed.
  dir_flags.nofollow = true;
  // The last slot is overwritten for each entry, which saves copying the parent components every
  // time.
  Components child = components;
  child.emplace_back();
  for (const auto& k : kept) {
    // front() relies on the rejection of empty names above.
    if (k.nfc.front() == '.') continue;
    child.back() = k.nfc;
    std::string path = join_vault_path(child);
    if (in_private_root(path, scan.context)) continue;
    auto st = env.stat(folder_fd, k.disk, false);
    if (!st) return fail(adapter_error("Vault entry cannot be inspected."));
    if (st->type == FileType::Symlink) continue;
    bool folder = st->type == FileType::Directory;
    EntryKind kind = folder ? EntryKind::Folder : EntryKind::File;
    VaultListEntry entry;
    entry.path = path;
    entry.name = k.nfc;
    entry.kind = std::string(kind_word(kind));
    entry.entry_revision = entry_revision(path, kind, {st->size, st->mtime_ns});
    if (!folder) {
      if (auto ext = name_extension(k.nfc)) entry.extension = ascii_lower(*ext);
      entry.size_bytes = st->size;
    }
    entry.modified_at = format_utc_millis(st->mtime_ns);
    // Checked before the push, so exactly kListScanLimit entries still succeed. Skipped links,
    // hidden and private entries do not count, but entries that the include or extension filter
    // drops later do.
    if (scan.out.size() >= kListScanLimit) {
      return fail(invalid_request_error("Vault listing exceeds the bounded 20000-entry scan limit."));
    }
    scan.out.push_back(std::move(entry));
    if (folder && level < scan.depth) {
      auto sub = env.open(folder_fd, k.disk, dir_flags);
      if (!sub) return fail(adapter_error("Vault directory cannot be read."));
      SV_TRY(scan_listing_directory(env, sub->get(), child, static_cast<uint8_t>(level + 1), scan));
    }
  }
  return {};
}

}  // namespace

// Returns the extensions in lower case, sorted by the set. Duplicates are judged after lowering,
// so "MD" with "md" is an error. An empty request gives an empty set, which vault_list treats as
// no filter.
CapResult<std::set<std::string>> validate_list_extensions(const std::vector<std::string>& extensions) {
  if (extensions.size() > 20) return fail(invalid_request_error("At most 20 file extensions may be requested."));
  std::set<std::string> out;
  for (const auto& e : extensions) {
    if (e.empty() || e.size() > 16 || !std::all_of(e.begin(), e.end(), is_alnum_ascii)) {
      return fail(invalid_request_error("File extensions must be alphanumeric and omit the dot."));
    }
    if (!out.insert(ascii_lower(e)).second) return fail(invalid_request_error("Duplicate file extensions are not allowed."));
  }
  return out;
}

// Hashes the fields that decide which entries are returned and in what order. Folder "a", depth 1,
// "files" and extensions txt and md give a, 1, files, "md,txt", path_asc with a NUL between
// fields. The set's order makes the requested order of extensions irrelevant. The page limit is
// left out, so it may change from one page to the next.
std::string list_query_fingerprint(std::string_view directory, uint8_t depth, std::string_view include,
                                   const std::set<std::string>& extensions, std::string_view sort) {
  std::string input(directory);
  input += '\0';
  input += std::to_string(depth);
  input += '\0';
  input += include;
  input += '\0';
  bool first = true;
  for (const auto& e : extensions) {
    if (!first) input += ',';
    input += e;
    first = false;
  }
  input += '\0';
  input += sort;
  return platform::sha256_hex(input);
}

// Turns a cursor of the form v1.fingerprint.digest.offset into its offset; no cursor means offset
// 0. Another query or a changed tree fails the comparison, since the offset would then point into
// a different list.
CapResult<uint64_t> decode_list_cursor(const std::optional<std::string>& cursor, std::string_view fingerprint,
                                       std::string_view snapshot_digest) {
  if (!cursor) return uint64_t{0};
  std::vector<std::string_view> parts;
  std::string_view rest = *cursor;
  for (;;) {
    size_t dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() != 4 || parts[0] != "v1" || parts[1] != fingerprint || parts[2] != snapshot_digest) {
    return fail(invalid_request_error("Cursor is stale or belongs to another Vault listing."));
  }
  std::string_view digits = parts[3];
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail(invalid_request_error("Cursor is malformed."));
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(invalid_request_error("Cursor is malformed."));
    auto d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. For 18446744073709551615 the last step has d = 5 and
    // value equal to the bound, which passes; a final 6 lowers the bound by one and is rejected.
    if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) return fail(invalid_request_error("Cursor is malformed."));
    value = value * 10 + d;
  }
  return value;
}

CapResult<VaultListResult> vault_list(Env& env, const VaultListRequest& request, const std::string& vault_path,
                                      const ResidentRootsContext& context) {
  // These checks need no disk access, so a malformed request fails before the Vault root is
  // resolved.
  if (request.depth < 1 || request.depth > 5) return fail(invalid_request_error("List depth must be between 1 and 5."));
  uint64_t limit = request.limit.value;
  if (limit < 1 || limit > 200) return fail(invalid_request_error("List limit must be between 1 and 200."));
  if (request.include != "files" && request.include != "folders" && request.include != "both") {
    return fail(invalid_request_error("List include must be files, folders, or both."));
  }
  if (request.sort != "path_asc") return fail(invalid_request_error("Only deterministic path_asc sorting is supported."));
  auto extensions = validate_list_extensions(request.extensions);
  if (!extensions) return fail(std::move(extensions).error());
  auto root = resolve_active_vault_root(env, vault_path);
  if (!root) return fail(std::move(root).error());
  auto components = validate_ai_path(request.directory, true);
  if (!components) return fail(std::move(components).error());
  for (const auto& c : *components) {
    if (c.front() == '.') return fail(sovereign_data_violation_error("Hidden Vault paths are not exposed to this capability."));
  }
  std::string directory = join_vault_path(*components);
  if (directory != ".") SV_TRY(private_path_error(directory, context));
  auto folder = scan_vault_path(env, *root, *components);
  if (!folder) return fail(std::move(folder).error());
  if (!folder->is_folder()) return fail(invalid_request_error("Requested Vault path is not a directory."));

  Scan scan{context, request.depth, {}};
  SV_TRY(scan_listing_directory(env, folder->dir.get(), *components, 1, scan));
  // Depth-first order is not path order: the scan yields "a", "a/x", "a b", but a space sorts
  // before a slash, so the sorted list is "a", "a b", "a/x". Digest and offsets both depend on
  // this order.
  std::sort(scan.out.begin(), scan.out.end(),
            [](const VaultListEntry& a, const VaultListEntry& b) { return a.path < b.path; });
  std::vector<std::pair<std::string, std::string>> stream;
  stream.reserve(scan.out.size());
  // The digest is taken before filtering, so a change to an entry that the filters hide can still
  // make a cursor stale.
  for (const auto& e : scan.out) stream.emplace_back(e.path, e.entry_revision);
  std::string digest = listing_snapshot_digest(stream);
  std::string fingerprint = list_query_fingerprint(directory, request.depth, request.include, *extensions, request.sort);

  std::vector<VaultListEntry> filtered;
  filtered.reserve(scan.out.size());
  for (auto& e : scan.out) {
    bool folder_entry = e.kind == "folder";
    if (request.include == "folders" && !folder_entry) continue;
    if (request.include == "files" && folder_entry) continue;
    // Extensions restrict files only; with include "both", folders stay. A file without an
    // extension is dropped once any extension is requested.
    if (!folder_entry && !extensions->empty() && (!e.extension || extensions->count(*e.extension) == 0)) continue;
    filtered.push_back(std::move(e));
  }
  auto offset = decode_list_cursor(request.cursor, fingerprint, digest);
  if (!offset) return fail(std::move(offset).error());
  // An offset equal to the size is accepted and gives an empty page.
  if (*offset > filtered.size()) return fail(invalid_request_error("Cursor offset is invalid."));
  // The sum saturates instead of wrapping. With 450 entries and limit 200, offset 200 gives end
  // 400 and a next cursor holding 400; offset 400 gives end 600, stop 450 and no cursor.
  uint64_t end = *offset > std::numeric_limits<uint64_t>::max() - limit ? std::numeric_limits<uint64_t>::max()
                                                                         : *offset + limit;
  uint64_t stop = std::min<uint64_t>(end, filtered.size());

  VaultListResult result;
  result.directory = directory;
  // Moving the entries out leaves filtered.size() unchanged, which the check for a further page
  // below still needs.
  result.entries.assign(std::make_move_iterator(filtered.begin() + static_cast<std::ptrdiff_t>(*offset)),
                        std::make_move_iterator(filtered.begin() + static_cast<std::ptrdiff_t>(stop)));
  result.snapshot_revision = "tree:" + digest;
  if (end < filtered.size()) {
    result.next_cursor = "v1." + fingerprint + "." + digest + "." + std::to_string(end);
    result.has_more = true;
  }
  return result;
}

}  // namespace sv::vault_capabilities
